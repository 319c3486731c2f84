#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "archive.h"
#include "native.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_resource.h"

namespace vexa::ui::detail {

// One skin's resources: its folder on disk and, for package and zip skins,
// its files in memory. Windows keep the store they were built from, so a
// window set that loads another skin never switches the resources of the
// windows already built (copy on write: a store a window holds is never
// changed, the process's current store is replaced instead).
struct SkinStore {
  std::string path;
  SkinData memory;
  bool has_memory = false;
  uint64_t generation = 0;  // unique per version of a store
  uint64_t memory_id = 0;   // unique per archive loaded into memory, 0: none
};

}  // namespace vexa::ui::detail

namespace {

using vexa::ui::detail::SkinStore;

// Text resources larger than this are refused.
constexpr uint64_t kMaxResourceBytes = 64ull << 20;

struct Store {
  std::mutex mutex;
  std::vector<std::string> priority;                   // guarded by mutex
  std::function<std::vector<std::string>()> complete;  // completes priority; guarded by mutex
  std::shared_ptr<SkinStore> current = std::make_shared<SkinStore>();  // guarded by mutex
  uint64_t next_generation = 1;                                        // guarded by mutex
  uint64_t next_memory_id = 1;                                         // guarded by mutex
};

Store& S() {
  static Store s;
  return s;
}

// The store of the window working on this thread (UI thread), or null.
thread_local const SkinStore* t_active = nullptr;

// REQUIRES: S().mutex held. The current store, made private first when a
// window holds it, with a new generation: ready to be changed.
SkinStore& Writable() {
  Store& s = S();
  if (s.current.use_count() > 1) s.current = std::make_shared<SkinStore>(*s.current);
  s.current->generation = s.next_generation++;
  return *s.current;
}

// REQUIRES: S().mutex held.
const SkinStore& Readable() { return t_active ? *t_active : *S().current; }

std::string TrimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

std::string JoinPath(const std::string& base, const std::string& rel) {
  if (base.empty()) return rel;
  return base.back() == '/' ? base + rel : base + "/" + rel;
}

// REQUIRES: S().mutex held.
bool ReadRelative(const SkinStore& store, const std::string& rel, std::string& text) {
  std::string name;
  if (!NormaliseResourceName(rel, name)) return false;
  if (store.has_memory) {
    auto it = store.memory.files.find(name);
    if (it != store.memory.files.end()) {
      text = it->second;
      return true;
    }
    if (store.memory.fallback_folder.empty()) return false;
    return vexa::ui::detail::ReadFileBounded(JoinPath(store.memory.fallback_folder, name),
                                             kMaxResourceBytes, text);
  }
  return vexa::ui::detail::ReadFileBounded(JoinPath(store.path, name), kMaxResourceBytes, text);
}

// A file ReadFileBounded would read, checked without reading it.
bool FileReadable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<uint64_t>(st.st_size) <= kMaxResourceBytes;
}

// REQUIRES: S().mutex held. Whether ReadRelative would find the name.
bool ExistsRelative(const SkinStore& store, const std::string& rel) {
  std::string name;
  if (!NormaliseResourceName(rel, name)) return false;
  if (store.has_memory) {
    if (store.memory.files.count(name) != 0) return true;
    if (store.memory.fallback_folder.empty()) return false;
    return FileReadable(JoinPath(store.memory.fallback_folder, name));
  }
  return FileReadable(JoinPath(store.path, name));
}

// The path, size and change time of a file, or false.
bool FileKey(const std::string& path, std::string& key) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  key = 'f' + std::to_string(st.st_size) + ':' + std::to_string(st.st_mtim.tv_sec) + '.' +
        std::to_string(st.st_mtim.tv_nsec) + ':' + path;
  return true;
}

