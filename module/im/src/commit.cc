// The commit pipeline: committed text goes to the framework in runs; control
// characters between the runs become key clicks (forwarded synchronously when
// the framework can, else typed by the keystroke simulator). While a
// simulated click is outstanding, further text waits in the commit buffer;
// the adapter calls OnCommit(nullptr) once the click has completed.
#include "module_state.h"
#include "vexa/im_module/plugins.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"

using vexa::im::ModuleState;

namespace {

constexpr int kTabSymbol = 0xff09;
constexpr int kReturnSymbol = 0xff0d;

}  // namespace

// Delivers the control character at the front of the buffer. False when a
// simulated click is now outstanding (the rest waits for OnCommit(nullptr)).
bool ModuleState::SendControlCharacter(int symbol) {
  last_simulated_key_ = vexa::helper::key_symbol_to_vkey(symbol);
  const int key = last_simulated_key_;
  if (FrontBool("module", "TryUseForwardKeySync", false) && self_.ForwardKeySync(key) == 0) {
    commit_buffer_.erase(0, 1);
    return true;
  }
  Plugins();
  if (ks_ == nullptr || ks_->send_key_click == nullptr) {
    // Nothing can type the key: drop it and deliver the rest, rather than
    // leave the text waiting for a click that never completes.
    VEXA_ERROR("keystroke simulator is not loaded, can not do keystroke simulation ");
    fake_key_ = false;
    commit_buffer_.erase(0, 1);
    return true;
  }
  const int ret = ks_->send_key_click(key);
  commit_buffer_.erase(0, 1);
  if (ret != 0) {
    VEXA_ERROR("send key click by keystroke simulator error: [%d] ", ret);
    fake_key_ = false;
    return true;
  }
  fake_key_ = true;
  (void)self_.AfterSendFakeKey(key);
  return false;
}

void CInputMethodModule::OnCommit(const char* text) {
  if (text != nullptr) {
    d_->commit_buffer_ += text;
    if (d_->fake_key_) return;
  }
  d_->fake_key_ = false;
  const bool tab_as_text = d_->FrontBool("module", "TabAsText", false);
  const bool return_as_text = d_->FrontBool("module", "ReturnAsText", false);
  while (!d_->commit_buffer_.empty()) {
    // Control characters are single bytes below 0x80, so a run never ends
    // inside a UTF-8 sequence; runs are committed whole, however long.
    size_t run = 0;
    int symbol = vexa::helper::kVoidKeySymbol;
    for (; run < d_->commit_buffer_.size(); ++run) {
      symbol = vexa::helper::ctrl_ascii_to_key_symbol(d_->commit_buffer_[run]);
      if (symbol == vexa::helper::kVoidKeySymbol || (symbol == kTabSymbol && tab_as_text) ||
          (symbol == kReturnSymbol && return_as_text)) {
        continue;
      }
      break;
    }
    if (run > 0) {
      const std::string part = d_->commit_buffer_.substr(0, run);
      d_->commit_buffer_.erase(0, run);
      (void)CommitText(part);
      if (d_->commit_buffer_.empty()) return;
    }
    if (!d_->SendControlCharacter(symbol)) return;
  }
}
