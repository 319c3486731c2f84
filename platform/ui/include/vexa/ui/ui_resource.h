// Skin resources.
//
// The process has one resource store: a resource path (the skin folder on
// disk) and, optionally, an in-memory archive (the files of a ".ssf" package
// or of a zip skin). Files are named relative to the resource path; a name
// is looked up in the archive when one is set, otherwise on disk below the
// resource path. Names never leave their base: "..", absolute names inside an
// archive, and paths resolving outside the resource path are refused.
// The format of packages is described in docs/formats/skin-package.md.
//
// Thread safety: the store is guarded by a mutex; the UI thread is its only
// intended user.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Case-insensitive (ASCII) ordering for font face names.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using FontFaceMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// The files of one skin held in memory.
struct SkinData {
  std::map<std::string, std::string> files;  // normalised relative name -> bytes
  // Folder on disk that serves names missing from files (may be empty).
  std::string fallback_folder;
  void Clear() {
    files.clear();
    fallback_folder.clear();
  }
};

// Limits applied to every archive read from outside.
struct ArchiveLimits {
  uint64_t max_entries = 4096;
  uint64_t max_entry_bytes = 32ull << 20;
  uint64_t max_total_bytes = 128ull << 20;
};

class CSSFParser {
 public:
  // Reads a ".ssf" package (a zip of a skin folder) into data. default_skin
  // is kept as the folder that serves files the package lacks. On failure
  // data is left empty and error says why.
  static bool ParseSsfFile(const char* package, const char* default_skin, SkinData& data,
                           std::string& error);
  // The same for package bytes already in memory.
  static bool ParseSsfBuffer(std::string_view bytes, SkinData& data, std::string& error,
                             const ArchiveLimits& limits = ArchiveLimits());
};

// Normalises a relative resource name: backslashes become slashes, "." and
// empty components are dropped. Returns false for absolute names, ".."
// components and NUL bytes.
bool NormaliseResourceName(std::string_view name, std::string& out);

// A font of the skin as the resource manager resolves it.
struct CUIFont {
  std::string id;
  std::string face;  // after the font face map
  int size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
};

class CResourceMgr {
 public:
  // Process-wide store.
  static void SetImageSearchPriority(const std::vector<std::string>& formats);
  static std::vector<std::string> GetImageSearchPriority();
  static void SetResourePath(const char* path);
  static std::string GetResourePath();
  // Loads a zip archive (name relative to the resource path, or absolute)
  // as the in-memory archive. cache is accepted for compatibility: the
  // archive is always held in memory. An empty password means none.
  static bool SetResourceZip(const char* zip, bool cache, const char* password);
  static void SetResourceMemory(const SkinData& data);
  static void ClearResourceMemory();
  static bool HasResourceMemory();
  // Reads a resource (relative name, or absolute path) into text.
  static bool ReadResourceTextFile(const char* path, std::string& text);
  static bool ResourceExists(const char* path);
  // The name of the first existing image among name with its extension
  // replaced by each format of the search priority, then name itself.
  static std::string FindImage(const char* name);

  // Per window: fonts resolve through the window's font face map and scale.
  void SetConfigFontFaceNameMap(const FontFaceMap& map) { face_map_ = map; }
  const FontFaceMap& GetConfigFontFaceNameMap() const { return face_map_; }
  std::string MapFontFace(const std::string& face) const;
  double GetScale() const { return scale_; }
  void SetScale(double scale) { scale_ = scale > 0 ? scale : 1.0; }

 private:
  FontFaceMap face_map_;
  double scale_ = 1.0;
};
