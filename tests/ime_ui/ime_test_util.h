// Fakes of the panel's two interfaces and helpers shared by the IME window
// tests.
#pragma once

#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/ime_ui/ui_callback.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"

namespace vexa::ime_ui::test {

// The helpers take paths from the environment, start the UI framework once per suite and write the
// INI a window set is built from. FakeCallback answers the windows from public fields that a test
// fills in, and logs many of the requests as text in calls. FakeNotify turns each notification
// into one line of text, which Count and Only then search. Tests therefore set fields, act on the
// window, and compare strings.
inline std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  // A variable that is set but empty also gives the fallback.
  return v && *v ? v : fallback;
}
inline std::string ScratchDir() { return Env("VEXA_TEST_SCRATCH", "/tmp"); }
inline std::string SkinParent() { return Env("VEXA_SKIN_PARENT", "."); }

// Starts the UI framework with the control plug-in the test names
// (VEXA_STUB_PLUGIN); images are looked up as PNG.
inline bool StartUi() {
  // The plug-in is loaded only if Init succeeded, and either failure makes the suite's set-up
  // assertion fail.
  if (!CUIApp::Init(0, nullptr) ||
      !GlobalManager::LoadPlugin(Env("VEXA_STUB_PLUGIN", "").c_str())) {
    return false;
  }
  CResourceMgr::SetImageSearchPriority({"png"});
  return true;
}

// A UI INI naming the default skin of the build tree and the stub plug-in.
inline std::string WriteUiIni(const std::string& name, const std::string& extra = "") {
  const std::string path = ScratchDir() + "/" + name;
  // Replaces a file of the same name, so tests that may run side by side need different names. The
  // stream is closed on return, so the caller finds the text complete.
  std::ofstream out(path);
  // The extra text lands after the skin section; keys without a section header of their own would
  // belong to skin.Default.
  out << "[plugin]\nfile=" << Env("VEXA_STUB_PLUGIN", "") << "\n"
      << "[image_search_priority]\norder=png\n"
      << "[skin.Default]\nskinname=default\nskinfolder=" << SkinParent() << "/\n"
      << extra;
  return path;
}

// The panel's callback: answers states from a table and hands out a
// scripted result; records what the windows asked for.
class FakeCallback : public CUICallback {
 public:
  // A state that is not in the table reads as 0, and set_state writes to this same table.
  std::map<eInputState, int> states;
  std::map<eInputConfigType, std::string> config;
  float alpha = 1.0f;
  bool dpi_awareness = false;
  tagResult result;
  // What put_char returns, so false plays an engine that does not take the key.
  bool handle_keys = true;
  std::vector<std::string> calls;
  std::string page = "26keyZhong";
  int page_downs = 0, page_ups = 0, clears = 0;
  std::deque<tagResult> pushed;
  // Guards pushed only, so that results can be pushed and popped on different threads.
  std::mutex mutex;

