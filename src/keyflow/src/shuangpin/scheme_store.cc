/*
 * Resolves where one user's scheme INI files live, fills that folder from the shipped set, and
 * lists, loads, saves and deletes single schemes in it. Nothing is cached in memory: each call
 * works on the disk, and the keep file alone records that the shipped copy was completed. The
 * operations that take a scheme name pass it through CheckName before building a path, and
 * listing, loading and saving accept a scheme only if its parsed type equals the type part of the
 * path. PrepareShuangPinSchemeFolder appends to the directory directly, so it needs the trailing
 * slash that ShuangPinSchemeDirectory returns; the others add a missing one.
 */
#include "shuangpin/scheme_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "vexa/keyflow/features/shuangpin_map.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/files.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {

// The size is repeated in the header declaration, so a change in the number of names has to be
// made in both places. An entry left out would be a null pointer, which CopyShipped would append
// to a string.
const char* const kShippedShuangPinSchemes[8] = {"ABC.ini",          "GuoBiao.ini", "MS2003.ini",
                                                 "PinyinJiaJia.ini", "Sogou.ini",   "XiaoHe.ini",
                                                 "ZiGuang.ini",      "ZiRanMa.ini"};

namespace {

// The name does not end in ".ini", so HasSchemeFile and the listing pass over it.
constexpr const char* kKeepFile = "exist.touch";

// Closes the directory on every return path of the scanning loops. unique_ptr skips the deleter
// for a null handle, so a failed opendir never reaches closedir.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirHandle = std::unique_ptr<DIR, DirCloser>;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The leading-dot test drops hidden files, including the ".scheme." temporaries that ReplaceFile
// creates in the same folder. The suffix match is case-sensitive: "a.ini" passes, "a.INI" does
// not.
bool IsSchemeFileName(const std::string& name) {
  return !name.empty() && name[0] != '.' && name.size() >= 4 && EndsWith(name, ".ini");
}

std::string WithSlash(const std::string& folder) {
  if (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) return folder;
  return folder + "/";
}

// Falls back to "default" when the user database has no entry, so callers always have a string to
// compare.
std::string LoginName() {
  struct passwd* pw = getpwuid(getuid());
  return pw && pw->pw_name ? pw->pw_name : "default";
}

// A private folder of this user: a real directory (not a link), owned by us,
// without group or other access.
bool IsPrivateFolder(const std::string& path) {
  struct stat st;
  // lstat reports on a link itself rather than its destination, so a link to a directory fails the
  // S_ISDIR test below.
  if (lstat(path.c_str(), &st) != 0) return false;
  // The mask 077 covers all group and other bits: mode 0700 leaves 0 and passes, while 0750 leaves
  // 050 and fails.
  return S_ISDIR(st.st_mode) && st.st_uid == getuid() && (st.st_mode & 077) == 0;
}

std::string PrivateTmpDirectory() {
  std::string base = "/tmp/vexa-" + std::to_string(getuid());
  // An existing folder is the normal case after the first run, so EEXIST is not an error here;
  // IsPrivateFolder then decides whether that folder may be used.
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    VEXA_ERROR("create private scheme folder failed, dir: [%s], errno: [%d] ", base.c_str(), errno);
    return "";
  }
  if (!IsPrivateFolder(base)) {
    VEXA_ERROR("refusing scheme folder that is not private, dir: [%s] ", base.c_str());
    return "";
  }
  // Only the base exists at this point. The subfolder is made later, together with the type
  // folder, when schemes are prepared or saved.
  return base + "/ShuangPinSchemes/";
}

bool HasSchemeFile(const std::string& folder) {
  DirHandle dir(opendir(folder.c_str()));
  if (!dir) return false;
  while (struct dirent* entry = readdir(dir.get())) {
    if (IsSchemeFileName(entry->d_name)) return true;
  }
  return false;
}

bool CopyShipped(const std::string& shipped_folder, const std::string& folder) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const char* name : kShippedShuangPinSchemes) {
    std::string to = folder + name;
    // Files already present are left out of the batch. This keeps the user's edits, and a retry
    // after a partly failed copy fetches only what is still absent.
    if (helper::check_file_exist(to) == 0) continue;
    pairs.emplace_back(shipped_folder + name, std::move(to));
  }
  // One disk flush for the set (the copies are still written whole or not at all).
  std::vector<int> results;
  const int failed = helper::copy_files(pairs, &results);
  // results runs parallel to pairs, so index i names the file that failed.
  for (size_t i = 0; i < pairs.size(); ++i) {
    if (results[i] == 0) continue;
    VEXA_ERROR("copy shuangpin default schema failed, source: [%s], destination: [%s] ",
               pairs[i].first.c_str(), pairs[i].second.c_str());
  }
  return failed == 0;
}

