// Loading keyflow.ini: the user file, the environment and the system file layered into
// the context store, then plug-ins, keyboards, identity, features and the start mode.
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "keyflow_base/ini_file.h"
#include "keyflow_base/keyflow_p.h"
#include "settings_table.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/files.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

// Milliseconds since the epoch, cut down rather than rounded: 5 s and 1999 us give 5001. The value
// follows the system clock, so it can step backwards when that clock is set.
int64_t WallClockMs() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

std::string ProcessUserName() {
  std::vector<char> buffer(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  // The call returns 0 with found left null when no entry matches, so both tests are needed.
  // pw_name points into buffer, and the returned string copies it before buffer is freed.
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr)
    return found->pw_name;
  return "default";
}

// VEXA_KEYFLOW_ + the context name, letters upper-cased, other non-alphanumerics "_".
std::string OverrideVariable(const std::string& name) {
  // The loop turns "config_pagesize" into VEXA_KEYFLOW_CONFIG_PAGESIZE. It reads bytes as unsigned
  // char because the cctype calls are undefined for negative values, and a byte from 0x80 up
  // becomes "_" whatever the locale.
  std::string out = "VEXA_KEYFLOW_";
  for (unsigned char c : name) {
    if (std::isalpha(c) && c < 0x80)
      out.push_back(static_cast<char>(std::toupper(c)));
    else if (std::isdigit(c))
      out.push_back(static_cast<char>(c));
    else
      out.push_back('_');
  }
  return out;
}

std::string Trim(const std::string& text) {
  const char* blanks = " \t\r\n\f\v";
  const size_t begin = text.find_first_not_of(blanks);
  // Blank-only text ends here; substr would throw if it were given npos as its start.
  if (begin == std::string::npos) return "";
  return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

// The pieces of a list override: cut at "," and ";", trimmed, empty ones dropped.
std::vector<std::string> SplitListOverride(const std::string& text) {
  std::vector<std::string> pieces;
  size_t begin = 0;
  // The text "a, b;;c" gives a, b and c, the empty piece between the semicolons being dropped. On
  // the last piece end is text.size(), so begin becomes one more than that and the loop stops;
  // empty text takes one pass and gives no pieces.
  while (begin <= text.size()) {
    size_t end = text.find_first_of(",;", begin);
    if (end == std::string::npos) end = text.size();
    std::string piece = Trim(text.substr(begin, end - begin));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    begin = end + 1;
  }
  return pieces;
}

std::vector<std::string> AllValues(CSimpleIniA& ini, const std::string& key) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues(kSettingSection, key.c_str(), values);
  // GetAllValues does not promise file order, so the entries are sorted back into the order they
  // were loaded in.
  values.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> out;
  for (const auto& v : values) out.emplace_back(v.pItem);
  return out;
}

const char* OrNull(const char* text) { return text != nullptr ? text : "(null)"; }

// The user's keyflow.ini for this identity, its folder created; empty when the identity
// is not the process user's, lacks im.module or im.name, or names a folder that fails
// the path rule, or when HOME is unusable.
std::string UserKeyflowPath(const std::string& user_name, const char* uid,
                            const std::map<std::string, std::string>& pairs) {
  auto module = pairs.find("im.module");
  auto name = pairs.find("im.name");
  // Tested first so that neither iterator is dereferenced at end(), and so that no folder is
  // created for an identity that is turned down.
  if (user_name != uid || module == pairs.end() || name == pairs.end()) return "";
  std::string dir;
  if (vexa::helper::user_module_dir(module->second, name->second, dir) != 0 ||
      vexa::helper::make_directory_recursive(dir) != 0)
    return "";
  return dir + "/keyflow.ini";
}

}  // namespace

int KeyFlowPrivate::ApplySettingText(t_context_id::e_type id,
                                     const std::vector<std::string>& values) {
  // Deleting first keeps former values from mixing with the new ones. The loop stops at the first
  // value that does not convert, and -99 tells reload_helper about it.
  q_->DeleteContextValue(id);
  for (const std::string& value : values)
    if (q_->SetContextValueByContextIDString(ContextID2Name(id), value, false) != 0) return -99;
  return 0;
}

