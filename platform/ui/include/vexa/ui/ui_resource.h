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
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vexa/ui/export.h"

// Case-insensitive (ASCII) ordering for font face names.
struct VEXA_UI_EXPORT CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using FontFaceMap = std::map<std::string, std::string, CaseInsensitiveLess>;

// The files of one skin held in memory.
struct VEXA_UI_EXPORT SkinData {
  std::map<std::string, std::string> files;  // normalised relative name -> bytes
  // Folder on disk that serves names missing from files (may be empty).
  std::string fallback_folder;
  void Clear() {
    files.clear();
    fallback_folder.clear();
  }
};

// Limits applied to every archive read from outside.
struct VEXA_UI_EXPORT ArchiveLimits {
  uint64_t max_entries = 4096;
  uint64_t max_entry_bytes = 32ull << 20;
  uint64_t max_total_bytes = 128ull << 20;
};

class VEXA_UI_EXPORT CSSFParser {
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
VEXA_UI_EXPORT bool NormaliseResourceName(std::string_view name, std::string& out);

// A font of the skin as the resource manager resolves it.
struct VEXA_UI_EXPORT CUIFont {
  std::string id;
  std::string face;  // after the font face map
  int size = 12;
  bool bold = false;
  bool italic = false;
  bool underline = false;
  // Sets the point size to size scaled (rounded, at least 1).
  void ReSize(int base_size, double scale);
};

// The installed family text is drawn with for a face: the face itself when
// installed, else the first installed CJK family (skins name faces of other
// systems, and candidates are Chinese), else the face as given. Needs the
// application object (CUIApp::Init); without it the face is returned.
VEXA_UI_EXPORT std::string ResolveFontFamily(const std::string& face);

class StyleManager;

// An image resource as loaded: the resource name it was read from and its
// size in pixels.
struct VEXA_UI_EXPORT TImageInfo {
  std::string file;
  int width = 0;
  int height = 0;
};

class VEXA_UI_EXPORT CResourceMgr {
 public:
  // Process-wide store.
  static void SetImageSearchPriority(const std::vector<std::string>& formats);
  // The order as `known`, the formats it starts with, and `complete`, which
  // gives the whole order and is asked only when an image is not found in
  // a known format, or when the whole order is read.
  static void SetImageSearchPriority(const std::vector<std::string>& known,
                                     std::function<std::vector<std::string>()> complete);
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
  // Images decoded so far by this process under the resource name (as
  // FindImage gives it; "" for all names). Decoded images are shared by
  // every window and kept by the file they came from (see qt_paint.cc).
  static uint64_t GetImageDecodeCount(const std::string& name);

  // Per window: fonts resolve through the window's font face map and scale.
  void SetConfigFontFaceNameMap(const FontFaceMap& map) { face_map_ = map; }
  const FontFaceMap& GetConfigFontFaceNameMap() const { return face_map_; }
  std::string MapFontFace(const std::string& face) const;
  // Text scale of the fonts GetFont hands out (1.0 by default). The window's
  // device scale is applied when painting and is not part of it.
  double GetScale() const { return scale_; }
  void SetScale(double scale) { scale_ = scale > 0 ? scale : 1.0; }

  // Fonts and images by id come from the window's styles (not owned); a
  // window without styles of its own asks its parent's resource manager.
  void SetStyles(const StyleManager* styles, const CResourceMgr* parent);
  // The skin font with the id ("" : the default), its face mapped and its
  // size scaled by GetScale. Owned here and valid until other styles are
  // set; ReSize changes it for every user.
  CUIFont* GetFont(const std::string& id);
  // Loads an image: a name of the skin's image table, else a resource name
  // tried by the image search priority. Null when missing or undecodable
  // (or, without load, when not loaded before). Needs CUIApp::Init.
  const TImageInfo* GetImage(const char* name, bool load = true);
  // True when the image loads.
  bool AddImage(const char* name) { return GetImage(name, true) != nullptr; }

 private:
  const StyleManager* styles_ = nullptr;
  const CResourceMgr* parent_ = nullptr;
  std::map<std::string, CUIFont> fonts_;
  std::map<std::string, TImageInfo> images_;
  uint64_t images_generation_ = 0;
  FontFaceMap face_map_;
  double scale_ = 1.0;
};
