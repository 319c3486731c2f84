// The modal filters of keyflow.ini and the mode a loaded key flow starts in.
#include <set>
#include <string>

#include "keyflow_base/keyflow_p.h"
#include "settings_table.h"
#include "vexa/utility/modal.h"

namespace vexa::keyflow {
namespace {

using Id = t_context_id::e_type;

// Publishes the allow and deny filters of the system file and settles which mode and language the
// key flow starts in. RestoreStartMode first has the configured default and last pairs checked,
// each as a unit, then enters the default pair through SetMode and finally brings the current and
// last pairs into line. The steps pass their results on through context values, so their order
// matters. The filter values are gathered in a set, so duplicates collapse and the order of the
// file is lost.
std::set<std::string> AllModalValues(CSimpleIniA& ini, const char* key) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues("modals", key, values);
  std::set<std::string> out;
  for (const auto& v : values) out.insert(v.pItem);
  return out;
}

}  // namespace

// Both parts must match the same entry exactly; a mode from one entry and a language from another
// do not make a supported pair. An empty part is never supported.
bool CBaseKeyFlow::is_supported_modal(const std::string& mode, const std::string& language) {
  if (mode.empty() || language.empty()) return false;
  std::vector<std::string> modals;
  GetContextStringsValue(t_context_id::supported_modals, modals);
  for (const std::string& text : modals) {
    // A fresh record for each entry keeps fields of the previous one from leaking into the
    // comparison.
    vexa::helper::TagInputModal record{};
    vexa::helper::string2modal(text.c_str(), record);
    if (record.mode == mode && record.language == language) return true;
  }
  return false;
}

// With Allow = A, B and Deny = B, priority "allow" publishes A and B and ignores Deny, which
// counts only when Allow is empty. Priority "deny" publishes A alone as allowed. Any other or
// missing priority publishes nothing.
void KeyFlowPrivate::ApplyModalFilters(CSimpleIniA& system_ini) {
  const std::string priority = system_ini.GetValue("modals", "Priority", "");
  std::set<std::string> allow, deny;
  if (priority == "allow") {
    allow = AllModalValues(system_ini, "Allow");
    if (allow.empty()) deny = AllModalValues(system_ini, "Deny");
  } else if (priority == "deny") {
    allow = AllModalValues(system_ini, "Allow");
    for (const std::string& d : AllModalValues(system_ini, "Deny")) allow.erase(d);
  }
  for (const std::string& a : allow)
    q_->PushBackContextStringsValue(t_context_id::allow_modal, a.c_str(), true);
  for (const std::string& d : deny)
    q_->PushBackContextStringsValue(t_context_id::deny_modal, d.c_str(), true);
}

// A supported pair stays untouched. Otherwise both halves are read again from the system file, and
// if that pair is not supported either, both are deleted.
void KeyFlowPrivate::RecheckStartPair(CSimpleIniA& system_ini, const char* mode_key, Id mode,
                                      const char* language_key, Id language) {
  if (q_->is_supported_modal(q_->GetContextStringValue(mode), q_->GetContextStringValue(language)))
    return;
  // An empty ini stands in for the user file, so that the unsupported user values cannot be picked
  // up again.
  CSimpleIniA no_user(true, true, false);
  q_->reload_helper(system_ini, no_user, mode_key, mode, "", false);
  q_->reload_helper(system_ini, no_user, language_key, language, "", false);
  // Written again with notification so that the user file follows.
  q_->SetContextStringValue(mode, std::string(q_->GetContextStringValue(mode)).c_str(), true);
  q_->SetContextStringValue(language, std::string(q_->GetContextStringValue(language)).c_str(),
                            true);
  if (q_->is_supported_modal(q_->GetContextStringValue(mode), q_->GetContextStringValue(language)))
    return;
  q_->DeleteContextValue(mode);
  q_->DeleteContextValue(language);
}

// Both halves must differ from the default. With default pinyin/zh, a last pair pinyin/en is
// ignored because the mode is equal, while english/en becomes the current pair.
void KeyFlowPrivate::ApplyLastModeIfDistinct() {
  const std::string default_mode = q_->GetContextStringValue(t_context_id::config_default_mode);
  const std::string default_language =
      q_->GetContextStringValue(t_context_id::config_default_language);
  const std::string last_mode = q_->GetContextStringValue(t_context_id::config_last_mode);
  const std::string last_language = q_->GetContextStringValue(t_context_id::config_last_language);
  if (last_mode.empty() || last_language.empty() || last_mode == default_mode ||
      last_language == default_language)
    return;
  q_->SetContextStringValue(t_context_id::current_mode, last_mode.c_str(), true);
  q_->SetContextStringValue(t_context_id::current_language, last_language.c_str(), true);
}

void KeyFlowPrivate::RestoreStartMode(CSimpleIniA& system_ini) {
  RecheckStartPair(system_ini, "default.mode", t_context_id::config_default_mode,
                   "default.language", t_context_id::config_default_language);
  RecheckStartPair(system_ini, "default.last.mode", t_context_id::config_last_mode,
                   "default.last.language", t_context_id::config_last_language);
  // Runs before SetMode, so that SetMode finds the configured last pair as the current one.
  ApplyLastModeIfDistinct();
  const std::string mode = q_->GetContextStringValue(t_context_id::config_default_mode);
  const std::string language = q_->GetContextStringValue(t_context_id::config_default_language);
  if (mode.empty() || language.empty()) return;
  q_->SetMode(mode, language, t_mode_from::stage);
  const std::string current_mode = q_->GetContextStringValue(t_context_id::current_mode);
  const std::string current_language = q_->GetContextStringValue(t_context_id::current_language);
  const std::string last_mode = q_->GetContextStringValue(t_context_id::last_mode);
  const std::string last_language = q_->GetContextStringValue(t_context_id::last_language);
  // Without a last pair distinct from the current one, one side is marked "invalid". If either
  // half of the current pair is invalid, the whole current pair is marked and the default becomes
  // the last pair; otherwise the last pair is marked.
  if (last_mode.empty() || last_language.empty() ||
      (last_mode == current_mode && last_language == current_language)) {
    if (current_mode == "invalid" || current_language == "invalid") {
      q_->SetContextStringValue(t_context_id::current_mode, "invalid", true);
      q_->SetContextStringValue(t_context_id::current_language, "invalid", true);
      q_->SetContextStringValue(t_context_id::last_mode, mode.c_str(), true);
      q_->SetContextStringValue(t_context_id::last_language, language.c_str(), true);
    } else {
      q_->SetContextStringValue(t_context_id::last_mode, "invalid", true);
      q_->SetContextStringValue(t_context_id::last_language, "invalid", true);
    }
  }
  // Applied again because SetMode and the block above may have changed the current pair; a
  // distinct configured last pair has the final say.
  ApplyLastModeIfDistinct();
}

}  // namespace vexa::keyflow
