// The pool's second attempt at a configuration OpenCC rejected: point its
// unresolvable dictionary files at the search paths' copies, write the result
// to a private temporary file, build from it and remove the file again.
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <opencc/Converter.hpp>
#include <sstream>

#include "c2c/opencc_pool.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// stat follows symbolic links, so a link to a dictionary counts, while a directory of that name
// does not.
bool Exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// "/etc/cc/s2t.json" gives "/etc/cc" and a bare "s2t.json" gives ".". "/s2t.json" gives an empty
// string, which becomes the root again once the callers add "/".
std::string DirectoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The empty name must be turned away first: joined to config_dir it would name the directory
// itself. RewriteValue relies on this when it reads file[0] of a resolvable name.
bool Resolvable(const std::string& file, const std::string& config_dir) {
  if (file.empty()) return false;
  if (file[0] == '/') return Exists(file);
  return Exists(config_dir + "/" + file);
}

// Walks the whole tree, since "file" entries may sit at any level of nested objects and arrays.
// The count covers entries redirected through the index, not those merely made absolute, so 0 can
// come with a changed tree.
int RewriteValue(Json::Value& node, const std::string& config_dir,
                 const std::map<std::string, std::string>& index, int depth) {
  // Bounds the recursion; whatever is nested deeper stays as it is.
  if (depth > 64) return 0;
  int count = 0;
  if (node.isObject()) {
    if (node.isMember("file") && node["file"].isString()) {
      const std::string file = node["file"].asString();
      if (!Resolvable(file, config_dir)) {
        // Index keys are bare file names, so an entry matches when its whole value is such a name.
        // Without a match it is left unchanged and uncounted.
        auto it = index.find(file);
        if (it != index.end()) {
          node["file"] = it->second;
          ++count;
        }
      } else if (file[0] != '/') {
        // The rewritten copy lives elsewhere, so a file found beside the
        // original configuration must be named by its full path.
        node["file"] = config_dir + "/" + file;
      }
    }
    for (const auto& name : node.getMemberNames()) {
      count += RewriteValue(node[name], config_dir, index, depth + 1);
    }
  } else if (node.isArray()) {
    for (auto& item : node) count += RewriteValue(item, config_dir, index, depth + 1);
  }
  return count;
}

// Owns a temporary file name and removes the file when it goes.
struct TempFile {
  std::string path;
  ~TempFile() {
    if (!path.empty()) unlink(path.c_str());
  }
};

bool WriteTemp(const std::string& text, TempFile& temp) {
  // mkstemps replaces the six X in place, hence a writable array; 5 is the length of the ".json"
  // suffix it has to keep.
  char name[] = "/tmp/c2c_opencc_cfgXXXXXX.json";
  int fd = mkstemps(name, 5);
  if (fd < 0) {
    int error = errno;
    VEXA_ERROR("[C2C][OpenccPool] Fallback rewrite failed to create temp file, errno: [%d] (%s) ",
               error, std::strerror(error));
    return false;
  }
  // Set as soon as the file exists, so that the owner also removes it on the failure returns
  // below.
  temp.path = name;
  FILE* out = fdopen(fd, "w");
  if (!out) {
    int error = errno;
    VEXA_ERROR("[C2C][OpenccPool] Fallback rewrite failed to fdopen temp file, errno: [%d] (%s) ",
               error, std::strerror(error));
    // A failed fdopen takes no ownership, so the descriptor is closed here; otherwise fclose
    // closes it.
    close(fd);
    return false;
  }
  size_t written = std::fwrite(text.data(), 1, text.size(), out);
  // fwrite may just fill a buffer, so a full disk can first show when fclose flushes; both results
  // count.
  bool closed = std::fclose(out) == 0;
  if (written != text.size() || !closed) {
    VEXA_ERROR(
        "[C2C][OpenccPool] Fallback rewrite failed to write full content, written: [%zu], "
        "expected: [%zu] ",
        written, text.size());
    return false;
  }
  return true;
}

}  // namespace

int RewriteDictionaryFiles(const std::string& json, const std::string& config_dir,
                           const std::map<std::string, std::string>& index, std::string& out) {
  Json::CharReaderBuilder reader;
  reader["collectComments"] = false;
  // jsoncpp throws when nesting passes this limit instead of returning false; the catch below
  // turns that into -1, with out untouched.
  reader["stackLimit"] = 64;
  Json::Value root;
  std::string errors;
  std::istringstream in(json);
  try {
    if (!Json::parseFromStream(reader, in, &root, &errors)) return -1;
    int count = RewriteValue(root, config_dir, index, 0);
    Json::StreamWriterBuilder writer;
    writer["indentation"] = "  ";
    out = Json::writeString(writer, root);
    return count;
  } catch (const std::exception&) {
    return -1;
  }
}

std::shared_ptr<const opencc::Converter> OpenccPool::BuildWithRewrite(
    const std::string& candidate, const std::map<std::string, std::string>& index) const {
  std::ifstream in(candidate, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  if (!in) {
    VEXA_ERROR("[C2C][OpenccPool] Fallback rewrite skipped, cannot read config: [%s] ",
               candidate.c_str());
    return nullptr;
  }
  std::string rewritten;
  int replacements = RewriteDictionaryFiles(text.str(), DirectoryOf(candidate), index, rewritten);
  if (replacements < 0) {
    VEXA_ERROR("[C2C][OpenccPool] Fallback rewrite skipped, config is not valid JSON: [%s] ",
               candidate.c_str());
    return nullptr;
  }
  TempFile temp;
  if (!WriteTemp(rewritten, temp)) return nullptr;
  VEXA_TRACE_SHORT(
      "[C2C][OpenccPool] EnsureConverter retry with rewritten config, path: [%s], "
      "replacements: [%d] ",
      temp.path.c_str(), replacements);
  try {
    // The converter is stored under the original path, not the random temporary one, so another
    // pool asking for candidate while it lives gets it without a rewrite. temp deletes the file on
    // leaving, after loading has ended.
    return SharedOpencc(candidate, temp.path);
  } catch (const std::exception& e) {
    VEXA_ERROR("[C2C][OpenccPool] EnsureConverter retry failed, temp config: [%s], error: [%s] ",
               temp.path.c_str(), e.what());
  } catch (...) {
    VEXA_ERROR(
        "[C2C][OpenccPool] EnsureConverter retry failed with unknown exception, temp "
        "config: [%s] ",
        temp.path.c_str());
  }
  return nullptr;
}

}  // namespace vexa::keyflow
