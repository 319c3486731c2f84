// A panel client library for the Fcitx 5 add-on's end-to-end tests that
// needs no panel service: it composes lower-case letters, commits a few known
// syllable strings as Chinese text on Space (or a digit), and writes what the
// add-on asks of it to two files the test reads:
//   $VEXA_SCRIPTED_PANEL_DIR/windows  one "name shown|hidden" line per window
//   $VEXA_SCRIPTED_PANEL_DIR/log      one line per engine value read or key
// Engine values it answers come from $VEXA_SCRIPTED_PANEL_DIR/stats, one
// "key=value" line each (read at every call); any other key fails.
// It also serves as the keystroke simulator ("click <vkey>" lines in the log).
// F12 answers as a failed panel call (-3).
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "vexa/im_module/plugins.h"
#include "vexa/panel/base_panel.h"

#define SCRIPTED_EXPORT __attribute__((visibility("default")))

namespace {

std::string Folder() {
  const char* dir = std::getenv("VEXA_SCRIPTED_PANEL_DIR");
  return dir != nullptr ? dir : ".";
}

// The value of key in the stats file.
bool Stat(const std::string& key, std::string& value) {
  FILE* f = std::fopen((Folder() + "/stats").c_str(), "r");
  if (f == nullptr) return false;
  char line[1024];
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f) != nullptr) {
    std::string text(line);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (text.compare(0, key.size() + 1, key + "=") == 0) {
      value = text.substr(key.size() + 1);
      found = true;
    }
  }
  std::fclose(f);
  return found;
}

void Append(const std::string& line) {
  if (FILE* f = std::fopen((Folder() + "/log").c_str(), "a")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

const std::map<std::string, std::string> kWords = {
    {"nihao", "你好"}, {"zhongguo", "中国"}, {"tabtest", "x\ty"}};

class ScriptedPanel : public virtual vexa::panel::CBasePanel {
 public:
  explicit ScriptedPanel(const std::string& uid) : CBasePanel(uid) {}

  int create_windows() override { return -1; }
  int show(const std::string& n) override { return Window(n, true); }
  int hide(const std::string& n) override { return Window(n, false); }
  int page(const std::string&, const std::string&) override { return 0; }
  int move(const std::string&, int, int) override { return 0; }
  int skin(const std::string&) override { return 0; }
  int mode(const std::string& m, const std::string& l) override {
    Append("mode " + m + " " + l);
    return 0;
  }
  int resize(const std::string&, int, int) override { return 0; }
  int highlight_custom_key(const std::string&, const std::string&, bool) override { return 0; }
  int check_window_virtual() override { return -1; }
  int check_window_shown(const std::string&) override { return -1; }
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    const int r = acquire_engine_stat_batch_decode(key, value);
    if (r != 0) return r > 0 ? 0 : r;
    Append("acquire " + key);
    value.clear();
    return Stat(key, value) ? 0 : -1;
  }
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override {
    const int r = rewrite_engine_stat_batch_decode(key, value, replace);
    return r > 0 ? 0 : r;
  }
  int acquire_window_page(const std::string&, std::string&) override { return -1; }
  int acquire_window_rect(const std::string&, int& x, int& y, int& w, int& h) override {
    x = 10, y = 10, w = 200, h = 40;
    return 0;
  }
  int acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) override {
    return -1;
  }
  int acquire_workarea(int&, int&, int&, int&) override { return 0; }
  int key_down(int vkey) override;
  int key_up(int vkey) override {
    const int raw = vkey & 0xFFFF;
    const bool handled = handled_.erase(raw) > 0;
    Append("key_up " + std::to_string(raw) + (handled ? " 1" : " 0"));
    return handled ? 1 : 0;
  }
  int touch_down(const std::string&, int, int) override { return 0; }
  int touch_up(const std::string&, int, int) override { return 0; }
  int touch_move(const std::string&, int, int) override { return 0; }

 private:
  int Window(const std::string& name, bool shown);
  int Handled(int raw) {
    handled_.insert(raw);
    return 1;
  }
  void Raise(int event, const std::string& text) { call(event, text.c_str(), text.size() + 1); }

  std::string buffer_;
  std::set<int> handled_;
  std::map<std::string, bool> windows_;
};

int ScriptedPanel::Window(const std::string& name, bool shown) {
  windows_[name] = shown;
  const std::string path = Folder() + "/windows";
  if (FILE* f = std::fopen((path + ".tmp").c_str(), "w")) {
    for (const auto& [n, s] : windows_)
      std::fprintf(f, "%s %s\n", n.c_str(), s ? "shown" : "hidden");
    std::fclose(f);
    std::rename((path + ".tmp").c_str(), path.c_str());
  }
  return 0;
}

int ScriptedPanel::key_down(int vkey) {
  const int raw = vkey & 0xFFFF;
  Append("key_down " + std::to_string(raw));
  if (raw == 123) return -3;  // F12: as a panel call that failed
  if (raw >= 'A' && raw <= 'Z') {
    buffer_ += static_cast<char>(std::tolower(raw));
    Raise(Preedit, buffer_);
    return Handled(raw);
  }
  if (buffer_.empty()) return 0;
  if (raw == ' ' || (raw >= '1' && raw <= '9')) {
    const auto found = kWords.find(buffer_);
    std::string text = found != kWords.end() ? found->second : buffer_;
    if (raw != ' ' && raw != '1') text += std::to_string(raw - '0');
    buffer_.clear();
    Raise(Preedit, "");
    Raise(Commit, text);
    return Handled(raw);
  }
  if (raw == 8) {
    buffer_.pop_back();
    Raise(Preedit, buffer_);
    return Handled(raw);
  }
  if (raw == 27) {
    buffer_.clear();
    Raise(Preedit, "");
    return Handled(raw);
  }
  return 0;
}

int Init(const char*) { return 0; }
int Click(int vkey) {
  Append("click " + std::to_string(vkey & 0xFFFF));
  return 0;
}
vexa_module_keystroke_simulator g_simulator = {Init, Click};

}  // namespace

extern "C" {
SCRIPTED_EXPORT vexa::panel::IPanel* acquire_panel_client(const char*, const char* uid) {
  return new ScriptedPanel(uid);
}
SCRIPTED_EXPORT void destroy_panel_client(vexa::panel::IPanel* panel) { delete panel; }
SCRIPTED_EXPORT vexa_module_keystroke_simulator* load_vexa_module_keystroke_simulator_symbols() {
  return &g_simulator;
}
}
