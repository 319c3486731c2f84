// Window operations and engine-state reads and writes of the in-process panel.
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "inner_panel.h"
#include "inner_panel_ime_notify.h"
#include "input_session.h"
#include "vexa/keyflow/context.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/key.h"
#include "vexa/utility/log_excerpt.h"
#include "vexa/utility/strings.h"

namespace vexa::panel {
namespace {

// A window name is cut at its first "@" in a buffer of this size.
constexpr size_t kMaxWindowNameBytes = 16384;
// A key such as "runtime_env::LANG" asks for the variable named after the prefix, here LANG.
constexpr std::string_view kRuntimeEnv = "runtime_env::";

// What callers may read of the service's environment: the display and
// locale settings the windows and front-ends need, nothing else.
constexpr const char* kEnvironmentAllowList[] = {
    "DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "QT_QPA_PLATFORM", "GDK_BACKEND",
    "LANG",    "LC_ALL",          "LC_CTYPE",
};

// The bare nine-character marker already counts as a batch. The answer only picks the trace form,
// keeping long batch text out of the log; the decoders decide for themselves what they handle.
bool IsBatchText(const std::string& text) {
  return text.size() > 8 && text.compare(0, 9, "__batch__") == 0;
}

// The name must match a list entry exactly, case included. A refused name and an allowed but unset
// one both leave value as it was, which is empty when acquire_engine_stat calls; only the refusal
// is logged.
void ReadEnvironment(const std::string& name, std::string& value) {
  for (const char* allowed : kEnvironmentAllowList) {
    if (name != allowed) continue;
    // getenv returns null for an unset variable, and a std::string must not be assigned from null.
    if (const char* v = std::getenv(allowed)) value = v;
    return;
  }
  VEXA_ERROR("environment variable not readable through the panel: [%s] ", name.c_str());
}

}  // namespace

// The check comes before win() is used, as in the other window operations. kInnerOk means that the
// request was passed to the windows, not that the window is now visible.
int CInnerPanel::show(const std::string& name) {
  if (!window_check("show")) return kInnerNotOpen;
  win()->Show(name.c_str(), true);
  return kInnerOk;
}

int CInnerPanel::hide(const std::string& name) {
  if (!window_check("hide")) return kInnerNotOpen;
  win()->Show(name.c_str(), false);
  return kInnerOk;
}

int CInnerPanel::move(const std::string& name, int x, int y) {
  if (!window_check("move")) return kInnerNotOpen;
  win()->Move(name.c_str(), x, y);
  return kInnerOk;
}

int CInnerPanel::skin(const std::string& skin) {
  if (!window_check("skin")) return kInnerNotOpen;
  win()->ReloadSkin(skin.c_str(), false);
  return kInnerOk;
}

int CInnerPanel::resize(const std::string& name, int width, int height) {
  if (!window_check("resize")) return kInnerNotOpen;
  win()->ResizeWindow(name.c_str(), width, height);
  return kInnerOk;
}

int CInnerPanel::highlight_custom_key(const std::string& name, const std::string& key, bool on) {
  if (!window_check("highlight_custom_key")) return kInnerNotOpen;
  win()->SetCustomKeySelect(name.c_str(), key.c_str(), on);
  return kInnerOk;
}

// Three answers are possible: kInnerNotOpen when the panel check fails, kInnerOk for a shown
// window and kInnerFailed for one that is not.
int CInnerPanel::check_window_shown(const std::string& name) {
  if (!window_check("check_window_shown")) return kInnerNotOpen;
  return win()->IsWindowShow(name.c_str()) ? kInnerOk : kInnerFailed;
}

int CInnerPanel::check_window_virtual() {
  if (!window_check("check_window_virtual")) return kInnerNotOpen;
  return win()->IsVirtualWindow() ? kInnerOk : kInnerFailed;
}

int CInnerPanel::acquire_window_page(const std::string& name, std::string& page) {
  if (!window_check("acquire_window_page")) return kInnerNotOpen;
  const char* current = win()->GetCurrentPage(name.c_str());
  // The null test protects the string assignment; on failure the caller's page keeps its old
  // value.
  if (current == nullptr) return kInnerFailed;
  page = current;
  return kInnerOk;
}

int CInnerPanel::acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                                     int& height) {
  if (!window_check("acquire_window_rect")) return kInnerNotOpen;
  if (name.size() >= kMaxWindowNameBytes) {
    VEXA_ERROR("window name too long, length: [%zu] ", name.size());
    return kInnerFailed;
  }
  // The position is looked up under the part before the first "@", the size under the full name:
  // "a@b" gives the position of "a" and the size of "a@b". Without an "@", find returns npos and
  // substr keeps the whole name.
  win()->GetPosition(name.substr(0, name.find('@')).c_str(), x, y);
  win()->GetSize(name.c_str(), width, height);
  return kInnerOk;
}

int CInnerPanel::acquire_render_data(const std::string& name, unsigned char*& data, int& width,
                                     int& height, int& size) {
  if (!window_check("acquire_render_data")) return kInnerNotOpen;
  return win()->GetRenderData(name.c_str(), data, width, height, size) != 0 ? kInnerOk
                                                                            : kInnerFailed;
}

