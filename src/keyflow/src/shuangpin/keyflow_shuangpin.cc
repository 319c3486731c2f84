// The key flow's double-pinyin members: setting the decoder up from the
// settings, decoding and pushing keys to the engine, and the scheme commands.
#include <cstdlib>

#include "keyflow_base/keyflow_p.h"
#include "shuangpin/scheme_store.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

// Connects the double-pinyin decoder, the engine and the scheme store to the key flow.
// ShuangPinInit comes first: it sets the scheme folder that the scheme commands use and loads the
// configured scheme into the decoder. For input, keys are decoded and the resulting characters
// pushed to the engine. The push takes the hint and the raw keys from the shared decoder, so the
// decoder must already hold the matching keys by then.
constexpr int kDefaultCompositionMax = 56;
constexpr char kBackspace = 8;

// A missing type or name selects the built-in scheme. A name that cannot be split, or a missing
// folder, gives an empty map instead of falling back to the built-in one.
ShuangPinMap ConfiguredScheme(const std::string& directory, const std::string& type,
                              const std::string& name) {
  if (type.empty() || name.empty()) {
    return LoadShuangPinMapByString("default", kBuiltinShuangPinScheme);
  }
  std::string name_type, file;
  if (directory.empty() || !SplitShuangPinSchemaName(name, name_type, file)) {
    VEXA_ERROR("invalid shuangpin schema name: [%s] ", name.c_str());
    return ShuangPinMap();  // every key stays raw, as for an unreadable file
  }
  return LoadShuangPinMapByFilePath(type.c_str(), JoinSchemaPath(directory, name).c_str());
}

}  // namespace

int CBaseKeyFlow::ShuangPinInit() {
  const std::string type = GetContextStringValue(t_context_id::config_shuangpin_scheme_type);
  const std::string name = GetContextStringValue(t_context_id::config_shuangpin_scheme_name);
  const char* home = std::getenv("HOME");
  VEXA_TRACE("home directory: [%s] ", home ? home : "");
  // Set before the enable test, so the scheme commands have their folder even when double pinyin
  // is switched off and this returns -1.
  d_->shuangpin_schema_dir =
      ShuangPinSchemeDirectory(GetContextStringValue(t_context_id::initialize_uid),
                               GetContextStringValue(t_context_id::initialize_comment));
  PrepareShuangPinSchemeFolder(d_->shuangpin_schema_dir, type,
                               helper::application_path("etc/resources/shuangpin/"));
  // A setting that is absent counts as disabled.
  if (!HasContextValue(t_context_id::config_shuangpin_enable) ||
      !GetContextBooleanValue(t_context_id::config_shuangpin_enable)) {
    return -1;
  }
  const bool allow = GetContextBooleanValue(t_context_id::config_shuangpin_allow_full_pinyin);
  return d_->shuangpin.Init(ConfiguredScheme(d_->shuangpin_schema_dir, type, name), allow);
}

const std::string& CBaseKeyFlow::ShuangPinDecode(const std::string& keys) {
  const std::string& stream = d_->shuangpin.Decode(keys);
  VEXA_TRACE("ShuangPinDecode, input: [%s], result: [%s] ", keys.c_str(), stream.c_str());
  return stream;
}

