// A window set on the default skin, headless, with a callback that pages
// through a candidate list as the key flow publishes it: from the page
// start, the page plus a look-ahead.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ime_test_util.h"
#include "vexa/ui/ui_app.h"
#include "vexa/ui/ui_resource.h"
#include "vexa/ui/ui_timer.h"
#include "window_ime.h"
#include "window_pc_composition.h"

namespace vexa::ime_ui::test {

// PagingCallback keeps a full candidate list and a page number, and cuts the published slice out
// of them whenever get_results is called. ImeFixture builds a window set on it for each test, with
// a manual clock and a recording notifier, and offers shortcuts to the candidate bar and grid. A
// test sets candidates, drives the window, then compares Items or the recorded events.
class PagingCallback : public FakeCallback {
 public:
  std::vector<std::string> all;  // every candidate of the composition
  int page = 0;
  int look_ahead = 9;
  std::string composition = "ni";

  // SetCandidates(12, 5) makes c0 to c11 and goes back to page 0.
  void SetCandidates(int count, int page_size) {
    all.clear();
    for (int i = 0; i < count; ++i) all.push_back("c" + std::to_string(i));
    result.page_size = page_size;
    page = 0;
  }
  int results_calls = 0;
  int get_results(tagResult& out) override {
    ++results_calls;
    out = result;
    out.composition = composition;
    out.candidates.clear();
    // With 12 candidates, a page size of 5 and page 1, start is 5 and the look-ahead of 9 is cut
    // at the end, giving c5 to c11; a next page exists because 10 < 12.
    const size_t start = static_cast<size_t>(page * result.page_size);
    for (size_t i = start; i < all.size() && i < start + static_cast<size_t>(look_ahead); ++i) {
      out.candidates.push_back(all[i]);
    }
    out.has_prev_page = page > 0;
    out.has_next_page = start + static_cast<size_t>(result.page_size) < all.size();
    return 1;
  }
  bool page_down() override {
    FakeCallback::page_down();
    ++page;
    return true;
  }
  bool page_up() override {
    // The base call comes first, so a page_up refused on page 0 is still counted and logged.
    FakeCallback::page_up();
    if (page == 0) return false;
    --page;
    return true;
  }
};

class ImeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartUi()); }
  void SetUp() override {
    // Installed before the window set exists and taken away only after it is destroyed, so its
    // timers see one clock throughout.
    vexa::ui::SetTimerClock(&clock_);
    ime_ = std::make_unique<CWindowIme>(WriteUiIni("fixture_ui.ini"));
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    ime_->Show("softkeyboard", true);
    // Drops the events of creating and showing the window, leaving a test only its own.
    notify_.Clear();
  }
  void TearDown() override {
    ime_.reset();
    vexa::ui::SetTimerClock(nullptr);
  }
  CUIContainer* Bar() { return ime_->GetCandLayout(); }
  CUIContainer* Grid() { return ime_->GetMoreCandGrid(); }
  // "text/tag/index" of the visible items of a view.
  static std::vector<std::string> Items(CUIContainer* view) {
    std::vector<std::string> out;
    for (int i = 0; i < view->GetCount(); ++i) {
      CUIControl* c = view->GetItemAt(i);
      // Hidden items are skipped, so a position in the returned list can differ from the position
      // in the view.
      if (!c->IsVisibleSelf()) continue;
      out.push_back(c->GetText() + "/" + std::to_string(c->GetTag()) + "/" +
                    std::to_string(c->GetIndex()));
    }
    return out;
  }

  vexa::ui::ManualTimerClock clock_;
  PagingCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
};

}  // namespace vexa::ime_ui::test