// REQUIRES: S().mutex held. ResourceKey for a relative name of store.
bool RelativeKey(const SkinStore& store, const std::string& rel, std::string& key) {
  std::string name;
  if (!NormaliseResourceName(rel, name)) return false;
  if (store.has_memory) {
    if (store.memory.files.count(name) != 0) {
      key = 'm' + std::to_string(store.memory_id) + ':' + name;
      return true;
    }
    if (store.memory.fallback_folder.empty()) return false;
    return FileKey(JoinPath(store.memory.fallback_folder, name), key);
  }
  return FileKey(JoinPath(store.path, name), key);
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
  SetImageSearchPriority(formats, nullptr);
}

void CResourceMgr::SetImageSearchPriority(const std::vector<std::string>& known,
                                          std::function<std::vector<std::string>()> complete) {
  std::lock_guard lock(S().mutex);
  S().priority = known;
  S().complete = std::move(complete);
}

std::vector<std::string> CResourceMgr::GetImageSearchPriority() {
  std::lock_guard lock(S().mutex);
  Store& s = S();
  if (s.complete) {
    s.priority = s.complete();
    s.complete = nullptr;
  }
  return s.priority;
}

namespace {

// The known formats of the search order, and whether more may follow.
std::vector<std::string> KnownImageSearchPriority(bool& complete) {
  std::lock_guard lock(S().mutex);
  complete = S().complete == nullptr;
  return S().priority;
}

}  // namespace

void CResourceMgr::SetResourePath(const char* path) {
  std::lock_guard lock(S().mutex);
  Writable().path = TrimTrailingSlashes(path ? path : "");
}

std::string CResourceMgr::GetResourePath() {
  std::lock_guard lock(S().mutex);
  return Readable().path;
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
  SkinStore& store = Writable();
  store.memory = data;
  store.has_memory = true;
  store.memory_id = S().next_memory_id++;
}

void CResourceMgr::ClearResourceMemory() {
  std::lock_guard lock(S().mutex);
  SkinStore& store = Writable();
  store.memory.Clear();
  store.has_memory = false;
  store.memory_id = 0;
}

bool CResourceMgr::HasResourceMemory() {
  std::lock_guard lock(S().mutex);
  return Readable().has_memory;
}

bool CResourceMgr::ReadResourceTextFile(const char* path, std::string& text) {
  if (!path || !*path) return false;
  std::lock_guard lock(S().mutex);
  const SkinStore& store = Readable();
  const std::string p = path;
  if (p.front() != '/') return ReadRelative(store, p, text);
  // An absolute name below the resource path is a resource like any other,
  // so that it is found in an archive too.
  const std::string base = store.path.empty() ? "" : JoinPath(store.path, "");
  if (store.has_memory && !base.empty() && p.compare(0, base.size(), base) == 0) {
    return ReadRelative(store, p.substr(base.size()), text);
  }
  return vexa::ui::detail::ReadFileBounded(p, kMaxResourceBytes, text);
}

// The rule of ReadResourceTextFile, without reading: FindImage asks this of
// every image on every paint.
bool CResourceMgr::ResourceExists(const char* path) {
  if (!path || !*path) return false;
  std::lock_guard lock(S().mutex);
  const SkinStore& store = Readable();
  const std::string p = path;
  if (p.front() != '/') return ExistsRelative(store, p);
  const std::string base = store.path.empty() ? "" : JoinPath(store.path, "");
  if (store.has_memory && !base.empty() && p.compare(0, base.size(), base) == 0) {
    return ExistsRelative(store, p.substr(base.size()));
  }
  return FileReadable(p);
}