  // Set to false to have set_mode refuse; the request is logged either way.
  bool mode_accepted = true;
  bool set_mode(std::string m, std::string l, eModeFrom from) override {
    // Mode m and language l from the UI give "set_mode:m/l"; any other origin adds "/panel".
    calls.push_back("set_mode:" + m + "/" + l + (from == eModeFrom::from_ui ? "" : "/panel"));
    return mode_accepted;
  }
  bool put_char(int vkey, bool down, int source) override {
    // Key 65 pressed with source 0 is logged as "put_char:65:down:0".
    calls.push_back("put_char:" + std::to_string(vkey) + (down ? ":down:" : ":up:") +
                    std::to_string(source));
    return handle_keys;
  }
  bool put_coordinates(int, int) override { return true; }
  int set_char_status(eStatusKeyCode key, bool down) override {
    calls.push_back("status:" + std::to_string(static_cast<int>(key)) + (down ? ":1" : ":0"));
    return 0;
  }
  // What the engine does with a chosen candidate (e.g. a partial choice
  // leaves the rest of the composition), when set.
  std::function<void(int)> on_select;
  bool select_cand(int index) override {
    calls.push_back("select_cand:" + std::to_string(index));
    // Runs after the call is logged and before the window gets its answer, so it can change result
    // in time for the next get_results.
    if (on_select) on_select(index);
    return true;
  }
  bool select_py(int index) override {
    calls.push_back("select_py:" + std::to_string(index));
    return true;
  }
  bool page_up() override {
    ++page_ups;
    calls.push_back("page_up");
    return true;
  }
  bool page_down() override {
    ++page_downs;
    calls.push_back("page_down");
    return true;
  }
  // Counted but not logged, so it never shows up in calls.
  void clear() override { ++clears; }
  int get_results(tagResult& out) override {
    // Hands out a copy, and the same one each time until a test changes result.
    out = result;
    return 1;
  }
  std::map<std::string, std::vector<ModalItem>> languages;
  std::map<std::string, ModalPage> pages;
  std::vector<std::string> modes;
  void get_supported_modals(std::map<std::string, std::vector<ModalItem>>& l,
                            std::map<std::string, ModalPage>& p,
                            std::vector<std::string>* m) override {
    l = languages;
    p = pages;
    // The mode list is optional for the caller, hence the null check.
    if (m) *m = modes;
  }
  std::string mode = "kb_zh_cn_pc_pinyin_26key", language = "zh_cn";
  void get_current_mode(std::string& m, std::string& l) override {
    m = mode;
    l = language;
  }
  int get_state(eInputState state) override {
    auto it = states.find(state);
    return it == states.end() ? 0 : it->second;
  }
  int set_state(eInputState state, int value) override {
    states[state] = value;
    return 0;
  }
  std::string get_current_page(bool& english) override {
    english = false;
    return page;
  }
  void install_voice_callback(VoiceCallbackFn) override {}
  bool push_voice_data(const unsigned char*, int, bool) override { return false; }
  std::string model_language = "zh_cn";
  std::string get_modelanguage(const std::string&) override { return model_language; }
  std::string config_program, config_params;
  void get_config_path(std::string& program, std::string& params) override {
    program = config_program;
    params = config_params;
  }
  // Looking up a missing item adds it with an empty string, so an unset option reads as empty and
  // the map grows by reading.
  std::string get_config(eInputConfigType item) override { return config[item]; }
  void set_config(eInputConfigType item, std::string& value) override { config[item] = value; }
  // Every float option gets the value of alpha, whichever item is asked for.
  float get_config_float(eInputConfigType) override { return alpha; }
  bool get_config_bool(eInputConfigType item) override {
    return item == eInputConfigType::dpi_awareness && dpi_awareness;
  }
  int get_config_int(eInputConfigType) override { return 0; }
  int push_last_result(tagResult& r) override {
    std::lock_guard lock(mutex);
    pushed.push_back(r);
    return 0;
  }
  bool pop_last_result(tagResult& out) override {
    std::lock_guard lock(mutex);
    // With nothing pushed, out is left as it was; otherwise results leave in the order they came.
    if (pushed.empty()) return false;
    out = pushed.front();
    pushed.pop_front();
    return true;
  }
};

// Records every notification as one line.
class FakeNotify : public CImeNotify {
 public:
  std::vector<std::string> events;
  std::mutex mutex;
  // Events equal to what, or beginning with what and ":".
  int Count(const std::string& what) {
    std::lock_guard lock(mutex);
    int n = 0;
    // Count("Show") takes in "Show" and "Show:softkeyboard:1" but not "ShowOther", as the name
    // must end there or be followed by a colon.
    for (const std::string& e : events) n += e == what || e.rfind(what + ":", 0) == 0;
    return n;
  }
  // The events that begin with one of the prefixes, in order.
  std::vector<std::string> Only(std::initializer_list<const char*> prefixes) {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const std::string& e : events) {
      for (const char* p : prefixes) {
        // A plain prefix with no colon implied, unlike Count: "Show:soft" matches
        // "Show:softkeyboard:1".
        if (e.rfind(p, 0) == 0) {
          out.push_back(e);
          // Stops at the first match, so an event that fits two prefixes is listed once.
          break;
        }
      }
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mutex);
    events.clear();
  }
  // Every notification comes through here, which keeps the list in arrival order under one lock.
  int Add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
    return 0;
  }
  // The text is appended to a std::string, so the pointers passed to these methods must not be
  // null.
  int Commit(const char* t) override { return Add(std::string("Commit:") + t); }
  int Close() override { return Add("Close"); }
  int CreateRealWindow(const char* n) override { return Add(std::string("Create:") + n); }
  int UpdateUi(const char* n) override { return Add(std::string("UpdateUi:") + n); }
  int ShowWindow(const char* n, bool s) override {
    return Add(std::string("Show:") + n + (s ? ":1" : ":0"));
  }
  int SizeChanged(const char* n, int w, int h) override {
    // A softkeyboard of 800 by 300 gives "Size:softkeyboard:800x300".
    return Add(std::string("Size:") + n + ":" + std::to_string(w) + "x" + std::to_string(h));
  }
  int BeginDragWindow(const char* n) override { return Add(std::string("BeginDrag:") + n); }
  int EndDragWindow(const char* n) override { return Add(std::string("EndDrag:") + n); }
  int DragingWindow(const char* n) override { return Add(std::string("Drag:") + n); }
  int Preedit(const char* t) override { return Add(std::string("Preedit:") + t); }
  int CustomKeyClick(const char* c) override { return Add(std::string("CustomKey:") + c); }
  int PageChanged(const char* a, const char* b, const char* m) override {
    // Going from page a to b in mode m gives "Page:a>b@m".
    return Add(std::string("Page:") + a + ">" + b + "@" + m);
  }
};

}  // namespace vexa::ime_ui::test
