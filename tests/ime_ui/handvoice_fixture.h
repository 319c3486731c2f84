// A window set on the default skin whose callback records the handwriting
// points and voice chunks it gets from the worker threads and lets a test
// wait for them, or hold the handwriting worker inside put_coordinates.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ime_test_util.h"
#include "vexa/ui/fake_microphone.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_timer.h"
#include "window_ime.h"

namespace vexa::ime_ui::test {

struct Chunk {
  int number;  // the fake microphone's read number
  int size;
  bool last;
  bool operator==(const Chunk&) const = default;
};

class ThreadCallback : public FakeCallback {
 public:
  int results_calls = 0;  // UI thread only
  int get_results(tagResult& out) override {
    ++results_calls;
    return FakeCallback::get_results(out);
  }
  bool put_coordinates(int x, int y) override {
    std::unique_lock lock(m_);
    points_.emplace_back(x, y);
    cv_.notify_all();
    cv_.wait(lock, [this] { return !hold_; });
    return true;
  }
  bool push_voice_data(const unsigned char* data, int size, bool last) override {
    std::lock_guard lock(m_);
    int number = 0;
    for (int i = 0; i < 4 && i < size; ++i) number |= data[i] << (8 * i);
    chunks_.push_back(Chunk{number, size, last});
    cv_.notify_all();
    return true;
  }
  void install_voice_callback(VoiceCallbackFn fn) override {
    std::lock_guard lock(m_);
    installed_ = fn;
  }
  // Holds the next put_coordinates call (and the worker) until Release.
  void Hold() {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  void Release() {
    std::lock_guard lock(m_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<std::pair<int, int>> WaitPoints(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return points_.size() >= n; });
    return points_;
  }
  std::vector<std::pair<int, int>> Points() {
    std::lock_guard lock(m_);
    return points_;
  }
  std::vector<Chunk> WaitChunks(size_t n) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return chunks_.size() >= n; });
    return chunks_;
  }
  std::vector<Chunk> Chunks() {
    std::lock_guard lock(m_);
    return chunks_;
  }
  VoiceCallbackFn Installed() {
    std::lock_guard lock(m_);
    return installed_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::pair<int, int>> points_;
  std::vector<Chunk> chunks_;
  bool hold_ = false;
  VoiceCallbackFn installed_ = nullptr;
};

class HandVoiceFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartUi()); }
  void SetUp() override {
    vexa::ui::SetTimerClock(&clock_);
    mic_.Install();  // before the window set makes its recorder
    ime_ = std::make_unique<CWindowIme>(WriteUiIni("handvoice_ui.ini"));
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    ime_->Show("softkeyboard", true);
    notify_.Clear();
  }
  void TearDown() override {
    ime_.reset();
    mic_.Uninstall();
    vexa::ui::SetTimerClock(nullptr);
  }
  CUIControl* Pad() { return ime_->FindControl("handinput_panel"); }

  vexa::ui::ManualTimerClock clock_;
  vexa::ui::FakeMicrophone mic_;
  ThreadCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
};

}  // namespace vexa::ime_ui::test
