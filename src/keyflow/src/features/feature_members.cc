// Key-flow members of the input features. The features themselves (double pinyin,
// V and U modes, custom phrases, URL and e-mail completion, script conversion) are
// not in this library yet: until they are, these members behave as a key flow whose
// features are all unavailable (nothing opened, nothing converted, nothing chosen).
#include "trace.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {

void CShuangPin::Clear() { full_pinyin.clear(); }
void VMode::Clear() {}
void UMode::Clear() {}
int ChineseConvert::Reload(const std::string& /*keyflow_ini*/) { return 0; }

int CBaseKeyFlow::ShuangPinInit() { return -1; }

const std::string& CBaseKeyFlow::ShuangPinDecode(const std::string& /*keys*/) {
  static const std::string kNothing;
  return kNothing;
}

int CBaseKeyFlow::ShuangPinSaveSchema(const std::string&, const std::string&) { return -1; }
int CBaseKeyFlow::ShuangPinRemoveSchema(const std::string&) { return -1; }
int CBaseKeyFlow::ShuangPinLoadSchema(const std::string&, std::string&) { return -1; }
int CBaseKeyFlow::ShuangPinLoadAllSchemas(std::vector<std::string>&) { return -1; }

void CBaseKeyFlow::UModeInit() {}

int CBaseKeyFlow::SelectAndUpdateResultVModeOnly(int, t_key_action::e_type, int) { return -1; }
int CBaseKeyFlow::SelectAndUpdateResultUModeOnly(int, t_key_action::e_type, int) { return -1; }

std::string CBaseKeyFlow::ConvertCommitToTraditionalIfEnabled(const std::string& text) {
  return text;
}

}  // namespace vexa::keyflow
