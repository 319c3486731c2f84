// With debugging on, the key path times each callback call in the trace.
#include <fstream>
#include <sstream>

#include "ime_fixture.h"

namespace {

using vexa::ime_ui::test::ImeFixture;

class TimingTraceTest : public ImeFixture {};

TEST_F(TimingTraceTest, KeysAndPostedResultsAreTimed) {
  ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
  callback_.handle_keys = true;
  // Set before the first key so that both key handlers and the posted result run with it on.
  callback_.states[eInputState::result_changed] = 1;
  ime_->KeyDown('A', 0);
  ime_->KeyUp('A', 0);
  tagResult pushed;
  pushed.composition = "n";
  // Queued before CheckUpdateCands, because the last label in the list is expected from that call
  // and not from the two key events.
  callback_.push_last_result(pushed);
  ime_->CheckUpdateCands();
  std::ifstream in(getenv("ZELVORN_GLOBAL_LOG_FILENAME"));
  std::stringstream log;
  log << in.rdbuf();
  for (const char* label :
       {"CWindowIme_KeyDown_put_char", "CWindowIme_KeyDown_UpdateUI", "CWindowIme_KeyUp_put_char",
        "CWindowIme_KeyUp_UpdateUI", "CWindowIme_CheckUpdateCands_UpdateUI"}) {
    // For CWindowIme_KeyUp_put_char the two searches look for "[TIMER] [CWindowIme_KeyUp_put_char]
    // begin " and the same tag with "finished coast: [". A timer that starts but is not closed
    // therefore fails.
    const std::string tag = std::string("[TIMER] [") + label + "] ";
    EXPECT_NE(log.str().find(tag + "begin "), std::string::npos) << label;
    EXPECT_NE(log.str().find(tag + "finished coast: ["), std::string::npos) << label;
  }
}

}  // namespace