int CInnerPanel::acquire_workarea(int&, int&, int&, int&) { return kInnerOk; }

int CInnerPanel::touch_down(const std::string& name, int x, int y) {
  if (!window_check("touch_down")) return kInnerNotOpen;
  return win()->TouchDown(name.c_str(), x, y) ? kInnerOk : kInnerFailed;
}

int CInnerPanel::touch_up(const std::string& name, int x, int y) {
  if (!window_check("touch_up")) return kInnerNotOpen;
  return win()->TouchUp(name.c_str(), x, y) ? kInnerOk : kInnerFailed;
}

int CInnerPanel::touch_move(const std::string& name, int x, int y) {
  if (!window_check("touch_move")) return kInnerNotOpen;
  return win()->TouchMove(name.c_str(), x, y) ? kInnerOk : kInnerFailed;
}

void CInnerPanel::report_no_keyflow() {
  // Once per panel: every call of an identity without an engine would repeat it.
  if (m_no_keyflow_reported.exchange(true)) return;
  VEXA_ERROR("CInnerPanel: no key flow for [%s]: engine-state calls fail ",
             vexa::helper::log_excerpt(m_str_full_uid).c_str());
}

// Sources are tried in order: batch, environment, then key flow. The first two come before the
// session checks and so do not depend on them here.
int CInnerPanel::acquire_engine_stat(const std::string& key, std::string& value) {
  if (!window_check("acquire_engine_stat")) return kInnerNotOpen;
  if (IsBatchText(key)) {
    VEXA_TRACE("CInnerPanel::acquire_engine_stat batch, key_len: [%zu] ", key.size());
  } else {
    VEXA_TRACE("CInnerPanel::acquire_engine_stat key: [%s] ",
               vexa::helper::log_excerpt(key).c_str());
  }
  // A positive result means the batch decoder has filled value, a negative one is its error code,
  // and zero means an ordinary key.
  const int batch = acquire_engine_stat_batch_decode(key, value);
  if (batch > 0) return kInnerOk;
  if (batch < 0) return batch;
  // Clearing waits until the batch decoder has declined, or it would wipe the decoder's answer.
  // From here on, a failure leaves the caller with an empty value, not a stale one.
  value.clear();
  if (key.compare(0, kRuntimeEnv.size(), kRuntimeEnv) == 0) {
    ReadEnvironment(key.substr(kRuntimeEnv.size()), value);
    return kInnerOk;
  }
  if (session_ == nullptr) {
    VEXA_ERROR(
        "CInnerPanel::acquire_engine_stat failed: pUICallback is null or wrong type (key: [%s]) ",
        vexa::helper::log_excerpt(key).c_str());
    return kInnerFailed;
  }
  if (!session_->has_keyflow()) {
    report_no_keyflow();
    return kInnerFailed;
  }
  session_->read_context(key, value);
  return kInnerOk;
}

int CInnerPanel::rewrite_engine_stat(const std::string& key, const std::string& value,
                                     bool replace) {
  if (!window_check("rewrite_engine_stat")) return kInnerNotOpen;
  if (IsBatchText(key) || IsBatchText(value)) {
    VEXA_TRACE(
        "CInnerPanel::rewrite_engine_stat batch, key_len: [%zu], value_len: [%zu], replace: [%d] ",
        key.size(), value.size(), replace);
  } else {
    VEXA_TRACE("CInnerPanel::rewrite_engine_stat key: [%s], value_len: [%zu], replace: [%d] ",
               vexa::helper::log_excerpt(key).c_str(), value.size(), replace);
  }
  // Settings are kept and read back as text: what is not UTF-8 stays out.
  if (!vexa::helper::is_valid_utf8(key, false) || !vexa::helper::is_valid_utf8(value, false)) {
    VEXA_ERROR("CInnerPanel::rewrite_engine_stat refused: not UTF-8 text (key: [%s]) ",
               vexa::helper::log_excerpt(key).c_str());
    return kInnerFailed;
  }
  // Same convention as for reading: positive is done, negative is an error and zero means a single
  // key and value.
  const int batch = rewrite_engine_stat_batch_decode(key, value, replace);
  if (batch > 0) return kInnerOk;
  if (batch < 0) return batch;
  // These three keys trigger actions instead of being stored, and replace has no effect on them.
  // They are matched before the session checks, so committing a key or setting the caret does not
  // need a key flow at this point.
  if (key == kClearKey) return drop_composition();
  if (key == kCommitKeyKey) return commit_key(value);
  if (key == kCaretKey) return set_caret(value);
  if (session_ == nullptr) {
    VEXA_ERROR(
        "CInnerPanel::rewrite_engine_stat failed: pUICallback is null or wrong type (key: [%s]) ",
        vexa::helper::log_excerpt(key).c_str());
    return kInnerFailed;
  }
  if (!session_->has_keyflow()) {
    report_no_keyflow();
    return kInnerFailed;
  }
  return session_->write_context(key, value, replace);
}

