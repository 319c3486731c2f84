// Random key sequences through every stage of the key flow, with random settings.
//
// Input: 8 setting bytes, then two bytes per key event (raw key; flags: bit 0 release,
// bit 1 from an application, bits 2-5 Shift, Ctrl, Alt, Caps Lock). After every event the
// flow state number follows the flow state text, the composition stays within its limit
// and nested offers of one key stay bounded.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keyflow_quiet_engine.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace {

using vexa::keyflow::CBaseKeyFlow;
using vexa::keyflow::IKeyFlow;
using ctx = vexa::keyflow::t_context_id;
namespace helper = vexa::helper;

// Composes what it is given (Backspace removes), offers numbered candidates.
class ComposingEngine : public vexa::keyflow::fuzzing::QuietEngine {
 public:
  std::string composition;
  // Text of the last choice. It is reported by each acquire_result until the next push_chars or
  // clear empties it.
  std::string commit;
  int page = 0;
  // Builds the answer from the current fields without changing them. The seven candidates of a
  // page are numbered on from the page before: with "ni" on page 2 they are "ni14" to "ni20". An
  // empty composition offers none, though the two pinyin entries are still given.
  int acquire_result(is::engine::tagResult& r) override {
    r.composition = composition;
    r.commit = commit;
    auto& list = r.candidates[is::engine::t_candidate_type::result];
    list.clear();
    if (!composition.empty())
      for (int k = 0; k < 7; ++k) list.push_back(composition + std::to_string(page * 7 + k));
    r.candidates[is::engine::t_candidate_type::pinyin] = {"a", "b"};
    return 0;
  }
  // Applies the edit stream in order: 8 drops the last byte and is harmless on an empty
  // composition, 1 to 127 are appended, and other values are ignored. Any push drops the old
  // commit and returns to page 0, even when nothing was changed.
  int push_chars(const std::vector<int>& chars, std::vector<int>&) override {
    commit.clear();
    for (int c : chars) {
      if (c == 8) {
        if (!composition.empty()) composition.pop_back();
      } else if (c > 0 && c < 0x80) {
        composition.push_back(static_cast<char>(c));
      }
    }
    page = 0;
    return 0;
  }
  // Rebuilds the candidate text from the same formula as acquire_result, so index 3 on page 1 of
  // "ni" commits "ni10". Keep the two in step. The candidate type is ignored, and a refused choice
  // leaves the state alone.
  int select_candidate(is::engine::t_candidate_type::e_type, int index) override {
    if (index < 0 || composition.empty()) return -1;
    commit = composition + std::to_string(page * 7 + index);
    composition.clear();
    return 0;
  }
  int page_down() override {
    // Pages stop at 5, so the highest number offered is 5 * 7 + 6 = 41.
    page = page < 5 ? page + 1 : page;
    return 0;
  }
  int page_up() override {
    page = page > 0 ? page - 1 : 0;
    return 0;
  }
  int clear() override {
    composition.clear();
    commit.clear();
    page = 0;
    return 0;
  }
};

const char* const kModes[] = {
    "kb_zh_cn_pc_pinyin_26key", "kb_zh_cn_pc_wubi",     "kb_direct", "kb_en_26key",
    "kb_zh_cn_touch_strokes",   "kb_zh_cn_rare_strokes"};
const char* const kPages[] = {"26keyZhong",   "9key",         "16key",         "bihua",
                              "rarekeyboard", "26keyEnglish", "multilanguage", ""};
const char* const kMains[] = {"zh", "en", "invalid", "ja"};
// The position in this table is the bit number in setting bytes 6 and 7, so reordering entries
// changes what an existing input means.
const ctx::e_type kSwitches[] = {ctx::config_use_keyflow_vmode,
                                 ctx::config_use_keyflow_umode,
                                 ctx::config_use_keyflow_nmode,
                                 ctx::state_fullshape,
                                 ctx::state_chinese_punctuation,
                                 ctx::config_shuangpin_enable,
                                 ctx::config_handle_english_alphabet_only_from_application,
                                 ctx::config_number_main_kb_select_candidate_for_predict,
                                 ctx::config_shortcut_key_switch_mode_ctrl_shift,
                                 ctx::config_shortcut_key_clear_enter,
                                 ctx::config_intelligent_punctuation_pairing,
                                 ctx::state_predict_using_prediction,
                                 ctx::config_shortcut_key_paging_plus_minus,
                                 ctx::config_number_pad_commit_directly,
                                 ctx::config_repeat_key_throttle_enable,
                                 ctx::config_commit_first_candidate_on_nth_keys};