// Common checks of the name-taking operations.
bool CheckName(const std::string& directory, const std::string& name, std::string& type,
               std::string& file) {
  if (directory.empty()) {
    VEXA_ERROR("shuangpin schema directory is empty ");
    return false;
  }
  // type and file are assigned only when the whole name is valid, so a failed check leaves the
  // caller's strings as they were.
  if (!SplitShuangPinSchemaName(name, type, file)) {
    VEXA_ERROR("invalid shuangpin schema name: [%s] ", name.c_str());
    return false;
  }
  return true;
}

// write may accept fewer bytes than asked, so the loop resumes at the first unwritten one: with 10
// bytes and a first result of 4, the next call starts at offset 4 with 6 left. An interrupted call
// is repeated; a result of 0 counts as failure, since retrying it could loop forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Temporary file in `folder`, fsync, rename over `target`. rename replaces a
// link at the target instead of writing through it.
bool ReplaceFile(const std::string& folder, const std::string& target, const std::string& text) {
  std::string tmp = folder + ".scheme.XXXXXX";
  // mkostemp replaces the X characters in place, so from here on tmp holds the real file name that
  // rename and unlink need.
  int fd = mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // The order matters: the bytes must be on disk before rename makes them visible under the target
  // name, or a crash could leave the target with incomplete content.
  bool ok = fchmod(fd, 0600) == 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // close stands first so that it runs even when ok is already false; the other way round, the
  // short circuit would leak the descriptor.
  ok = close(fd) == 0 && ok;
  if (ok && rename(tmp.c_str(), target.c_str()) == 0) return true;
  // Reached after any failure, including a failed rename; the target still has its previous
  // content.
  unlink(tmp.c_str());
  return false;
}

}  // namespace

// Splits at the first slash, so "default/my.ini" gives "default" and "my.ini"; a second slash
// would land in the file part and has to fail the component check there. The results are built in
// locals and handed over only at the end.
bool SplitShuangPinSchemaName(const std::string& name, std::string& type, std::string& file) {
  size_t slash = name.find('/');
  if (slash == std::string::npos) return false;
  std::string t = name.substr(0, slash);
  std::string f = name.substr(slash + 1);
  if (t.find("..") != std::string::npos || f.find("..") != std::string::npos) return false;
  if (!helper::is_safe_path_component(t) || !helper::is_safe_path_component(f)) return false;
  if (f.size() < 4 || !EndsWith(f, ".ini")) return false;
  type = t;
  file = f;
  return true;
}

std::string JoinSchemaPath(const std::string& directory, const std::string& name) {
  if (directory.empty()) return name;
  return WithSlash(directory) + name;
}

std::string ShuangPinSchemeDirectory(const std::string& uid, const std::string& comment) {
  std::string user = LoginName();
  VEXA_TRACE("current user name: [%s] ", user.c_str());
  std::map<std::string, std::string> pairs;
  helper::comment2map(comment.c_str(), pairs);
  auto module = pairs.find("im.module");
  auto name = pairs.find("im.name");
  std::string folder;
  // The end() tests must precede user_module_dir, which dereferences both iterators. If any
  // condition fails, including the folder lookup itself, control falls through to the private
  // folder.
  if (uid == user && module != pairs.end() && name != pairs.end() &&
      helper::user_module_dir(module->second, name->second, folder) == 0) {
    VEXA_TRACE("uid equals current user, uid: [%s] ", uid.c_str());
    return folder + "/ShuangPinSchemes/";
  }
  VEXA_TRACE("uid is not equals current user, uid: [%s] ", uid.c_str());
  return PrivateTmpDirectory();
}

int PrepareShuangPinSchemeFolder(const std::string& directory, const std::string& type,
                                 const std::string& shipped_folder) {
  if (directory.empty() || !helper::is_safe_path_component(type)) return -1;
  std::string folder = directory + type + "/";
  helper::make_directory_recursive(folder);
  std::string keep = folder + kKeepFile;
  VEXA_TRACE("shuangpin schema original directory: [%s] ", shipped_folder.c_str());
  VEXA_TRACE("shuangpin schema directory: [%s] ", folder.c_str());
  VEXA_TRACE("shuangpin schema keep filename: [%s] ", keep.c_str());
  // A user who deletes some schemes keeps them deleted, because the keep file stays valid. Once
  // the last one is gone, the keep file is dropped and the shipped set is copied again.
  if (helper::check_file_exist(keep) == 0 && !HasSchemeFile(folder)) {
    VEXA_TRACE(
        "shuangpin schema keep file exists but schema directory has no ini file, will "
        "remove keep file: [%s] ",
        keep.c_str());
    if (unlink(keep.c_str()) != 0) {
      VEXA_ERROR("remove shuangpin schema keep file failed, file: [%s] ", keep.c_str());
    }
  }
  if (helper::check_file_exist(keep) == 0) return 0;
  VEXA_TRACE("shuangpin schema file not exist, will copy default schema from: [%s] to: [%s] ",
             shipped_folder.c_str(), folder.c_str());
  // The keep file is touched only after every copy succeeded. After a failure it stays absent, so
  // the next call tries again and skips the files that did arrive.
  if (!CopyShipped(WithSlash(shipped_folder), folder)) {
    VEXA_ERROR(
        "skip touching shuangpin schema keep file because default schema copy failed, "
        "file: [%s] ",
        keep.c_str());
    return -1;
  }
  if (helper::touch_file(keep) != 0) {
    VEXA_ERROR("touch shuangpin schema keep file failed, file: [%s] ", keep.c_str());
    return -1;
  }
  return 0;
}