// The composition goes with everything the windows hold of it: a result the
// asynchronous key path left for them is dropped, then they redraw from the
// emptied key flow (which hides the candidate window).
int CInnerPanel::drop_composition() {
  // win() is used below without a check of its own: rewrite_engine_stat has already run
  // window_check, and a new caller must do so too.
  if (session_ == nullptr) return kInnerFailed;
  session_->reset();
  tagResult stale;
  (void)session_->pop_last_result(stale);
  win()->UpdateWindow();
  return kInnerOk;
}

// The text a key types as typed: a letter in the case Shift and Caps Lock
// give it, the character of another key (with Shift, the character the
// front-end read the key from: the shifted digits and punctuation of the
// US layout, from which it made the key), Backspace, Tab, Return and Escape
// as the control characters a commit carries as keys.
int CInnerPanel::commit_key(const std::string& value) {
  char* end = nullptr;
  const long code = std::strtol(value.c_str(), &end, 10);
  // The whole text must be one positive decimal number that fits an int: "65" passes, while "",
  // "65a", "0" and "-5" are refused.
  if (end == value.c_str() || *end != '\0' || code <= 0 || code > 0x7fffffff) return kInnerFailed;
  const int vkey = static_cast<int>(code);
  // The modifiers travel inside the key value, so the tests below use vkey for Shift, Ctrl, Alt
  // and Caps Lock, and raw for the key itself.
  const int raw = vexa::helper::raw_vkey_code(vkey);
  const bool shift = vexa::helper::is_shift_down(vkey);
  std::string text;
  if (vexa::helper::is_ctrl_down(vkey) || vexa::helper::is_alt_down(vkey)) {
    text.clear();  // a chord types nothing
  } else if (raw >= 'A' && raw <= 'Z') {
    // Shift and Caps Lock cancel each other. For raw 65, either one alone gives "A"; both or
    // neither give 65 - 65 + 97 = 97, which is "a".
    const bool upper = shift != vexa::helper::is_caps_locked(vkey);
    text = static_cast<char>(upper ? raw : raw - 'A' + 'a');
  } else if (raw == 8 || raw == 9 || raw == 13 || raw == 27) {
    // Return, 13, becomes a line feed, 10; the codes 8, 9 and 27 are kept as they are.
    text = static_cast<char>(raw == 13 ? '\n' : raw);
  } else if (const int ch = shift && vexa::helper::vk2shifted_char(vkey) > 0
                                ? vexa::helper::vk2shifted_char(vkey)
                                : vexa::helper::vk2char(vkey);
             ch > 0 && ch < 0x7f) {
    // ch is between 1 and 126 here, so it fits one ASCII character. With Shift down but no shifted
    // character known, the plain one has been used.
    text = static_cast<char>(ch);
  }
  // Chords and keys without a character arrive here with empty text and fail, so no empty commit
  // is raised.
  if (text.empty() || m_pNotify == nullptr) {
    VEXA_ERROR("CInnerPanel::commit_key: the key types nothing to commit ");
    return kInnerFailed;
  }
  VEXA_TRACE("CInnerPanel::commit_key: key [%d] committed as typed ", raw);
  (void)m_pNotify->Commit(text.c_str());
  return kInnerOk;
}

// The caret as "x,y,width,height" (decimal, the size not negative), or ""
// for none.
int CInnerPanel::set_caret(const std::string& value) {
  // An empty value skips the parsing, so the windows receive 0,0,0,0 as the sign for no caret.
  int r[4] = {0, 0, 0, 0};
  if (!value.empty()) {
    const char* p = value.c_str();
    for (int i = 0; i < 4; ++i) {
      char* end = nullptr;
      // strtol sets errno on overflow but does not reset it on success, so an old error would
      // otherwise reject a good number.
      errno = 0;
      const long v = std::strtol(p, &end, 10);
      // The first three numbers must stop at a comma and the fourth at the end of the text:
      // "10,20,2,18" passes, "10,20,2" fails at its third number and "10,20,2,18," at its fourth.
      const char want = i < 3 ? ',' : '\0';
      // errno catches what overflows long, and the INT32 limits catch what fits a 64-bit long but
      // not an int. x and y may be negative.
      if (end == p || *end != want || errno != 0 || v < INT32_MIN || v > INT32_MAX ||
          (i >= 2 && v < 0)) {
        VEXA_ERROR("CInnerPanel::set_caret: not a caret rectangle: [%s] ",
                   vexa::helper::log_excerpt(value).c_str());
        return kInnerFailed;
      }
      r[i] = static_cast<int>(v);
      // Step over the comma; after the fourth number there is none, and p stays on the terminating
      // zero.
      p = end + (i < 3 ? 1 : 0);
    }
  }
  // Reached only when all four numbers were accepted, so a malformed value leaves the caret where
  // it was.
  win()->SetCaret(r[0], r[1], r[2], r[3]);
  return kInnerOk;
}

}  // namespace vexa::panel
