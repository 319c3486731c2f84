// A scriptable panel library of type "inner" for the service and client tests:
// it records every call and answers as told, so that a test sees exactly what
// crossed the bus in both directions.
//
// Record: one line per call appended to the file named by the environment
// variable VEXA_SCRIPTED_PANEL_LOG: "<full uid>\t<operation>\t<arg>\t...".
// Script, in band through rewrite_engine_stat (recorded too):
//   "script.answer"  "<operation>=<int>"     the operation's next answers
//   "script.delay"   "<operation>=<ms>"      the operation's next calls take that long
//   "script.gate"    "<operation>=<fifo>"    the operation's next call waits until
//                                            the test opens the FIFO for writing
//   "script.value"   "<text>"                acquire_engine_stat's value
//   "script.value.hex" "<hex bytes>"         the same, any bytes
//   "script.rect"    "x,y,w,h"               acquire_window_rect's outputs
//   "script.render"  "w,h,size,<text>"       acquire_render_data's outputs
//                                            ("none": no data)
//   "script.emit"    "<code>" or "<code>:<text>"  raises the event (text with
//                                            its zero byte; no payload without)
// Identities whose comment holds "refuse=1" or whose signature does not verify
// get no panel.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vexa/panel/base_panel.h"
#include "vexa/utility/identity.h"

namespace {

using vexa::panel::CBasePanel;

void record(const std::string& line) {
  const char* path = getenv("VEXA_SCRIPTED_PANEL_LOG");
  if (path == nullptr) return;
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line + "\n";
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

class ScriptedPanel : public virtual CBasePanel {
 public:
  explicit ScriptedPanel(const std::string& identity) : CBasePanel(identity) {}

  int install(int id, callback_t callback, void* context) override {
    log({"install", std::to_string(id)});
    return is::CEvent::install(id, callback, context);
  }
  int create_windows() override { return answer({"create_windows"}); }
  int show(const std::string& n) override { return answer({"show", n}); }
  int hide(const std::string& n) override { return answer({"hide", n}); }
  int page(const std::string& n, const std::string& p) override { return answer({"page", n, p}); }
  int move(const std::string& n, int x, int y) override {
    return answer({"move", n, std::to_string(x), std::to_string(y)});
  }
  int skin(const std::string& s) override { return answer({"skin", s}); }
  int mode(const std::string& m, const std::string& l) override { return answer({"mode", m, l}); }
  int resize(const std::string& n, int w, int h) override {
    return answer({"resize", n, std::to_string(w), std::to_string(h)});
  }
  int check_window_virtual() override { return answer({"check_window_virtual"}); }
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    int ret = answer({"acquire_engine_stat", key});
    value = scripted_value_;
    return ret;
  }
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override {
    int ret = answer({"rewrite_engine_stat", key, value, replace ? "true" : "false"});
    script(key, value);
    return ret;
  }
  int acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) override {
    int ret = answer({"acquire_window_rect", n});
    x = rect_[0], y = rect_[1], w = rect_[2], h = rect_[3];
    return ret;
  }
  int acquire_render_data(const std::string& n, unsigned char*& data, int& w, int& h,
                          int& size) override {
    int ret = answer({"acquire_render_data", n});
    data = has_render_ ? render_.data() : nullptr;
    w = render_w_, h = render_h_, size = render_size_;
    return ret;
  }
  int acquire_workarea(int& x, int& y, int& w, int& h) override {
    int ret = answer({"acquire_workarea"});
    x = y = w = h = 7;
    return ret;
  }
  int key_down(int vk) override { return answer({"key_down", std::to_string(vk)}); }
  int key_up(int vk) override { return answer({"key_up", std::to_string(vk)}); }
  int touch_down(const std::string& n, int x, int y) override {
    return answer({"touch_down", n, std::to_string(x), std::to_string(y)});
  }
  int touch_up(const std::string& n, int x, int y) override {
    return answer({"touch_up", n, std::to_string(x), std::to_string(y)});
  }
  int touch_move(const std::string& n, int x, int y) override {
    return answer({"touch_move", n, std::to_string(x), std::to_string(y)});
  }