int ListShuangPinSchemes(const std::string& directory, const std::string& type,
                         std::vector<std::string>& names) {
  names.clear();
  if (directory.empty()) {
    VEXA_ERROR("shuangpin schema directory is empty ");
    return -1;
  }
  if (type.empty()) {
    VEXA_ERROR("shuangpin schema type is empty ");
    return -1;
  }
  std::string folder = WithSlash(JoinSchemaPath(directory, type));
  // An unsafe type yields a null handle without opendir being called, and so shares the error path
  // of a folder that cannot be opened.
  DirHandle dir(helper::is_safe_path_component(type) ? opendir(folder.c_str()) : nullptr);
  if (!dir) {
    VEXA_ERROR("open shuangpin schema directory failed, path: [%s] ", folder.c_str());
    return -1;
  }
  while (struct dirent* entry = readdir(dir.get())) {
    std::string file = entry->d_name;
    if (!IsSchemeFileName(file)) continue;
    ShuangPinMap scheme = LoadShuangPinMapByFilePath(type.c_str(), (folder + file).c_str());
    // For "default" this compares the type written in the file's metadata; for "sogou" the reader
    // sets the type itself, so any file that loads matches. A mismatch is logged and skipped, and
    // the listing still returns 0.
    if (scheme.type == type) {
      names.push_back(type + "/" + file);
    } else {
      VEXA_ERROR(
          "shuangpin schema type mismatch, config type: [%s], schema type: [%s], file: "
          "[%s] ",
          type.c_str(), scheme.type.c_str(), (folder + file).c_str());
    }
  }
  return 0;
}

int LoadShuangPinScheme(const std::string& directory, const std::string& name, std::string& text) {
  text.clear();
  std::string type, file;
  if (!CheckName(directory, name, type, file)) return -1;
  std::string path = JoinSchemaPath(directory, name);
  ShuangPinMap scheme = LoadShuangPinMapByFilePath(type.c_str(), path.c_str());
  if (scheme.type != type) {
    VEXA_ERROR("shuangpin schema type mismatch, expect: [%s], actual: [%s], file: [%s] ",
               type.c_str(), scheme.type.c_str(), path.c_str());
    return -1;
  }
  // The text is generated from the parsed map, not copied from the file, so comments and keys the
  // map does not hold are absent from it.
  text = scheme.String();
  return 0;
}

int SaveShuangPinScheme(const std::string& directory, const std::string& name,
                        const std::string& text) {
  std::string type, file;
  if (!CheckName(directory, name, type, file)) return -1;
  // The parsed scheme serves only as a check; the caller's text is what gets written.
  ShuangPinMap scheme = LoadShuangPinMapByString(type.c_str(), text.c_str());
  if (scheme.type != type) {
    VEXA_ERROR("shuangpin schema type mismatch when saving, expect: [%s], actual: [%s] ",
               type.c_str(), scheme.type.c_str());
    return -1;
  }
  std::string folder = JoinSchemaPath(directory, type);
  int ret = helper::make_directory_recursive(folder);
  struct stat st;
  // lstat makes a symlink in place of the type folder fail here, so the file is not written
  // through it.
  if (ret != 0 || lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    VEXA_ERROR("make shuangpin schema directory failed, dir: [%s], ret: [%d] ", folder.c_str(),
               ret != 0 ? ret : -1);
    return -1;
  }
  std::string target = WithSlash(folder) + file;
  if (!ReplaceFile(WithSlash(folder), target, text)) {
    VEXA_ERROR("write shuangpin schema file failed, file: [%s] ", target.c_str());
    return -1;
  }
  return 0;
}

int RemoveShuangPinScheme(const std::string& directory, const std::string& name) {
  std::string type, file;
  if (!CheckName(directory, name, type, file)) return -1;
  std::string path = JoinSchemaPath(directory, name);
  // A file that does not exist counts as a failure. For a link, unlink removes the link and leaves
  // its destination alone.
  if (unlink(path.c_str()) != 0) {
    VEXA_ERROR("remove shuangpin schema file failed, file: [%s] ", path.c_str());
    return -1;
  }
  return 0;
}

}  // namespace vexa::keyflow