// Chooses one source per setting: the user file, then the environment, then the system file, then
// default_value. With no user value, 8 in the environment and 6 in the system file, the result is
// 8. Sources are not merged, so a list in the user file hides the system list completely.
void CBaseKeyFlow::reload_helper(CSimpleIniA& system_ini, CSimpleIniA& user_ini,
                                 const std::string& key, t_context_id::e_type id,
                                 const std::string& default_value, bool multi) {
  const char* name_text = ContextID2Name(id);
  if (name_text == nullptr) return;
  const std::string name = name_text;
  const char* env = nullptr;
  // An id whose name lacks the config_ prefix takes its value from the files or the default alone.
  if (name.rfind("config_", 0) == 0) env = std::getenv(OverrideVariable(name).c_str());
  // An empty variable counts as unset and lets the system file through, while an empty text in the
  // user file is non-null and still wins.
  if (env != nullptr && env[0] == '\0') env = nullptr;
  const char* user = user_ini.GetValue(kSettingSection, key.c_str(), nullptr);
  const char* system = system_ini.GetValue(kSettingSection, key.c_str(), nullptr);
  VEXA_TRACE(
      "CBaseKeyFlow::reload_helper, ini key: [%s], context key: [%s], default: [%s], "
      "user: [%s], env: [%s], system: [%s] ",
      key.c_str(), name.c_str(), default_value.c_str(), OrNull(user), OrNull(env), OrNull(system));
  std::vector<std::string> values;
  if (!multi) {
    values.emplace_back(user != nullptr     ? user
                        : env != nullptr    ? env
                        : system != nullptr ? system
                                            : default_value.c_str());
  } else if (user != nullptr) {
    values = AllValues(user_ini, key);
  } else if (env != nullptr) {
    VEXA_TRACE(
        "CBaseKeyFlow::reload_helper, use env override values, ini key: [%s], context "
        "key: [%s] ",
        key.c_str(), name.c_str());
    values = SplitListOverride(env);
  } else if (system != nullptr) {
    values = AllValues(system_ini, key);
  }
  // A list arrives here without values when it is set nowhere, or when its override holds nothing
  // but separators such as ";;". Returning before ApplySettingText leaves the stored setting
  // undeleted; default_value is not used for lists.
  if (values.empty()) return;
  if (d_->ApplySettingText(id, values) == 0) return;
  // A value that does not convert never stops loading: the setting keeps its default.
  VEXA_ERROR("setting value does not convert, ini key: [%s], context key: [%s], default used ",
             key.c_str(), name.c_str());
  if (!multi) d_->ApplySettingText(id, {default_value});
}

