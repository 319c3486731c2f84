// Shared set-up of the in-process panel tests: a staged application folder
// with the real engine, lexicon and default skin, the UI application set up
// once per process (headless), the UI loop run on the test's thread while
// the test body runs on a worker (as a panel service's thread would), and a
// recorder of the panel's events.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "file_text.h"
#include "typing_app.h"
#include "vexa/ime_ui/ime_ui.h"
#include "vexa/panel/ipanel.h"
#include "vexa/ui/ui_app.h"
#include "vexa/utility/identity.h"
#include "vexa/utility/key.h"

extern "C" {
vexa::panel::IPanel* acquire_inner_panel(const char* ini, const char* uid);
void destroy_inner_panel(vexa::panel::IPanel* panel);
}

namespace vexa::panel::test {

namespace fs = std::filesystem;

inline const std::string kPinyinSettings[][2] = {
    {"default.mode", "kb_zh_cn_pc_pinyin_26key"},
    {"default.language", "zh_cn"},
    // Keys here come faster than any hand types them.
    {"repeat_key_throttle_enable", "false"},
};

inline std::map<std::string, std::string> PinyinSettings(bool async = true) {
  std::map<std::string, std::string> s;
  for (const auto& kv : kPinyinSettings) s[kv[0]] = kv[1];
  s["key_click_system_async"] = async ? "true" : "false";
  return s;
}

inline std::string AppDir() { return vexa::test_files::env_or_empty("VEXA_APP_DIR"); }
inline std::string BuildLib() { return vexa::test_files::env_or_empty("VEXA_BINARY_DIR") + "/lib"; }

inline std::string Signed(std::string identity) {
  EXPECT_EQ(vexa::helper::signature_uid_with_comment(identity), 0);
  return identity;
}

// Stages an input method `name` whose isp.ini is the loader part, `extra`
// sections and the UI sections; returns the isp.ini path.
inline std::string StageIm(const std::string& name, const std::string& extra = "",
                           bool async = true) {
  return vexa::test_files::stage_typing_app(
      "[runtime]\ntype=inner\n[client]\ninner=libvexa-panel-client-inner.so\n" + extra,
      PinyinSettings(async), name);
}

// Links a build-tree library into the application's library folder and
// returns its path relative to the application folder.
inline std::string LinkIntoApp(const std::string& file) {
  const fs::path lib = fs::path(AppDir()) / "lib/x86_64-linux-gnu";
  fs::create_directories(lib);
  if (!fs::exists(lib / file)) fs::create_symlink(fs::path(BuildLib()) / file, lib / file);
  return "lib/x86_64-linux-gnu/" + file;
}

// Sets the UI application up once, from the staged UI sections.
inline void InitUiOnce() {
  static bool done = [] {
    const std::string ini = StageIm("vexa");
    char arg0[] = "panel_test";
    char* argv[] = {arg0, nullptr};
    CImeUI::InitApp(1, argv, ini.c_str());
    return true;
  }();
  (void)done;
}

// Runs body on a worker while this (the UI) thread runs the loop. The body
// starts once the loop runs: calls made between two loops are answered with
// defaults, as after a quit.
inline void WithLoop(const std::function<void()>& body) {
  std::thread worker([&] {
    while (!CUIApp::IsLoopRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    body();
    CImeUI::QuitMainLoop();
  });
  CImeUI::MainLoop();
  worker.join();
}

// Records the events a panel raises (handler id 0).
class EventLog {
 public:
  struct tagEvent {
    int code;
    std::string data;  // the payload bytes
  };
  void install(IPanel* panel) { panel->install(0, &EventLog::on_event, this); }
  std::vector<tagEvent> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // The payloads of one code, in order, taken out of the log.
  std::vector<std::string> take(int code) {
    std::vector<std::string> out;
    for (const tagEvent& e : take()) {
      if (e.code == code) out.push_back(e.data);
    }
    return out;
  }

 private:
  static void on_event(int code, void* self, const char* data, unsigned long size) {
    auto* log = static_cast<EventLog*>(self);
    std::lock_guard lock(log->mutex_);
    log->events_.push_back({code, std::string(data != nullptr ? data : "", size)});
  }
  std::mutex mutex_;
  std::vector<tagEvent> events_;
};

// The control exports of a fake plug-in library.
class FakePlugin {
 public:
  explicit FakePlugin(const std::string& file) {
    relative_ = LinkIntoApp(file);
    handle_ = ::dlopen((AppDir() + "/" + relative_).c_str(), RTLD_NOW | RTLD_GLOBAL);
    answers_ = reinterpret_cast<void (*)(int, int)>(::dlsym(handle_, "fake_plugin_answers"));
    take_ = reinterpret_cast<void (*)(std::string*)>(::dlsym(handle_, "fake_plugin_take_log"));
  }
  const std::string& path() const { return relative_; }
  void answers(int init, int call) { answers_(init, call); }
  std::string log() {
    std::string out;
    take_(&out);
    return out;
  }

 private:
  std::string relative_;
  void* handle_ = nullptr;
  void (*answers_)(int, int) = nullptr;
  void (*take_)(std::string*) = nullptr;
};

constexpr int kValid = vexa::helper::kKeyStateValid;

// Presses and releases each letter (upper case) of `keys`; space for ' '.
inline void Type(IPanel* panel, const std::string& keys) {
  for (char c : keys) {
    const int vk = (c == ' ' ? 32 : std::toupper(static_cast<unsigned char>(c))) | kValid;
    panel->key_down(vk);
    panel->key_up(vk);
  }
}

}  // namespace vexa::panel::test
