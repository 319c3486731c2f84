// The UI INI as the windows read it, the page-label files, the per-user IME
// data and the path helpers of the skin loader. The file formats are in
// docs/formats/ui-ini.md.
//
// Thread safety: UI thread only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>

#include "ui_ini.h"

class CUIControl;
class StyleManager;

class WindowConfig {
 public:
  static WindowConfig& Instance();
  void SetPath(const char* path);
  std::string GetValueA(const char* section, const char* key) const;
  std::string GetValueW(const char* section, const char* key) const {
    return GetValueA(section, key);
  }
  std::string GetDefaultSkin() const { return GetValueA("skin.Default", "skinname"); }
  // The skin folder (read once, then cached) followed directly by name.
  std::string GetSkinFolder(const std::string& name);
  std::string GetDefaultSkinPath() { return GetSkinFolder(GetDefaultSkin()); }
  bool UseShareMap() const { return m_bUseSharedMap; }
  const std::string& GetHandinputPaintThreshold() const { return m_strPaintThreshold; }
  // Adds the [facename] map to *styles, creating it when null (caller owns).
  void GetConfigFont(StyleManager** styles) const;
  // Forgets everything (tests).
  void Reset();

 private:
  std::string m_strPath;
  std::string m_strSkinFolder;
  std::string m_strPaintThreshold = "5";
  vexa::ime_ui::UiIni m_ini{/*utf8=*/true, /*multi_key=*/false};
  bool m_bUseSharedMap = false;
};

class PageConfig {
 public:
  static PageConfig& Instance();
  void Init();
  void LoadAll();
  void Load(const std::string& file);
  void SetPageConfig(CUIControl* container, const char* name, const char* fallback);
  void Clear() { m_mapFiles.clear(); }
  bool Has(const std::string& name) const { return m_mapFiles.count(name) != 0; }
  const std::string& GetPath() const { return m_strPath; }

 private:
  void Apply(CUIControl* container, const vexa::ime_ui::UiIni& file, const std::string& name);
  std::string m_strPath;
  std::map<std::string, std::unique_ptr<vexa::ime_ui::UiIni>> m_mapFiles;
};

class CImeData {
 public:
  void Init(const std::string& path);
  void Save();
  void SetInputMode(int mode) { m_nInputMode = mode; }
  int GetInputMode() const { return m_nInputMode; }
  const std::string& GetSkinName() const { return m_strSkinName; }
  CImeData& operator=(const CImeData& other) {
    m_nInputMode = other.m_nInputMode;
    return *this;
  }
  bool operator==(const CImeData& other) const { return m_nInputMode == other.m_nInputMode; }

 private:
  std::string m_strPath;
  pugi::xml_document m_doc;
  int m_nInputMode = 2;
  std::string m_strSkinName;
  std::optional<int> m_snapshot;
};

bool isFolderExists(const std::string& path);
bool isRegularFileExists(const std::string& path);
bool isAbsolutePath(const std::string& path);
std::string getDirectoryPath(const std::string& path);
