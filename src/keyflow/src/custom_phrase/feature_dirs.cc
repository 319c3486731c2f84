// Per-user and fallback folders of the key flow's features.
#include "vexa/keyflow/custom_phrase/feature_dirs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "vexa/utility/app_dir.h"
#include "vexa/utility/files.h"

namespace vexa::keyflow {
namespace {

// A folder another user made (or a link planted in its place) must not
// receive this user's phrases.
bool IsPrivateFolder(const std::string& path) {
  struct stat st;
  // lstat looks at the path itself, so a symbolic link fails the directory test even when it
  // points to a private folder.
  if (::lstat(path.c_str(), &st) != 0) return false;
  // Any group or other permission bit refuses the folder: 0700 passes, while 0750 leaves 050 and
  // fails.
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// The user's runtime folder when it is a private one, else a folder of this
// user's own under /tmp.
std::string PrivateTmpRoot() {
  const char* run = std::getenv("XDG_RUNTIME_DIR");
  if (run && run[0] == '/' && IsPrivateFolder(run)) return std::string(run) + "/vexa";
  return "/tmp/vexa-" + std::to_string(::geteuid());
}

}  // namespace

FeatureDirectories ChooseFeatureDirectories(const char* user_name, const char* uid,
                                            const char* home,
                                            const std::map<std::string, std::string>& comment,
                                            const std::string& feature) {
  FeatureDirectories dirs;
  const std::string id = uid && *uid && vexa::helper::is_safe_path_component(uid) ? uid : "default";
  dirs.fallback = PrivateTmpRoot() + "/" + feature + "/" + id;
  // The two paths start out equal, and the early return below keeps them so; CustomPhraseInit then
  // has a single folder to try.
  dirs.primary = dirs.fallback;
  const auto module = comment.find("im.module");
  const auto name = comment.find("im.name");
  if (!user_name || !uid || std::string(user_name) != uid || !home || !*home ||
      module == comment.end() || name == comment.end() ||
      !vexa::helper::is_safe_path_component(module->second) ||
      !vexa::helper::is_safe_path_component(name->second)) {
    return dirs;
  }
  std::string base = home;
  if (base.back() != '/') base += '/';
  dirs.primary =
      base + ".config/vexa/module/im/" + module->second + "/" + name->second + "/" + feature;
  return dirs;
}

int MakeFeatureDirectory(const std::string& dir) {
  const std::string root = PrivateTmpRoot();
  // The slash after the root keeps /tmp/vexa-10001/x from matching the root /tmp/vexa-1000. The
  // root is created and checked before anything is made below it, since EEXIST may mean that
  // someone else owns it.
  if (dir.compare(0, root.size() + 1, root + "/") == 0) {
    if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) return -1;
    if (!IsPrivateFolder(root)) return -1;
  }
  return vexa::helper::make_directory_recursive(dir, 0700);
}

// Returns 0 after copying, 1 when there is nothing to do (the target exists or the seed does not),
// -1 when the folder cannot be made and -2 when the copy fails. An existing target is left alone,
// so seeding does not replace a user's phrases.
int SeedFeatureFile(const std::string& seed, const std::string& dir, const std::string& target) {
  if (vexa::helper::check_file_exist(target) == 0 || vexa::helper::check_file_exist(seed) != 0) {
    return 1;
  }
  if (MakeFeatureDirectory(dir) != 0) return -1;
  if (vexa::helper::copy_file(seed, target) != 0) return -2;
  ::chmod(target.c_str(), 0600);
  return 0;
}

}  // namespace vexa::keyflow