int CBaseKeyFlow::Reload(const char* ini, const char* uid, const char* comment) {
  ini = ini != nullptr ? ini : "";
  uid = uid != nullptr ? uid : "";
  comment = comment != nullptr ? comment : "";
  VEXA_TRACE("CBaseKeyFlow::Reload, config path: [%s], uid: [%s], comment: [%s] ", ini, uid,
             comment);
  d_->time_base_ms = WallClockMs();
  d_->keyflow_ini_ = ini;

  const std::string user_name = ProcessUserName();
  const char* home = std::getenv("HOME");
  std::map<std::string, std::string> pairs;
  vexa::helper::comment2map(comment, pairs);
  const std::string user_path = UserKeyflowPath(user_name, uid, pairs);

  CSimpleIniA system_ini(true, true, false);
  const SI_Error rc = LoadIniFile(system_ini, ini);
  // Negative codes are failures. The return comes before the key table is applied, so this call
  // has not yet changed a setting in the context store.
  if (rc < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", static_cast<int>(rc), ini);
    return -1;
  }
  d_->user_keyflow_ini_ = user_path;
  CSimpleIniA user_ini(true, true, false);
  user_ini.SetQuotes(true);  // the write-back quotes texts a plain INI value would change
  if (!user_path.empty()) {
    const SI_Error user_rc = LoadIniFile(user_ini, user_path);
    struct stat st;
    // lstat looks at the name itself, so a dangling symbolic link counts as present and is logged
    // as an error. errno is read straight after the failed call, before anything can overwrite it.
    if (user_rc < 0 && ::lstat(user_path.c_str(), &st) != 0 && errno == ENOENT) {
      // A user who never changed a setting has no file: the normal first start.
      VEXA_TRACE("no user ini file yet, ini file: [%s] ", user_path.c_str());
      user_ini.Reset();
    } else if (user_rc < 0) {
      VEXA_ERROR("load user ini file error, code: [%d], ini file: [%s] ", static_cast<int>(user_rc),
                 user_path.c_str());
      // Drops whatever was read before the failure, so that lookups return null and the other
      // sources decide.
      user_ini.Reset();
    }
  }

  d_->ApplyKeyTable(system_ini, user_ini);
  d_->LoadKeyboardStatusManager(system_ini);
  d_->LoadPrediction(system_ini);
  d_->rare_fldb_path_ = ResolveSystemPath(system_ini.GetValue("UMODE", "rare.fldb", ""));
  const char* keyboards = system_ini.GetValue("KEYBOARD_MAPPINGS", "path", nullptr);
  if (keyboards != nullptr) load_modules_by_dir(ResolveSystemPath(keyboards).c_str());

  SetContextStringValue(t_context_id::initialize_uid, uid, true);
  SetContextStringValue(t_context_id::initialize_uid_full,
                        (std::string(uid) + "#" + comment).c_str(), true);
  SetContextStringValue(t_context_id::initialize_comment, comment, true);
  d_->ApplyModalFilters(system_ini);
  d_->InitFeatures(user_name, uid, home, pairs);
  // Reset comes before RestoreStartMode so that the restored mode stands where both write the same
  // state. The hotkey thread starts last, after the settings and features have been set up.
  Reset(false, true);
  d_->RestoreStartMode(system_ini);
  d_->StartHotkeyThread();
  return 0;
}

void KeyFlowPrivate::ApplyKeyTable(CSimpleIniA& system_ini, CSimpleIniA& user_ini) {
  size_t count = 0;
  const SettingRow* rows = SingleSettingRows(count);
  for (size_t k = 0; k < count; ++k) {
    q_->reload_helper(system_ini, user_ini, rows[k].key, rows[k].id, rows[k].default_text, false);
    // The same key is resolved a second time for the live value: "default.tradition" fills
    // config_default_tradition and then state_tradition.
    if (rows[k].second != t_context_id::none)
      q_->reload_helper(system_ini, user_ini, rows[k].key, rows[k].second, rows[k].default_text,
                        false);
  }
  // Derived start values, notified so that their dependants follow.
  wnd_keyboard_hide_setting_ =
      q_->GetContextBooleanValue(t_context_id::config_composition_wnd_virtualkeyboard_hide);
  q_->SetContextBooleanValue(
      t_context_id::composition_wnd_virtualkeyboard_show,
      !q_->GetContextBooleanValue(t_context_id::config_composition_wnd_virtualkeyboard_hide), true);
  // An exact text comparison: "true" gives true, while the default "auto" gives false.
  q_->SetContextBooleanValue(
      t_context_id::state_preload,
      std::string(q_->GetContextStringValue(t_context_id::config_preload)) == "true", true);
  const SettingRow& list = ListSettingRow();
  q_->reload_helper(system_ini, user_ini, list.key, list.id, list.default_text, true);
}

void KeyFlowPrivate::InitFeatures(const std::string& user_name, const char* uid, const char* home,
                                  const std::map<std::string, std::string>& comment) {
  q_->ShuangPinInit();
  q_->UModeInit();
  // A feature that fails to start is logged and the next one still runs, so Reload returns 0 even
  // then.
  if (!q_->CustomPhraseInit(user_name.c_str(), uid, home, comment))
    VEXA_ERROR("custom phrase: initialization failed for uid [%s] ", uid);
  if (!q_->UrlMailModeInit(user_name.c_str(), uid, home, comment))
    VEXA_ERROR("url mail: initialization failed for uid [%s] ", uid);
  const int rc = chinese_convert_.Reload(keyflow_ini_);
  if (rc != 0) VEXA_ERROR("[C2C] ChineseConvert reload failed, code: [%d] ", rc);
}

}  // namespace vexa::keyflow