 private:
  void log(const std::vector<std::string>& fields) {
    std::string line = full_uid();
    for (const auto& field : fields) line += "\t" + field;
    record(line);
  }

  int answer(const std::vector<std::string>& fields) {
    log(fields);
    int delay_ms = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto slow = delays_.find(fields[0]);
      if (slow != delays_.end()) delay_ms = slow->second;
    }
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    std::string gate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto held = gates_.find(fields[0]);
      if (held != gates_.end()) {
        gate = held->second;
        gates_.erase(held);
      }
    }
    if (!gate.empty()) {
      // Blocks until the test opens the other end.
      const int fd = open(gate.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd >= 0) close(fd);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = answers_.find(fields[0]);
    return found == answers_.end() ? 0 : found->second;
  }

  void script(const std::string& key, const std::string& value) {
    if (key == "script.answer" || key == "script.delay") {
      auto eq = value.find('=');
      std::lock_guard<std::mutex> lock(mutex_);
      (key == "script.answer" ? answers_ : delays_)[value.substr(0, eq)] =
          atoi(value.c_str() + eq + 1);
    } else if (key == "script.gate") {
      auto eq = value.find('=');
      std::lock_guard<std::mutex> lock(mutex_);
      gates_[value.substr(0, eq)] = value.substr(eq + 1);
    } else if (key == "script.value") {
      scripted_value_ = value;
    } else if (key == "script.value.hex") {
      scripted_value_.clear();
      for (size_t i = 0; i + 1 < value.size(); i += 2)
        scripted_value_ += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
    } else if (key == "script.rect") {
      sscanf(value.c_str(), "%d,%d,%d,%d", &rect_[0], &rect_[1], &rect_[2], &rect_[3]);
    } else if (key == "script.render") {
      script_render(value);
    } else if (key == "script.emit") {
      emit(value);
    }
  }

  void script_render(const std::string& value) {
    has_render_ = value != "none";
    if (!has_render_) return;
    int consumed = 0;
    sscanf(value.c_str(), "%d,%d,%d,%n", &render_w_, &render_h_, &render_size_, &consumed);
    render_.assign(value.begin() + consumed, value.end());
  }

  void emit(const std::string& value) {
    auto colon = value.find(':');
    int code = atoi(value.c_str());
    if (colon == std::string::npos) {
      call(code, nullptr, 0);
      return;
    }
    std::string text = value.substr(colon + 1);
    call(code, text.c_str(), text.size() + 1);
  }

  std::mutex mutex_;
  std::map<std::string, int> answers_;        // guarded by mutex_
  std::map<std::string, int> delays_;         // guarded by mutex_
  std::map<std::string, std::string> gates_;  // guarded by mutex_
  std::string scripted_value_;
  int rect_[4] = {0, 0, 0, 0};
  bool has_render_ = false;
  std::vector<unsigned char> render_;
  int render_w_ = 0, render_h_ = 0, render_size_ = 0;
};

std::mutex g_mutex;
std::map<std::string, ScriptedPanel*> g_panels;  // by unsigned identity; guarded by g_mutex

}  // namespace

extern "C" {

__attribute__((visibility("default"))) vexa::panel::IPanel* acquire_panel_client(const char* ini,
                                                                                 const char* uid) {
  std::string identity = uid != nullptr ? uid : "";
  if (vexa::helper::verify_uid_with_comment(identity) != vexa::helper::kIdentityOk ||
      identity.find("refuse=1") != std::string::npos) {
    record(identity + "\trefused\t" + (ini != nullptr ? ini : ""));
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  auto& panel = g_panels[identity];
  if (panel == nullptr) {
    panel = new ScriptedPanel(identity);
    record(identity + "\tcreated\t" + (ini != nullptr ? ini : ""));
  }
  return panel;
}

__attribute__((visibility("default"))) void destroy_panel_client(vexa::panel::IPanel* panel) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (auto it = g_panels.begin(); it != g_panels.end(); ++it) {
    if (it->second == panel) {
      record(it->second->full_uid() + "\tdestroyed");
      delete it->second;
      g_panels.erase(it);
      return;
    }
  }
}
}
