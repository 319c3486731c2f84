// Predicates on the key flow's context shared by the stages and the core. They only read.
#include "stages/stage_support.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

// "pinyin9key" admits the modes whatever the double-pinyin setting says, whereas "pinyin" admits
// them only while it is off. With it on, "pinyin" falls through to the last comparison and gives
// false.
bool CategoryAdmitsModes(StageContext* flow) {
  const std::string category = flow->GetContextStringValue(t_context_id::current_category);
  if (category == "pinyin" && !flow->GetContextBooleanValue(t_context_id::config_shuangpin_enable))
    return true;
  return category == "pinyin9key";
}

// Case-sensitive. An empty composition gives false, since its first character is NUL.
bool CompositionStartsWith(StageContext* flow, char first) {
  if (!flow->HasContextValue(t_context_id::result_composition)) return false;
  return flow->GetContextStringValue(t_context_id::result_composition)[0] == first;
}

}  // namespace

namespace stage {

bool HasVMode(StageContext* flow) { return CategoryAdmitsModes(flow); }
bool HasUMode(StageContext* flow) { return CategoryAdmitsModes(flow); }
// The composition "v12" passes in an admitted category, but "nv" does not, because only the first
// letter is tested.
bool IsVMode(StageContext* flow) { return CompositionStartsWith(flow, 'v') && HasVMode(flow); }
bool IsUMode(StageContext* flow) { return CompositionStartsWith(flow, 'u') && HasUMode(flow); }

bool HasUrlOrMailMode(StageContext* flow) {
  return std::strcmp(flow->GetContextStringValue(t_context_id::current_language), "zh_cn") == 0;
}

// There are two independent ways to be true: the flow state is urlmail while the language is
// zh_cn, or, with config_use_keyflow_nmode off, the composition itself looks like an address. The
// second way does not look at the language.
bool IsUrlOrMailMode(StageContext* flow) {
  if (HasUrlOrMailMode(flow) && flow->HasContextValue(t_context_id::state_flow_enum) &&
      flow->GetContextInt32Value(t_context_id::state_flow_enum) ==
          IKeyFlow::t_keyflow_state::urlmail)
    return true;
  // With the key flow's own address mode on, addresses are entered by the entry stages.
  if (flow->GetContextBooleanValue(t_context_id::config_use_keyflow_nmode)) return false;
  // Separators are removed first so that a composition split as "w'w'w" is still recognised as
  // "www".
  const std::string typed = CompositionWithoutApostrophes(flow);
  if (typed.empty()) return false;
  return typed == "www" || typed.rfind("www.", 0) == 0 || typed.find('@') != std::string::npos;
}

}  // namespace stage

// Counts code points by skipping continuation bytes, which have the form 10xxxxxx. "a中" is the
// bytes 61 E4 B8 AD and gives 2. The text must be NUL-terminated and not null.
int GetUtf8StrLen(const char* text) {
  int count = 0;
  for (const char* p = text; *p != '\0'; ++p)
    if ((static_cast<unsigned char>(*p) & 0xC0) != 0x80) ++count;
  return count;
}

namespace stage {

bool IsSameMode(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto english = [](const std::string& m) { return m == "invalid" || m == "kb_en_26key"; };
  return english(a) && english(b);
}

// The answer points to a string literal, so it stays valid and the caller does not free it.
const char* ChinesePunctForKey(int vkey) {
  static constexpr KeyText kTable[] = {{vk::kOpenBracket, "【"}, {vk::kCloseBracket, "】"},
                                       {vk::kMinus, "-"},        {vk::kEquals, "="},
                                       {vk::kComma, "，"},       {vk::kPeriod, "。"}};
  return TextOfKey(kTable, vkey);
}

// Differs from ChinesePunctForKey in every row but the comma, which is the same character in both
// tables.
const char* FullwidthPunctForKey(int vkey) {
  static constexpr KeyText kTable[] = {{vk::kOpenBracket, "［"}, {vk::kCloseBracket, "］"},
                                       {vk::kMinus, "－"},       {vk::kEquals, "＝"},
                                       {vk::kComma, "，"},       {vk::kPeriod, "．"}};
  return TextOfKey(kTable, vkey);
}

}  // namespace stage
}  // namespace vexa::keyflow
