// A stand-in for the in-process panel library (type "inner"), loaded by the
// panel loader in tests of the panel services. Like the real one it verifies
// the identity's tag and keeps one panel per identity; it records every call
// and answers as the test tells it.
//
// Recording: with VEXA_TEST_PANEL_LOG set, one line per call is appended to
// that file ("acquire <uid>", "create_windows", "key_down 65", ...).
// Scripting, through rewrite_engine_stat keys that begin "test::":
//   test::answer::<op>  = "<int>"          answer of that operation
//   test::rect          = "x,y,w,h,ret"    answer of acquire_window_rect
//   test::render        = "w,h,size,ret"   acquire_render_data over a buffer of
//                                          `size` bytes (byte i = i % 251)
//   test::emit          = "<code>:<text>"  raises event code with text and its zero
//   test::emit_sized    = "<code>:<n>"     raises event code with n bytes (i % 251)
// VEXA_TEST_PANEL_REFUSE: identities containing this text get no panel.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "vexa/panel/base_panel.h"
#include "vexa/utility/identity.h"

#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

void Record(const std::string& line) {
  const char* path = getenv("VEXA_TEST_PANEL_LOG");
  if (path == nullptr || *path == 0) return;
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

std::vector<int> Ints(const std::string& text) {
  std::vector<int> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(atoi(item.c_str()));
  return out;
}

std::string Pattern(size_t n) {
  std::string bytes(n, '\0');
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<char>(i % 251);
  return bytes;
}

class ScriptedPanel : public virtual vexa::panel::CBasePanel {
 public:
  explicit ScriptedPanel(const std::string& uid) : CBasePanel(uid) {}

  int create_windows() override { return Note("create_windows"); }
  int show(const std::string& n) override { return Note("show " + n); }
  int hide(const std::string& n) override { return Note("hide " + n); }
  int page(const std::string& n, const std::string& p) override {
    return Note("page " + n + " " + p);
  }
  int move(const std::string& n, int x, int y) override { return Note("move " + n + Xy(x, y)); }
  int skin(const std::string& s) override { return Note("skin " + s); }
  int mode(const std::string& m, const std::string& l) override {
    return Note("mode " + m + " " + l);
  }
  int resize(const std::string& n, int w, int h) override { return Note("resize " + n + Xy(w, h)); }
  int highlight_custom_key(const std::string&, const std::string&, bool) override {
    return Note("highlight_custom_key");
  }
  int check_window_virtual() override { return Note("check_window_virtual"); }
  int check_window_shown(const std::string& n) override { return Note("check_window_shown " + n); }
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    Note("acquire_engine_stat " + key);
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = values_.find(key);
    if (it == values_.end()) return -1;  // value left as the caller had it
    value = it->second;
    return 0;
  }
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override {
    if (key.rfind("test::", 0) == 0) return Script(key.substr(6), value);
    Note("rewrite_engine_stat " + key + "=" + value + (replace ? " replace" : ""));
    std::lock_guard<std::mutex> lock(mutex_);
    values_[key] = value;
    return Answer("rewrite_engine_stat");
  }
  int acquire_window_page(const std::string& n, std::string&) override {
    return Note("acquire_window_page " + n);
  }
  int acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) override {
    Note("acquire_window_rect " + n);
    std::lock_guard<std::mutex> lock(mutex_);
    if (rect_.size() != 5) return -1;
    x = rect_[0], y = rect_[1], w = rect_[2], h = rect_[3];
    return rect_[4];
  }
  int acquire_render_data(const std::string& n, unsigned char*& data, int& w, int& h,
                          int& size) override {
    Note("acquire_render_data " + n);
    std::lock_guard<std::mutex> lock(mutex_);
    if (render_.size() != 4) return -1;
    pixels_ = Pattern(static_cast<size_t>(render_[2] > 0 ? render_[2] : 0));
    data = render_[2] > 0 ? reinterpret_cast<unsigned char*>(pixels_.data()) : nullptr;
    w = render_[0], h = render_[1], size = render_[2];
    return render_[3];
  }
  int acquire_workarea(int&, int&, int&, int&) override { return Note("acquire_workarea"); }
  int key_down(int vk) override { return Note("key_down " + std::to_string(vk)); }
  int key_up(int vk) override { return Note("key_up " + std::to_string(vk)); }
  int touch_down(const std::string& n, int x, int y) override {
    return Note("touch_down " + n + Xy(x, y));
  }
  int touch_up(const std::string& n, int x, int y) override {
    return Note("touch_up " + n + Xy(x, y));
  }
  int touch_move(const std::string& n, int x, int y) override {
    return Note("touch_move " + n + Xy(x, y));
  }

 private:
  static std::string Xy(int a, int b) { return " " + std::to_string(a) + "," + std::to_string(b); }

  int Answer(const std::string& op) {
    auto it = answers_.find(op);
    return it == answers_.end() ? 0 : it->second;
  }

  int Note(const std::string& line) {
    Record(line);
    std::lock_guard<std::mutex> lock(mutex_);
    return Answer(line.substr(0, line.find(' ')));
  }

  int Script(const std::string& what, const std::string& value) {
    const size_t colon = value.find(':');
    if (what == "emit" || what == "emit_sized") {
      const int code = atoi(value.substr(0, colon).c_str());
      std::string payload = value.substr(colon + 1);
      if (what == "emit")
        payload.push_back('\0');
      else
        payload = Pattern(strtoul(payload.c_str(), nullptr, 10));
      call(code, payload.data(), payload.size());
      return 0;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (what.rfind("answer::", 0) == 0) answers_[what.substr(8)] = atoi(value.c_str());
    if (what == "rect") rect_ = Ints(value);
    if (what == "render") render_ = Ints(value);
    return 0;
  }

  std::mutex mutex_;
  std::map<std::string, int> answers_;         // guarded by mutex_
  std::map<std::string, std::string> values_;  // guarded by mutex_
  std::vector<int> rect_, render_;             // guarded by mutex_
  std::string pixels_;                         // guarded by mutex_
};

std::mutex g_mutex;
std::map<std::string, std::unique_ptr<ScriptedPanel>> g_panels;  // guarded by g_mutex

}  // namespace

TEST_EXPORT vexa::panel::IPanel* acquire_panel_client(const char* ini, const char* uid) {
  if (ini == nullptr || uid == nullptr) return nullptr;
  Record(std::string("acquire ") + uid);
  std::string identity = uid;
  if (vexa::helper::verify_uid_with_comment(identity) != vexa::helper::kIdentityOk) return nullptr;
  const char* refuse = getenv("VEXA_TEST_PANEL_REFUSE");
  if (refuse != nullptr && *refuse != 0 && identity.find(refuse) != std::string::npos)
    return nullptr;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& panel = g_panels[identity];
  if (!panel) panel = std::make_unique<ScriptedPanel>(identity);
  return panel.get();
}

TEST_EXPORT void destroy_panel_client(vexa::panel::IPanel* panel) {
  Record("destroy");
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_panels.begin(); it != g_panels.end(); ++it) {
    if (it->second.get() == panel) {
      g_panels.erase(it);
      return;
    }
  }
}
