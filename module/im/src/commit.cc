// The commit pipeline: committed text goes to the framework in runs; control
// characters between the runs become key clicks (forwarded synchronously when
// the framework can, else typed by the keystroke simulator). While a
// simulated click is outstanding, further text waits in the commit buffer;
// the adapter calls OnCommit(nullptr) once the click has completed.
#include "module_state.h"
#include "trace.h"
#include "vexa/im_module/plugins.h"
#include "vexa/utility/key.h"

namespace {

constexpr int kTabSymbol = 0xff09;
constexpr int kReturnSymbol = 0xff0d;

}  // namespace

// Delivers the control character at the front of the buffer. False when a
// simulated click is now outstanding (the rest waits for OnCommit(nullptr)).
bool CImModuleAccess::SendControlCharacter(M& m, int symbol) {
  m.m_last_simulated_key = vexa::helper::key_symbol_to_vkey(symbol);
  const int key = m.m_last_simulated_key;
  if (FrontBool(m, "module", "TryUseForwardKeySync", false) && m.ForwardKeySync(key) == 0) {
    m.m_commit_buffer.erase(0, 1);
    return true;
  }
  if (m.m_ks == nullptr || m.m_ks->send_key_click == nullptr) {
    // Nothing can type the key: drop it and deliver the rest, rather than
    // leave the text waiting for a click that never completes.
    VEXA_ERROR("keystroke simulator is not loaded, can not do keystroke simulation ");
    m.m_fake_key = false;
    m.m_commit_buffer.erase(0, 1);
    return true;
  }
  const int ret = m.m_ks->send_key_click(key);
  m.m_commit_buffer.erase(0, 1);
  if (ret != 0) {
    VEXA_ERROR("send key click by keystroke simulator error: [%d] ", ret);
    m.m_fake_key = false;
    return true;
  }
  m.m_fake_key = true;
  (void)m.AfterSendFakeKey(key);
  return false;
}

void CInputMethodModule::OnCommit(const char* text) {
  if (text != nullptr) {
    m_commit_buffer += text;
    if (m_fake_key) return;
  }
  m_fake_key = false;
  const bool tab_as_text = CImModuleAccess::FrontBool(*this, "module", "TabAsText", false);
  const bool return_as_text = CImModuleAccess::FrontBool(*this, "module", "ReturnAsText", false);
  while (!m_commit_buffer.empty()) {
    // Control characters are single bytes below 0x80, so a run never ends
    // inside a UTF-8 sequence; runs are committed whole, however long.
    size_t run = 0;
    int symbol = vexa::helper::kVoidKeySymbol;
    for (; run < m_commit_buffer.size(); ++run) {
      symbol = vexa::helper::ctrl_ascii_to_key_symbol(m_commit_buffer[run]);
      if (symbol == vexa::helper::kVoidKeySymbol || (symbol == kTabSymbol && tab_as_text) ||
          (symbol == kReturnSymbol && return_as_text)) {
        continue;
      }
      break;
    }
    if (run > 0) {
      const std::string part = m_commit_buffer.substr(0, run);
      m_commit_buffer.erase(0, run);
      (void)CommitText(part);
      if (m_commit_buffer.empty()) return;
    }
    if (!CImModuleAccess::SendControlCharacter(*this, symbol)) return;
  }
}
