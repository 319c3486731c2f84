// The module's identity towards the panel and its settings paths, the same
// for every front-end: "<login>#im.module=<front-end>|im.name=<input method>",
// signed, with the user's settings under the per-user module folder.
#include "vexa/utility/identity.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "module_state.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/files.h"

namespace {

// The identity is split in a buffer of this size; a longer one is refused.
constexpr size_t kIdentityLimit = 16383;

// Goes by the real uid and the password database, so the environment (USER, LOGNAME) has no say.
// An entry with an empty name counts as none, and `name` is written only on success.
bool LoginName(std::string& name) {
  // The strings of `entry` lie in this buffer, so the name is copied out before it goes; an entry
  // that does not fit makes the call fail.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr || *found->pw_name == '\0') {
    return false;
  }
  name = found->pw_name;
  return true;
}

}  // namespace

// The outputs count only when this returns true: user_dir may be filled already when a later step
// fails.
bool CInputMethodModule::ResolveIdentity(const char* frontend, const std::string& im_name,
                                         std::string& identity, std::string& user_dir) {
  std::string login;
  if (!vexa::helper::is_safe_path_component(im_name) ||
      vexa::helper::user_module_dir(frontend, im_name, user_dir) != 0) {
    VEXA_ERROR("im name: [%s], no per-user folder (HOME unset or name unusable) ", im_name.c_str());
    return false;
  }
  if (!LoginName(login)) {
    VEXA_ERROR("im name: [%s], no password entry for uid %d ", im_name.c_str(),
               static_cast<int>(getuid()));
    return false;
  }
  // Login "user", front-end "fcitx" and name "demo" give "user#im.module=fcitx|im.name=demo"; the
  // limit below is tested after the signing call, on the string as that leaves it.
  identity = login + "#im.module=" + frontend + "|im.name=" + im_name;
  if (vexa::helper::signature_uid_with_comment(identity) != vexa::helper::kIdentityOk ||
      identity.size() > kIdentityLimit) {
    VEXA_ERROR("im name: [%s], the identity cannot be signed ", im_name.c_str());
    return false;
  }
  return true;
}

// The result has no trailing slash; callers append "/isp.ini" or "/frontend.ini".
std::string CInputMethodModule::SettingsFolder(const char* frontend, const std::string& im_name) {
  return vexa::helper::application_path(std::string("etc/modules/im/") + frontend + "/") + im_name;
}

// Has to come before Reload, which loads the ini files from these paths and acquires the panel
// with the full identity.
void CInputMethodModule::SetIdentity(const char* frontend, const std::string& identity,
                                     const std::string& user_dir) {
  const std::string etc = SettingsFolder(frontend, d_->im_name_);
  d_->panel_ini_path_ = etc + "/isp.ini";
  d_->frontend_ini_path_ = etc + "/frontend.ini";
  (void)vexa::helper::make_directory_recursive(user_dir, 0700);
  d_->user_ini_path_ = user_dir + "/frontend.ini";
  d_->full_uid_ = identity;
  // "user#a|b" splits into "user" and "a|b". Without a '#', find gives npos: substr then takes the
  // whole string and the comment stays empty.
  const size_t hash = identity.find('#');
  d_->uid_ = identity.substr(0, hash);
  d_->comment_ = hash == std::string::npos ? "" : identity.substr(hash + 1);
  VEXA_TRACE("ini filename of isp: [%s] ", d_->panel_ini_path_.c_str());
  VEXA_TRACE("ini filename of frontend: [%s] ", d_->frontend_ini_path_.c_str());
  VEXA_TRACE("ini filename of user data: [%s] ", d_->user_ini_path_.c_str());
  VEXA_TRACE("full uid: [%s], uid: [%s], comment: [%s] ", d_->full_uid_.c_str(), d_->uid_.c_str(),
             d_->comment_.c_str());
}
