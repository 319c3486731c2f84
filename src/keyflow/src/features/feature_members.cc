// Key-flow members of the input features that are not in this library yet (custom
// phrases, URL and e-mail completion): until they are, these members behave as a key
// flow whose features are unavailable (nothing opened, nothing chosen). The members of
// double pinyin, the V and U modes and the script conversion live with those features
// under src/keyflow/src/{shuangpin,vmode,c2c}.
#include "trace.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {

bool CustomPhraseStore::initialized() const { return false; }

int CBaseKeyFlow::SelectAndUpdateResultUrlMailModeOnly(int, t_key_action::e_type, int) {
  return -1;
}

bool CBaseKeyFlow::UrlMailModeInit(const char*, const char*, const char*,
                                   const std::map<std::string, std::string>&) {
  return false;
}
void CBaseKeyFlow::UrlMailModeClear() {}
int CBaseKeyFlow::UrlMailModeClearUserDict() { return -1; }

bool CBaseKeyFlow::CustomPhraseInit(const char*, const char*, const char*,
                                    const std::map<std::string, std::string>&) {
  return false;
}

int CBaseKeyFlow::CustomPhraseQueryCandidates(is::engine::tagResult& /*result*/) {
  return custom_phrase_store_.initialized() ? 0 : -1;
}

int CBaseKeyFlow::BuildCustomPhraseIni(const std::vector<CustomEntry>& /*entries*/,
                                       CSimpleIniA& ini) const {
  ini.Reset();
  ini.SetUnicode(true);
  return 0;
}

}  // namespace vexa::keyflow
