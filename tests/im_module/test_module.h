// A small framework adapter for the module base's tests: it records what the
// base asks of the framework, takes its cursor from a field, its time from a
// hand-driven clock, and its panel through the real loader from a test
// isp.ini naming the test-double library.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../../module/im/src/module_state.h"
#include "../common/file_text.h"
#include "test_doubles.h"
#include "vexa/im/im_module.h"
#include "vexa/panel/ipanel.h"

namespace im_test {

inline std::string Scratch() { return std::getenv("VEXA_TEST_SCRATCH"); }

// The panel INI every test uses (the loader keeps each INI it read).
inline std::string PanelIni() {
  const std::string path = Scratch() + "/isp.ini";
  vexa::test_files::write_file(path, "[runtime]\ntype=test\n[client]\ntest=" IM_TEST_DOUBLES "\n");
  return path;
}

void Dispatch(int event, void* attachment, const char* data, unsigned long length);

class TestModule : public CInputMethodModule {
 public:
  explicit TestModule(const std::string& frontend_ini, const std::string& identity = "tester")
      : CInputMethodModule("vexa", Dispatch) {
    vexa::im::ModuleState& s = State();
    s.frontend_ini_path_ = frontend_ini;
    s.user_ini_path_ = Scratch() + "/home/.config/vexa/module/im/test/vexa/frontend.ini";
    s.panel_ini_path_ = PanelIni();
    s.uid_ = identity;
    s.comment_ = "im.module=test|im.name=vexa";
    s.full_uid_ = s.uid_ + "#" + s.comment_;
    s.input_devices_path_ = Scratch() + "/devices";
    SetClock([this] { return now; });
  }
  using CInputMethodModule::SetWindowsWithheld;

  // Framework side.
  std::vector<std::string> commits;
  std::vector<int> forwarded;
  int forward_result = -1;
  std::vector<int> after_fake;
  std::vector<std::string> tray;  // "register name" / "visible name 1"
  int cursor[4] = {100, 100, 0, 20};
  int64_t now = 1000;

  int CommitText(const std::string& text) override {
    commits.push_back(text);
    return 0;
  }
  int ForwardKeySync(int vkey) override {
    forwarded.push_back(vkey);
    return forward_result;
  }
  int AfterSendFakeKey(int vkey) override {
    after_fake.push_back(vkey);
    return 0;
  }
  int RegisterTrayMenu(const std::string& name, void (*)(void*), void*) override {
    tray.push_back("register " + name);
    return 0;
  }
  int SetTrayMenuVisable(const std::string& name, bool visible) override {
    tray.push_back("visible " + name + (visible ? " 1" : " 0"));
    return 0;
  }
  void GetCursorRectangle(int& x, int& y, int& w, int& h) override {
    x = cursor[0], y = cursor[1], w = cursor[2], h = cursor[3];
  }

  TestPanel* panel() const { return dynamic_cast<TestPanel*>(Panel()); }
  void OnPanelAcquired(std::function<void(vexa::panel::IPanel*)> hook) {
    SetPanelAcquiredHook(std::move(hook));
  }
  const std::string& buffer() { return State().commit_buffer_; }
  bool fake_key() { return State().fake_key_; }
  const std::string& full_uid() const { return FullUid(); }
  vexa::im::tagWindowRecord status_record() { return State().status_record_; }
  void set_last_status_monitor(int x, int y, int w, int h) {
    State().last_status_monitor_ = {x, y, w, h};
  }
};

// Maps panel events to the base as the adapters do.
inline void Dispatch(int event, void* attachment, const char* data, unsigned long length) {
  auto* m = static_cast<TestModule*>(attachment);
  if (m == nullptr) return;
  switch (event) {
    case vexa::panel::IPanel::Commit:
      m->OnCommit(data);
      break;
    case vexa::panel::IPanel::Close:
      m->Save();
      m->OnClose();
      break;
    case vexa::panel::IPanel::ShowWindow:
      if (data != nullptr) m->OnShowWindow(data);
      break;
    case vexa::panel::IPanel::HideWindow:
      if (data != nullptr) m->OnHideWindow(data);
      break;
    case vexa::panel::IPanel::SizeChanged: {
      char record[vexa::panel::IPanel::kSizeChangedRecordBytes] = {};
      std::memcpy(record, data, std::min<unsigned long>(length, sizeof record));
      record[vexa::panel::IPanel::kSizeChangedNameBytes - 1] = '\0';
      int w = 0, h = 0;
      std::memcpy(&w, record + vexa::panel::IPanel::kSizeChangedNameBytes, 4);
      std::memcpy(&h, record + vexa::panel::IPanel::kSizeChangedNameBytes + 4, 4);
      m->OnSizeChanged(record, w, h);
      break;
    }
    case vexa::panel::IPanel::BeginDragWindow:
      if (data != nullptr) m->OnBeginDragWindow(data);
      break;
    case vexa::panel::IPanel::EndDragWindow:
      if (data != nullptr) m->OnEndDragWindow(data);
      break;
    default:
      break;
  }
}

// A frontend.ini with the test doubles as plug-in modules, plus `extra`.
inline std::string FrontendIni(const std::string& extra, bool plugins = true) {
  static int counter = 0;
  const std::string path = Scratch() + "/etc/frontend" + std::to_string(++counter) + ".ini";
  std::string text = extra;
  if (plugins) {
    text += "\n[KeystrokeSimulator]\npath=" IM_TEST_DOUBLES
            "\n[MultiMonitor]\npath=" IM_TEST_DOUBLES "\n";
  }
  vexa::test_files::write_file(path, text);
  return path;
}

// Resets the plug-in doubles to one 1920 x 1080 primary monitor.
inline void ResetPlugins() {
  NextPanels() = PanelPreset{};
  TestPlugins() = Plugins{};
  TestPlugins().monitors = {{{0, 0, 1920, 1080}, true}};
}

}  // namespace im_test