// Phases: length check of what may be pushed, the engine push, the fresh
// result with custom phrases, the end of the composition, publishing.
int CBaseKeyFlow::PushCharsAndUpdateResultShuangPinOnly(int vkey, const std::string& chars,
                                                        t_key_action::e_type action, bool restart) {
  // Clearing comes before the length check, which then starts from 0 although the context still
  // holds the old composition.
  if (restart) {
    reset_page_params();
    d_->engine->clear();
  }
  int max = GetContextInt32Value(t_context_id::config_compositionsize_max);
  if (max < 1) max = kDefaultCompositionMax;
  // Separators do not count towards the limit: "ni'hao" has length 5.
  const size_t base =
      restart ? 0
              : helper::erase(GetContextStringValue(t_context_id::result_composition), '\'').size();
  if (chars.empty()) {
    SetContextBooleanValue(t_context_id::state_result_changed, false, false);
    return -1;
  }
  std::vector<int> codes;
  size_t backspaces = 0;
  for (char ch : chars) {
    // With max 56 and base 56, the input backspace, a, b gives 56 - 2 = 54, then 57 - 2 = 55, then
    // 58 - 2 = 56. The first two are pushed and b is refused, which leaves 55 + 1 = 56 characters.
    size_t length = base + codes.size();
    const size_t b = backspaces + (ch == kBackspace ? 1 : 0);
    // Each backspace removes itself and one character already there.
    const bool check = b == 0 || 2 * b <= length;
    if (b > 0 && check) length -= 2 * b;
    if (check && length >= static_cast<size_t>(max)) {
      VEXA_ERROR(
          "[KEYFLOW SHUANGPIN] composition length: [%zu] is too large, max composition "
          "length: [%d], will break ",
          length, max);
      // If not even the first character fits, the engine is left alone and the result is reported
      // as unchanged. Otherwise the part that fits is still pushed.
      if (codes.empty()) {
        SetContextBooleanValue(t_context_id::state_result_changed, false, false);
        return -1;
      }
      break;
    }
    if (ch == kBackspace) ++backspaces;
    VEXA_TRACE("[KEYFLOW SHUANGPIN] will push character: [%c] to chars vector ", ch);
    // Going through unsigned char keeps bytes from 0x80 up positive where char is signed.
    codes.push_back(static_cast<unsigned char>(ch));
  }
  std::vector<int> ignored;
  d_->engine->push_chars(codes, ignored);
  reset_page_params();
  is::engine::tagResult result;
  AcquireResultInternal(result);
  if (GetContextBooleanValue(t_context_id::config_custom_phrase))
    CustomPhraseQueryCandidates(result);
  // Reached for instance when a backspace removed the last character. The decoder is cleared here,
  // before its hint and keys are read below, so that no old text is published with the empty
  // composition.
  if (result.composition.empty()) {
    SetContextStringValue(t_context_id::state_flow, "idle", true);
    DeleteContextValue(t_context_id::state_alphabet_select_candidate);
    DeleteContextValue(t_context_id::state_number_main_kb_select_candidate);
    DeleteContextValue(t_context_id::state_number_mini_kb_select_candidate);
    DeleteContextValue(t_context_id::state_click_only_select_candidate);
    d_->shuangpin.Clear();
  }
  if (GetContextBooleanValue(t_context_id::config_shuangpin_show_hint)) {
    result.hint = d_->shuangpin.full_pinyin;
    VEXA_TRACE("[KEYFLOW SHUANGPIN] hint from shuangpin: [%s] ", result.hint.c_str());
  } else {
    VEXA_TRACE("[KEYFLOW SHUANGPIN] shuangpin show hint is disabled, hint: [%s] ",
               result.hint.c_str());
  }
  const int rc = UpdateResult(vkey, action, result);
  // Written after UpdateResult so that the raw keys are what remains in the context. The next push
  // without restart measures its base length from them.
  d_->WriteOrDelete(t_context_id::result_composition, d_->shuangpin.keys);  // the raw keys
  return rc;
}

// The type is read from the settings at each call, while the folder stays the one ShuangPinInit
// stored.
int CBaseKeyFlow::ShuangPinLoadAllSchemas(std::vector<std::string>& names) {
  return ListShuangPinSchemes(d_->shuangpin_schema_dir,
                              GetContextStringValue(t_context_id::config_shuangpin_scheme_type),
                              names);
}

int CBaseKeyFlow::ShuangPinLoadSchema(const std::string& name, std::string& out) {
  return LoadShuangPinScheme(d_->shuangpin_schema_dir, name, out);
}

// Only the store is called. The decoder keeps the scheme it has loaded until it is initialized
// again, and the same goes for removing a scheme.
int CBaseKeyFlow::ShuangPinSaveSchema(const std::string& name, const std::string& text) {
  return SaveShuangPinScheme(d_->shuangpin_schema_dir, name, text);
}

int CBaseKeyFlow::ShuangPinRemoveSchema(const std::string& name) {
  return RemoveShuangPinScheme(d_->shuangpin_schema_dir, name);
}

}  // namespace vexa::keyflow
