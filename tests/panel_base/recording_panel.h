// A panel that writes every operation it receives into a log and answers
// from fixed values, decoding batches the way the in-process panel does.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "vexa/panel/base_panel.h"

namespace vexa::panel::testing {

// Inherits virtually, so a class derived from this one constructs CBasePanel itself and the
// identity given here counts only for a plain RecordingPanel.
class RecordingPanel : public virtual CBasePanel {
 public:
  explicit RecordingPanel(const std::string& identity = "tester#im.module=fcitx5|im.name=vexa")
      : CBasePanel(identity) {}

  std::vector<std::string> log;               // one line per operation received
  std::vector<std::string> carriers;          // engine-stat keys that began "__batch__"
  std::map<std::string, std::string> values;  // engine values
  int shown_result = 0;                       // answer of check_window_shown
  int op_result = 0;                          // answer of the window operations

  int create_windows() override { return note("create_windows"); }
  int show(const std::string& n) override { return note("show " + n); }
  int hide(const std::string& n) override { return note("hide " + n); }
  int page(const std::string& n, const std::string& p) override {
    return note("page " + n + " " + p);
  }
  int move(const std::string& n, int x, int y) override { return note("move " + n + xy(x, y)); }
  int skin(const std::string& s) override { return note("skin " + s); }
  int mode(const std::string& m, const std::string& l) override {
    return note("mode " + m + " " + l);
  }
  int resize(const std::string& n, int w, int h) override { return note("resize " + n + xy(w, h)); }
  int highlight_custom_key(const std::string& n, const std::string& k, bool on) override {
    return note("highlight " + n + " " + k + (on ? " on" : " off"));
  }
  // The comma operator logs the call and then yields its own answer, so op_result has no influence
  // here.
  int check_window_virtual() override { return note("virtual"), -1; }
  int check_window_shown(const std::string& n) override { return note("shown " + n), shown_result; }
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    // Kept before decoding, so a batch that is refused is counted too, as is one that arrives
    // while another is running.
    if (key.rfind("__batch__", 0) == 0) carriers.push_back(key);
    const int r = acquire_engine_stat_batch_decode(key, value);
    // The decoder answers 0 for a plain key, which goes on below, a positive number for a batch it
    // ran, which the caller sees as 0, and a negative number for a failure, which is passed on.
    if (r != 0) return r > 0 ? 0 : r;
    log.push_back("acquire " + key);
    // count is asked first because indexing a missing key would add it to the map. A missing key
    // gives an empty text and -1.
    value = values.count(key) ? values[key] : "";
    return values.count(key) ? 0 : -1;
  }
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override {
    if (key.rfind("__batch__", 0) == 0) carriers.push_back(key);
    const int r = rewrite_engine_stat_batch_decode(key, value, replace);
    if (r != 0) return r > 0 ? 0 : r;
    log.push_back("rewrite " + key + "=" + value + (replace ? " replace" : ""));
    // Stored so that a later acquire of the same key reads it back; a batch returns above and
    // leaves no entry under its own key.
    values[key] = value;
    return 0;
  }
  int acquire_window_page(const std::string& n, std::string& p) override {
    p = "page_of_" + n;
    return note("window_page " + n);
  }
  int acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) override {
    // Fixed numbers that differ from one another, one of them negative, so swapped outputs or a
    // lost sign show up in a test.
    x = 10, y = -20, w = 300, h = 40;
    return note("rect " + n);
  }
  int acquire_render_data(const std::string& n, unsigned char*& data, int& w, int& h,
                          int& size) override {
    data = nullptr, w = h = size = 0;
    return note("render " + n), -1;
  }
  int acquire_workarea(int& x, int& y, int& w, int& h) override {
    x = 0, y = 0, w = 1920, h = 1080;
    return note("workarea");
  }
  // The two key calls have fixed answers, 1 for down and 0 for up, whatever op_result says.
  int key_down(int vk) override { return note("key_down " + std::to_string(vk)), 1; }
  int key_up(int vk) override { return note("key_up " + std::to_string(vk)), 0; }
  int touch_down(const std::string& n, int x, int y) override {
    return note("touch_down " + n + xy(x, y));
  }
  int touch_up(const std::string& n, int x, int y) override {
    return note("touch_up " + n + xy(x, y));
  }
  int touch_move(const std::string& n, int x, int y) override {
    return note("touch_move " + n + xy(x, y));
  }

 private:
  static std::string xy(int a, int b) { return " " + std::to_string(a) + "," + std::to_string(b); }
  // Gives back op_result, so setting that field to -2 makes each operation that returns note
  // directly fail, while its line is still logged.
  int note(const std::string& line) {
    log.push_back(line);
    return op_result;
  }
};

}  // namespace vexa::panel::testing