std::string CResourceMgr::FindImage(const char* name) {
  if (!name || !*name) return "";
  const std::string n = name;
  const size_t slash = n.find_last_of('/');
  const size_t dot = n.find_last_of('.');
  const std::string stem = (dot != std::string::npos && (slash == std::string::npos || dot > slash))
                               ? n.substr(0, dot)
                               : n;
  // "status/.png", "status/": a name made from an empty one names no image.
  if (stem.empty() || stem.back() == '/') return "";
  // The whole order may be costly to learn (every image plug-in): the
  // formats known to lead it are tried first.
  bool complete = false;
  const std::vector<std::string> known = KnownImageSearchPriority(complete);
  for (const std::string& format : known) {
    std::string candidate = stem + "." + format;
    if (ResourceExists(candidate.c_str())) return candidate;
  }
  if (!complete) {
    const std::vector<std::string> all = GetImageSearchPriority();
    for (size_t i = known.size(); i < all.size(); ++i) {
      std::string candidate = stem + "." + all[i];
      if (ResourceExists(candidate.c_str())) return candidate;
    }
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

void CResourceMgr::SetStyles(const StyleManager* styles, const CResourceMgr* parent) {
  // Fonts handed out stay valid while the styles stay the same.
  if (styles == styles_ && parent == parent_) return;
  styles_ = styles;
  parent_ = parent;
  fonts_.clear();
  images_.clear();
}

CUIFont* CResourceMgr::GetFont(const std::string& id) {
  auto it = fonts_.find(id);
  if (it != fonts_.end()) return &it->second;
  const CUIFont* source = nullptr;
  const FontFaceMap* skin_faces = nullptr;
  for (const CResourceMgr* m = this; m && !source; m = m->parent_) {
    if (!m->styles_) continue;
    source = id.empty() ? m->styles_->GetDefaultFont() : m->styles_->GetFont(id);
    skin_faces = &m->styles_->GetConfigFontFaceName();
  }
  if (!source) return nullptr;
  CUIFont font = *source;
  // The INI's face map wins over the skin's.
  std::string face = MapFontFace(font.face);
  if (face == font.face && skin_faces) {
    auto mapped = skin_faces->find(font.face);
    if (mapped != skin_faces->end()) face = mapped->second;
  }
  font.face = face;
  font.ReSize(source->size, scale_);
  return &fonts_.emplace(id, std::move(font)).first->second;
}

namespace vexa::ui::detail {

bool ResourceKey(const std::string& name, std::string& key) {
  if (name.empty()) return false;
  std::lock_guard lock(S().mutex);
  const SkinStore& store = Readable();
  if (name.front() != '/') return RelativeKey(store, name, key);
  // The same rule as ReadResourceTextFile for absolute names.
  const std::string base = store.path.empty() ? "" : JoinPath(store.path, "");
  if (store.has_memory && !base.empty() && name.compare(0, base.size(), base) == 0) {
    return RelativeKey(store, name.substr(base.size()), key);
  }
  return FileKey(name, key);
}

uint64_t ResourceGeneration() {
  std::lock_guard lock(S().mutex);
  return Readable().generation;
}

std::shared_ptr<const SkinStore> CurrentSkinStore() {
  std::lock_guard lock(S().mutex);
  return S().current;
}

ScopedSkin::ScopedSkin(const SkinStore* store) : previous_(t_active) {
  if (store) t_active = store;
}

ScopedSkin::~ScopedSkin() { t_active = previous_; }

}  // namespace vexa::ui::detail

const TImageInfo* CResourceMgr::GetImage(const char* name, bool load) {
  if (!name || !*name) return nullptr;
  const uint64_t generation = vexa::ui::detail::ResourceGeneration();
  if (generation != images_generation_) {
    images_.clear();  // another skin: names may mean other files now
    images_generation_ = generation;
  }
  auto it = images_.find(name);
  if (it != images_.end()) return &it->second;
  if (!load) return nullptr;
  std::string file = name;
  for (const CResourceMgr* m = this; m; m = m->parent_) {
    const std::string* table = m->styles_ ? m->styles_->GetImage(name) : nullptr;
    if (table) {
      file = *table;
      break;
    }
  }
  TImageInfo info;
  info.file = FindImage(file.c_str());
  if (info.file.empty() || !vexa::ui::detail::ProbeImage(info.file, info.width, info.height)) {
    return nullptr;
  }
  return &images_.emplace(name, std::move(info)).first->second;
}

void CUIFont::ReSize(int base_size, double scale) {
  const long scaled = std::lround(base_size * (scale > 0 ? scale : 1.0));
  size = scaled > 0 ? static_cast<int>(std::min<long>(scaled, 4096)) : 1;
}
