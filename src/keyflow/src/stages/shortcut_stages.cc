// Ctrl+Shift+letter shortcuts in every state: traditional output, the symbol window,
// pinyin/Wubi and English, each bound to a letter by a setting and switched by another.
#include <set>
#include <string>
#include <vector>

#include "stages/stage_support.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/modal.h"

namespace vexa::keyflow {
namespace {

using namespace stage;
using ModeFrom = IKeyFlow::t_mode_from;

// Names are compared exactly. On a page not listed here ToggleTradition does nothing, and
// SwitchEnglish restores the remembered mode instead of going to English.
const char* const kChinesePages[] = {"9key", "16key", "26keyZhong", "rarekeyboard", "bihua"};
// The order is a priority: FirstSupported takes the earliest entry that is supported. With
// kb_zh_cn_touch_pinyin_9key and kb_zh_cn_pinyin_26key_v3 both supported, the touch mode is the
// target. In() also uses the list to tell whether the current mode is pinyin, so a mode missing
// here is neither a target nor a starting point for the switch.
const std::vector<std::string> kPinyinModes = {
    "kb_zh_cn_pc_pinyin_26key", "kb_zh_cn_touch_pinyin_26key", "kb_zh_cn_touch_pinyin_9key",
    "kb_zh_cn_pinyin_26key_v3", "kb_zh_cn_pinyin_9key_v3",     "kb_zh_cn_libime_pinyin_26key"};
const std::vector<std::string> kWubiModes = {"kb_zh_cn_pc_wubi", "kb_zh_cn_touch_wubi",
                                             "kb_zh_cn_wubi_v3", "kb_zh_cn_libime_table_wbpy",
                                             "kb_zh_cn_rare_wubi"};

bool OnChinesePage(StageContext* f) {
  for (const char* page : kChinesePages)
    if (StringIs(f, t_context_id::current_modal_page, page)) return true;
  return false;
}

// The switch must be both set and true. Only the first character of the letter setting counts, and
// KeyChar gives capitals, so "F" matches the F key while "f" does not. An unset letter reads as
// "", whose first character is NUL, and this differs from the -1 of a key without a character.
bool LetterMatches(StageContext* f, int vkey, t_context_id::e_type letter,
                   t_context_id::e_type enabled) {
  if (!f->HasContextValue(enabled) || !f->GetContextBooleanValue(enabled)) return false;
  return f->GetContextStringValue(letter)[0] == KeyChar(vkey);
}

// Walks `family` rather than `supported`, because the set is sorted by name and would lose the
// priority. Answers "" when no mode of the family is supported; `kind` only words the trace.
std::string FirstSupported(const std::set<std::string>& supported,
                           const std::vector<std::string>& family, const char* kind) {
  for (const std::string& mode : family) {
    VEXA_TRACE("will check [%s] is exist in current supported modes ", mode.c_str());
    if (supported.count(mode) != 0) {
      VEXA_TRACE("[%s] is exist in current supported modes, will set to first %s mode ",
                 mode.c_str(), kind);
      return mode;
    }
  }
  return "";
}

bool In(const std::vector<std::string>& list, const std::string& mode) {
  for (const std::string& m : list)
    if (m == mode) return true;
  return false;
}

void ToggleTradition(StageContext* f) {
  VEXA_TRACE("current_page is [%s] ", f->GetContextStringValue(t_context_id::current_modal_page));
  if (!OnChinesePage(f)) return;
  const bool on = f->GetContextBooleanValue(t_context_id::state_tradition);
  f->SetContextBooleanValue(t_context_id::state_tradition, !on, true);
  // The flip is written first, then the composition made under the old setting is dropped. Passing
  // true for restore_defaults would put the configured default toggles back right after the flip.
  f->Reset(false, false);
}

void SwitchPinyinWubi(StageContext* f) {
  std::vector<std::string> modals;
  f->GetContextStringsValue(t_context_id::supported_modals, modals);
  std::set<std::string> supported;
  for (const std::string& modal : modals) {
    // A fresh record for each modal keeps fields of one from carrying over to the next. Only the
    // mode name is kept, so modals that share a mode collapse into one entry.
    vexa::helper::TagInputModal record;
    vexa::helper::string2modal(modal.c_str(), record);
    supported.insert(record.mode);
  }
  const std::string pinyin = FirstSupported(supported, kPinyinModes, "pinyin");
  const std::string wubi = FirstSupported(supported, kWubiModes, "wubi");
  const std::string current = f->GetContextStringValue(t_context_id::current_mode);
  const bool is_pinyin = In(kPinyinModes, current), is_wubi = In(kWubiModes, current);
  VEXA_TRACE(
      "first pinyin mode: [%s], first wubi mode: [%s], conetxt current mode: [%s], current "
      "mode is pinyin: [%s], current mode is wubi: [%s] ",
      pinyin.c_str(), wubi.c_str(), current.c_str(), is_pinyin ? "true" : "false",
      is_wubi ? "true" : "false");
  // Both families must be supported, though only one of them is the target. A current mode outside
  // both lists also changes nothing, and the key still counts as handled because i2c2e2_1 returns
  // 1 after the call.
  if (pinyin.empty() || wubi.empty()) return;
  if (is_pinyin) {
    // The target is the first supported mode of the other family, not the one last used: leaving a
    // 9-key pinyin mode for Wubi and switching back can land on a 26-key pinyin mode.
    f->SetMode(wubi, "zh_cn", ModeFrom::stage);
  } else if (is_wubi) {
    f->SetMode(pinyin, "zh_cn", ModeFrom::stage);
  }
}

void SwitchEnglish(StageContext* f) {
  VEXA_TRACE("current_page is [%s] ", f->GetContextStringValue(t_context_id::current_modal_page));
  const std::string mode = f->GetContextStringValue(t_context_id::current_mode);
  const std::string language = f->GetContextStringValue(t_context_id::current_language);
  const std::string last_mode = f->GetContextStringValue(t_context_id::last_mode);
  const std::string last_language = f->GetContextStringValue(t_context_id::last_language);
  // The page and all four strings are read before the writes below, which overwrite last_mode and
  // last_language and run the change handler. Example: in kb_zh_cn_pc_wubi on page "26keyZhong",
  // the first press remembers that mode and sets kb_en_26key. On a page outside the list, the next
  // press has already read kb_zh_cn_pc_wubi as last_mode, stores kb_en_26key in its place and goes
  // back to Wubi.
  const bool chinese = OnChinesePage(f);
  f->SetContextStringValue(t_context_id::last_mode, mode.c_str(), true);
  f->SetContextStringValue(t_context_id::last_language, language.c_str(), true);
  if (chinese) {
    f->SetMode("kb_en_26key", "en_us", ModeFrom::stage);
  } else {
    f->SetMode(last_mode, last_language, ModeFrom::stage);  // back to the mode before English
  }
}

void TraceLetters(StageContext* f, int vkey) {
  // Leaves early so that a normal key press does not pay for the context reads below.
  if (!_debugging_enabled()) return;
  VEXA_TRACE("call i2c2e2_1, vkey is [%c] ", KeyChar(vkey));
  VEXA_TRACE("context_config_shortcut_key_tradition is [%s] ",
             f->GetContextStringValue(t_context_id::config_shortcut_key_tradition));
  VEXA_TRACE("context_config_shortcut_key_english is [%s] ",
             f->GetContextStringValue(t_context_id::config_shortcut_key_english));
  VEXA_TRACE("context_config_shortcut_key_switch_pinyin_wubi is [%s] ",
             f->GetContextStringValue(t_context_id::config_shortcut_key_switch_pinyin_wubi));
  VEXA_TRACE("config_shortcut_key_launch_symbol is [%s] ",
             f->GetContextStringValue(t_context_id::config_shortcut_key_launch_symbol));
  VEXA_TRACE("config_shortcut_key_launch_screenshot is [%s] ",
             f->GetContextStringValue(t_context_id::config_shortcut_key_launch_screenshot));
}

}  // namespace

// The first matching shortcut wins, so when two enabled settings share a letter, tradition goes
// before the symbol window, then pinyin/Wubi, then English. A match returns 1 even if its action
// found nothing to do; without a match, 0 hands the key on.
int i2c2e2_1(int vkey, Action, StageContext* f) {
  using ctx = t_context_id;
  TraceLetters(f, vkey);
  if (LetterMatches(f, vkey, ctx::config_shortcut_key_tradition,
                    ctx::config_shortcut_key_tradition_enabled)) {
    ToggleTradition(f);
  } else if (LetterMatches(f, vkey, ctx::config_shortcut_key_launch_symbol,
                           ctx::config_shortcut_key_launch_symbol_enabled)) {
    f->SetContextBooleanValue(ctx::state_launch_symbol_once, true, true);
  } else if (LetterMatches(f, vkey, ctx::config_shortcut_key_switch_pinyin_wubi,
                           ctx::config_shortcut_key_switch_pinyin_wubi_enabled)) {
    SwitchPinyinWubi(f);
  } else if (LetterMatches(f, vkey, ctx::config_shortcut_key_english,
                           ctx::config_shortcut_key_english_enabled)) {
    SwitchEnglish(f);
  } else {
    return 0;
  }
  return 1;
}

}  // namespace vexa::keyflow
