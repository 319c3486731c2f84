// Test doubles of the input-method module base's peers, built into one shared
// library that a test isp.ini names as the panel client and a test
// frontend.ini as the keystroke-simulator and multi-monitor modules:
//  - TestPanel: keeps window rectangles, answers engine values, logs every
//    operation and counts exchanges (top-level calls; a batch is one);
//  - a keystroke simulator that records clicks;
//  - a multi-monitor module over a settable list of monitors.
// The test links the library too, so both reach the same objects.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "vexa/panel/base_panel.h"

#define IM_TEST_EXPORT __attribute__((visibility("default")))

namespace im_test {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

class IM_TEST_EXPORT TestPanel : public virtual vexa::panel::CBasePanel {
 public:
  explicit TestPanel(const std::string& identity);
  ~TestPanel() override;

  std::map<std::string, Rect> windows;        // rectangles by window name
  std::map<std::string, std::string> values;  // engine values; missing: -1
  std::vector<std::string> log;               // every operation, batches unpacked
  std::vector<std::string> exchanges;         // top-level calls
  bool workarea_valid = false;                // else acquire_workarea answers 0 untouched
  Rect workarea;
  int key_result = 1;
  std::function<void(TestPanel&, int vkey)> on_key_down;

  // Log and exchanges since the last call, then both are emptied.
  std::vector<std::string> TakeLog();
  size_t TakeExchanges();
  // Raises a panel event towards the installed handler.
  void Raise(int event, const std::string& text);
  void RaiseSize(const std::string& name, int w, int h);

  int create_windows() override;
  int show(const std::string& n) override;
  int hide(const std::string& n) override;
  int page(const std::string& n, const std::string& p) override;
  int move(const std::string& n, int x, int y) override;
  int skin(const std::string& s) override;
  int mode(const std::string& m, const std::string& l) override;
  int resize(const std::string& n, int w, int h) override;
  int highlight_custom_key(const std::string&, const std::string&, bool) override;
  int check_window_virtual() override;
  int check_window_shown(const std::string& n) override;
  int acquire_engine_stat(const std::string& key, std::string& value) override;
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override;
  int acquire_window_page(const std::string& n, std::string& p) override;
  int acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) override;
  int acquire_render_data(const std::string& n, unsigned char*& data, int& w, int& h,
                          int& size) override;
  int acquire_workarea(int& x, int& y, int& w, int& h) override;
  int key_down(int vk) override;
  int key_up(int vk) override;
  int touch_down(const std::string& n, int x, int y) override;
  int touch_up(const std::string& n, int x, int y) override;
  int touch_move(const std::string& n, int x, int y) override;

 private:
  class Op;
  int depth_ = 0;
};

// What every panel handed out from now on starts with.
struct PanelPreset {
  std::map<std::string, std::string> values;
  std::map<std::string, Rect> windows;
};
IM_TEST_EXPORT PanelPreset& NextPanels();

// The panels handed out and not yet destroyed, newest last.
IM_TEST_EXPORT std::vector<TestPanel*>& LivePanels();
// What destroyed panels logged since their last TakeLog, oldest first.
IM_TEST_EXPORT std::vector<std::vector<std::string>>& DestroyedPanelLogs();
// Identities asked for; "refuse" in an identity makes acquire answer null.
IM_TEST_EXPORT std::vector<std::string>& AcquiredIdentities();

struct Monitor {
  Rect rect;
  bool primary = false;
};

struct Plugins {
  std::vector<int> clicks;        // keys sent by send_key_click
  int click_result = 0;           // answer of send_key_click
  std::vector<Monitor> monitors;  // what the multi-monitor module shows
  std::vector<std::string> init_paths;
  std::vector<std::string> queries;  // "code x,y,w,h"
};
IM_TEST_EXPORT Plugins& TestPlugins();

}  // namespace im_test
