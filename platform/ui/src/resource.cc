#include <strings.h>

#include <mutex>

#include "archive.h"
#include "trace.h"
#include "vexa/ui/ui_resource.h"

namespace {

// Text resources larger than this are refused.
constexpr uint64_t kMaxResourceBytes = 64ull << 20;

struct Store {
  std::mutex mutex;
  std::string path;                   // guarded by mutex
  std::vector<std::string> priority;  // guarded by mutex
  SkinData memory;                    // guarded by mutex
  bool has_memory = false;            // guarded by mutex
};

Store& S() {
  static Store s;
  return s;
}

std::string TrimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string JoinPath(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  return base.back() == '/' ? base + rel : base + "/" + rel;
}

// REQUIRES: S().mutex held.
bool ReadRelative(const std::string& rel, std::string& text) {
  std::string name;
  if (!NormaliseResourceName(rel, name)) return false;
  Store& s = S();
  if (s.has_memory) {
    auto it = s.memory.files.find(name);
    if (it != s.memory.files.end()) {
      text = it->second;
      return true;
    }
    if (s.memory.fallback_folder.empty()) return false;
    return vexa::ui::detail::ReadFileBounded(JoinPath(s.memory.fallback_folder, name),
                                             kMaxResourceBytes, text);
  }
  return vexa::ui::detail::ReadFileBounded(JoinPath(s.path, name), kMaxResourceBytes, text);
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool NormaliseResourceName(std::string_view name, std::string& out) {
  out.clear();
  if (name.empty() || name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // drive letter
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = start;
    while (end < name.size() && name[end] != '/' && name[end] != '\\') ++end;
    std::string_view part = name.substr(start, end - start);
    if (part.find('\0') != std::string_view::npos || part == "..") return false;
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out.append(part);
    }
    start = end + 1;
  }
  return !out.empty();
}

void CResourceMgr::SetImageSearchPriority(const std::vector<std::string>& formats) {
  std::lock_guard lock(S().mutex);
  S().priority = formats;
}

std::vector<std::string> CResourceMgr::GetImageSearchPriority() {
  std::lock_guard lock(S().mutex);
  return S().priority;
}

void CResourceMgr::SetResourePath(const char* path) {
  std::lock_guard lock(S().mutex);
  S().path = TrimTrailingSlashes(path ? path : "");
}

std::string CResourceMgr::GetResourePath() {
  std::lock_guard lock(S().mutex);
  return S().path;
}

bool CResourceMgr::SetResourceZip(const char* zip, bool cache, const char* password) {
  (void)cache;
  if (!zip || !*zip) return false;
  const std::string file = zip[0] == '/' ? std::string(zip) : JoinPath(GetResourePath(), zip);
  const ArchiveLimits limits;
  std::string bytes, error;
  SkinData data;
  if (!vexa::ui::detail::ReadFileBounded(file, limits.max_total_bytes, bytes)) {
    VEXA_ERROR("skin archive %s: cannot read ", file.c_str());
    return false;
  }
  if (!vexa::ui::detail::ReadZipArchive(bytes, password, limits, data, error)) {
    VEXA_ERROR("skin archive %s: %s ", file.c_str(), error.c_str());
    return false;
  }
  SetResourceMemory(data);
  return true;
}

void CResourceMgr::SetResourceMemory(const SkinData& data) {
  std::lock_guard lock(S().mutex);
  S().memory = data;
  S().has_memory = true;
}

void CResourceMgr::ClearResourceMemory() {
  std::lock_guard lock(S().mutex);
  S().memory.Clear();
  S().has_memory = false;
}

bool CResourceMgr::HasResourceMemory() {
  std::lock_guard lock(S().mutex);
  return S().has_memory;
}

bool CResourceMgr::ReadResourceTextFile(const char* path, std::string& text) {
  if (!path || !*path) return false;
  std::lock_guard lock(S().mutex);
  const std::string p = path;
  if (p.front() != '/') return ReadRelative(p, text);
  // An absolute name below the resource path is a resource like any other,
  // so that it is found in an archive too.
  const std::string base = S().path.empty() ? "" : JoinPath(S().path, "");
  if (S().has_memory && !base.empty() && p.compare(0, base.size(), base) == 0) {
    return ReadRelative(p.substr(base.size()), text);
  }
  return vexa::ui::detail::ReadFileBounded(p, kMaxResourceBytes, text);
}

bool CResourceMgr::ResourceExists(const char* path) {
  std::string unused;
  return ReadResourceTextFile(path, unused);
}

std::string CResourceMgr::FindImage(const char* name) {
  if (!name || !*name) return "";
  const std::string n = name;
  const size_t slash = n.find_last_of('/');
  const size_t dot = n.find_last_of('.');
  const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                               ? n.substr(0, dot)
                               : n;
  for (const std::string& format : GetImageSearchPriority()) {
    std::string candidate = stem + "." + format;
    if (ResourceExists(candidate.c_str())) return candidate;
  }
  return ResourceExists(name) ? n : "";
}

std::string CResourceMgr::MapFontFace(const std::string& face) const {
  auto it = face_map_.find(face);
  return it == face_map_.end() ? face : it->second;
}

bool CSSFParser::ParseSsfBuffer(std::string_view bytes, SkinData& data, std::string& error,
                                const ArchiveLimits& limits) {
  data.Clear();
  if (!vexa::ui::detail::ReadZipArchive(bytes, nullptr, limits, data, error)) return false;
  if (!data.files.count("global.xml")) {
    data.Clear();
    error = "package has no global.xml";
    return false;
  }
  return true;
}

bool CSSFParser::ParseSsfFile(const char* package, const char* default_skin, SkinData& data,
                              std::string& error) {
  data.Clear();
  const ArchiveLimits limits;
  std::string bytes;
  if (!package || !vexa::ui::detail::ReadFileBounded(package, limits.max_total_bytes, bytes)) {
    error = std::string("cannot read package ") + (package ? package : "(null)");
    return false;
  }
  if (!ParseSsfBuffer(bytes, data, error, limits)) return false;
  data.fallback_folder = default_skin ? default_skin : "";
  return true;
}