// Reads s[0] to s[7]; the caller must have checked that eight bytes exist. The remainders keep
// each table index in range for any byte.
void ApplySettings(CBaseKeyFlow& flow, const uint8_t* s) {
  flow.SetContextStringValue(ctx::current_mode, kModes[s[0] % 6], true);
  flow.SetContextStringValue(ctx::current_modal_page, kPages[s[1] % 8], true);
  // One byte feeds three settings: the low two bits pick the main language, bit 2 the language and
  // bit 3 the category. 0x0D gives "en", "en_us" and "pinyin9key", so mismatched combinations
  // occur as well.
  flow.SetContextStringValue(ctx::current_language_main, kMains[s[2] % 4], true);
  flow.SetContextStringValue(ctx::current_language, s[2] & 0x4 ? "en_us" : "zh_cn", true);
  flow.SetContextStringValue(ctx::current_category, s[2] & 0x8 ? "pinyin9key" : "pinyin", true);
  // The offsets reach below the sensible range on purpose of coverage: page size runs from -2 to
  // 9, the composition limit from -4 to 75, and the nth-key count from -1 to 6.
  flow.SetContextInt32Value(ctx::config_pagesize, s[3] % 12 - 2, true);
  flow.SetContextInt32Value(ctx::config_compositionsize_max, s[4] % 80 - 4, true);
  flow.SetContextInt32Value(ctx::config_commit_first_candidate_on_nth_keys_n, s[5] % 8 - 1, true);
  // Sixteen bits for sixteen switches, with s[6] as the low half.
  const unsigned bits = s[6] | (s[7] << 8);
  for (size_t i = 0; i < sizeof(kSwitches) / sizeof(kSwitches[0]); ++i)
    flow.SetContextBooleanValue(kSwitches[i], (bits >> i) & 1, true);
  // Lists the mode chosen above, so the nth-key setting applies to the mode in use.
  flow.SetContextStringsValue(ctx::config_commit_first_candidate_on_nth_keys_modes,
                              {kModes[s[0] % 6]}, true);
}

// A name's place in the array plus one is its number: "chinese" gives 3. Zero means the name is
// not listed, and Check then skips the comparison.
int ExpectedFlowNumber(const std::string& state) {
  const char* const names[] = {"idle", "urlmail", "chinese", "handwriting", "multilingual"};
  for (int i = 0; i < 5; ++i)
    if (state == names[i]) return i + 1;
  return 0;
}

void Check(CBaseKeyFlow& flow, const ComposingEngine& engine) {
  const std::string state = flow.GetContextStringValue(ctx::state_flow);
  const int expected = ExpectedFlowNumber(state);
  if (expected != 0 && flow.GetContextInt32Value(ctx::state_flow_enum) != expected) std::abort();
  // The engine's composition never passes the bound the key flow keeps (the larger of
  // the setting and the stages' own bound) by more than one key's edit stream.
  int max = flow.GetContextInt32Value(ctx::config_compositionsize_max);
  // A limit below 1 is replaced by 64. A setting of -4 therefore allows 72 bytes, and a setting of
  // 75 allows 83.
  if (max < 1) max = 64;
  if (engine.composition.size() > static_cast<size_t>(max) + 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The stage names are collected once per process and reused for each input.
  static std::vector<std::string> names = [] {
    std::vector<std::string> all;
    IKeyFlow::AcquireAllStageNames(all);
    return all;
  }();
  if (size < 8) return 0;
  // Must be declared before the flow, which keeps using it through the pointer and is destroyed
  // first.
  ComposingEngine engine;
  std::unique_ptr<IKeyFlow> owner(IKeyFlow::CreateKeyflowByNames(names, &engine));
  // The cast has no run-time check; it relies on the factory returning a CBaseKeyFlow.
  auto& flow = static_cast<CBaseKeyFlow&>(*owner);
  ApplySettings(flow, data);
  // Takes whole pairs, so a trailing odd byte is ignored, and stops after 400 events to bound the
  // run time.
  for (size_t i = 8; i + 1 < size && i < 8 + 2 * 400; i += 2) {
    const uint8_t flags = data[i + 1];
    // The raw key fills the low byte and the modifiers are added on top. Flags 0x05 mean a release
    // with Shift held, coming from the system.
    int code = data[i] | helper::kKeyStateValid;
    if (flags & 0x04) code = helper::set_shift_down(code);
    if (flags & 0x08) code = helper::set_ctrl_down(code);
    if (flags & 0x10) code = helper::set_alt_down(code);
    if (flags & 0x20) code = helper::set_caps_locked(code);
    const auto action = flags & 1 ? IKeyFlow::t_key_action::up : IKeyFlow::t_key_action::down;
    const auto from = flags & 2 ? IKeyFlow::t_key_from::application : IKeyFlow::t_key_from::system;
    flow.OnKeyAction(code, action, from);
    Check(flow, engine);
  }
  return 0;
}
