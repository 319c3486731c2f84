/*
 * Reads the settings of the IME windows and keeps the user's input mode. WindowConfig holds the
 * main INI and answers lookups from it. PageConfig takes its folder from there, so
 * WindowConfig::SetPath must run before PageConfig::Init; it loads one INI per language and writes
 * the texts onto the controls of a page. CImeData reads the user's XML file and writes the input
 * mode back through a temporary file. Missing files are traced and leave defaults or earlier
 * values in place. The path helpers at the end work without any of this state.
 */
#include "window_config.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_builder.h"
#include "vexa/ui/ui_control.h"
#include "vexa/utility/app_dir.h"

namespace {

using vexa::ime_ui::UiIni;

// Such a prefix marks a location inside an application package, which opendir cannot open.
// Searching backwards from position 0 compares the start of the path alone.
bool IsAssetStore(const std::string& path) {
  return path.rfind("#ANDROID_APK_ASSETS#", 0) == 0 || path.rfind("#HARMONY_HAP_ASSETS#", 0) == 0;
}

// A folder of the UI INI: a relative one lies under the application folder
// (the shipped file names its skins so, and a staged tree finds its own).
// The INI is system configuration, never a user's file.
std::string IniFolder(const std::string& value) {
  // A value starting with '#' may be an asset store marker and must keep its place at the front,
  // so it is returned unchanged, as absolute and empty values are.
  if (value.empty() || value[0] == '/' || value[0] == '#') return value;
  return vexa::helper::application_path(value);
}

// Writes text to path through a temporary file beside it, synced and renamed
// over it, so the file is never seen half written. Per-user data: 0600.
bool WriteFileAtomic(const std::string& path, const std::string& text) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;
  // write may take part of the data, so the loop goes on from done: if 4 of 10 bytes went out, the
  // next call offers the remaining 6. A return of zero or less ends the loop as a failure.
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands on the left so that it runs after an earlier failure too; otherwise the
  // descriptor would leak.
  ok = (::close(fd) == 0) && ok;
  // Replaces the old file in one step, which works because the temporary file lies in the same
  // folder and so on the same file system. On failure the old file stays and the temporary one is
  // removed.
  ok = ok && ::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

bool SaveDocument(const pugi::xml_document& doc, const std::string& path) {
  std::ostringstream out;
  doc.save(out, "\t");
  return WriteFileAtomic(path, out.str());
}

}  // namespace

// ---- WindowConfig

WindowConfig& WindowConfig::Instance() {
  static WindowConfig* config = new WindowConfig();  // never destroyed
  return *config;
}

// A null or empty path keeps what is loaded. A file that cannot be read is not fatal, as the two
// lookups below have defaults. The remembered skin folder is not renewed here; Reset clears it.
void WindowConfig::SetPath(const char* path) {
  VEXA_TRACE("WindowConfig path = %s ", path ? path : "(null)");
  if (!path || !*path) return;
  m_strPath = path;
  if (vexa::ime_ui::LoadUiIni(m_ini, path) < 0) VEXA_TRACE("ui config not found. %s ", path);
  m_bUseSharedMap = m_ini.GetBoolValue("other", "use_sharedmap", false);
  m_strPaintThreshold = m_ini.GetValue("other", "handinput_paintthreshold", "5");
}

// A missing key and an empty value both come back as an empty string.
std::string WindowConfig::GetValueA(const char* section, const char* key) const {
  if (!section || !key) return "";
  const char* v = m_ini.GetValue(section, key, nullptr);
  return v ? v : "";
}

// The folder is looked up once and remembered, and looked up again as long as it is empty. The
// name is appended directly, so the setting has to end in a slash.
std::string WindowConfig::GetSkinFolder(const std::string& name) {
  if (m_strSkinFolder.empty()) m_strSkinFolder = IniFolder(GetValueA("skin.Default", "skinfolder"));
  return m_strSkinFolder + name;
}

void WindowConfig::GetConfigFont(StyleManager** styles) const {
  if (!styles) return;
  // A caller with no style manager yet gets a new one through the pointer; this class keeps no
  // reference to it.
  if (!*styles) *styles = new StyleManager();
  UiIni::TNamesDepend keys;
  m_ini.GetAllKeys("facename", keys);
  // Restores the order of the file, so the font names are added as they are written there.
  keys.sort(UiIni::Entry::LoadOrder());
  for (const auto& key : keys) {
    const char* to = m_ini.GetValue("facename", key.pItem, nullptr);
    if (to) (*styles)->AddConfigFontFaceName(key.pItem, to);
  }
}

void WindowConfig::Reset() {
  m_strPath.clear();
  m_strSkinFolder.clear();
  m_strPaintThreshold.assign(1, '5');  // not = "5": a false -Wrestrict of GCC 12
  m_ini.Reset();
  m_bUseSharedMap = false;
}

// ---- PageConfig

PageConfig& PageConfig::Instance() {
  static PageConfig* config = new PageConfig();
  return *config;
}

void PageConfig::Init() {
  Clear();
  m_strPath = IniFolder(WindowConfig::Instance().GetValueA("pageconfig", "path"));
  // With no folder, or one in an asset store, the table stays empty and SetPageConfig changes
  // nothing.
  if (m_strPath.empty() || IsAssetStore(m_strPath)) return;
  LoadAll();
}

void PageConfig::LoadAll() {
  struct stat st {};
  if (::lstat(m_strPath.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    VEXA_TRACE("pageconfig path is not folder ");
    return;
  }
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(m_strPath.c_str()), &::closedir);
  if (!dir) {
    VEXA_TRACE("ERROR: opendir pageconfig %s ", m_strPath.c_str());
    return;
  }
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name.find(".ini") == std::string::npos) continue;
    // No separator is added, so the configured path must end in a slash.
    Load(m_strPath + name);
  }
}

void PageConfig::Load(const std::string& file) {
  auto ini = std::make_unique<UiIni>(/*utf8=*/true, /*multi_key=*/false);
  if (vexa::ime_ui::LoadUiIni(*ini, file.c_str()) < 0) {
    VEXA_TRACE("ERROR: load configPath = %s ", file.c_str());
    return;
  }
  const std::string name = ini->GetValue("language", "name", "");
  if (name.empty()) {
    VEXA_TRACE("ERROR: not find language name ");
    return;
  }
  // Keyed by the language name inside the file, not by the file name. Of two files with the same
  // language the one read later wins, and readdir promises no order.
  m_mapFiles[name] = std::move(ini);
}

// The container's user data records which language was applied last. Say "en" is recorded, "fr"
// has no file and the fallback is "zh": the "zh" texts are applied and recorded, and the same call
// again does nothing. With nothing recorded the container still shows the skin's own texts, and
// they stay.
void PageConfig::SetPageConfig(CUIControl* container, const char* name, const char* fallback) {
  if (!container || !name || !fallback) return;
  auto it = m_mapFiles.find(name);
  if (it != m_mapFiles.end()) {
    Apply(container, *it->second, name);
    return;
  }
  const std::string recorded = container->GetUserData();
  auto fb = m_mapFiles.find(fallback);
  if (!recorded.empty() && recorded != fallback && fb != m_mapFiles.end()) {
    Apply(container, *fb->second, fallback);
  }
}

// Section names are matched against control names below the container, and a section without such
// a control is skipped.
void PageConfig::Apply(CUIControl* container, const UiIni& file, const std::string& name) {
  UiIni::TNamesDepend sections;
  file.GetAllSections(sections);
  for (const auto& section : sections) {
    CUIControl* key = container->FindSubControl(section.pItem);
    if (!key) continue;
    for (const char* attr : {"text", "toptext", "toasttext", "enginecode"}) {
      // Written even when the file lacks the attribute, so a text from the language applied before
      // does not remain. The corner texts below differ: they keep their value unless the file
      // names one.
      key->SetAttribute(attr, file.GetValue(section.pItem, attr, "default"));
    }
    for (const char* attr : {"ltoptext", "lbottomtext", "rtoptext", "rbottomtext"}) {
      if (const char* v = file.GetValue(section.pItem, attr, nullptr)) key->SetAttribute(attr, v);
    }
  }
  if (!sections.empty()) container->SetUserData(name.c_str());
}

// ---- CImeData

void CImeData::Init(const std::string& path) {
  m_strPath = path;
  pugi::xml_parse_result parsed = m_doc.load_file(path.c_str());
  if (!parsed) {
    VEXA_TRACE("load xml file error userdata: [%s] ", path.c_str());
    return;
  }
  pugi::xml_node root = m_doc.first_child();
  if (!root) return;
  if (std::string(root.name()) == "settings") {
    if (pugi::xml_node mode = root.child("inputmode")) {
      // atoi turns text that is not a number into 0.
      m_nInputMode = std::atoi(mode.text().get());
    }
    if (pugi::xml_node skin = root.child("usedskin")) m_strSkinName = skin.text().get();
  }
  m_snapshot = m_nInputMode;
}

void CImeData::Save() {
  // Nothing is written while the mode equals the one Init loaded.
  if (m_snapshot && *m_snapshot == m_nInputMode) return;
  pugi::xml_document doc;
  // Reads the file afresh instead of using m_doc, so other settings changed on disk since Init
  // survive and the input mode alone is replaced.
  if (doc.load_file(m_strPath.c_str())) {
    doc.child("settings").child("inputmode").text().set(m_nInputMode);
  } else {
    // Writes the still empty document first, and gives up here if the file cannot be created.
    if (!SaveDocument(doc, m_strPath)) {
      VEXA_TRACE("ime data new file save error ");
      return;
    }
    doc.append_child("settings").append_child("inputmode").text().set(m_nInputMode);
  }
  if (!SaveDocument(doc, m_strPath)) VEXA_TRACE("ime data overide file save error ");
}

// ---- Path helpers

bool isFolderExists(const std::string& path) {
  if (IsAssetStore(path)) return false;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), &::closedir);
  return dir != nullptr;
}

bool isRegularFileExists(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts as one.
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isAbsolutePath(const std::string& path) { return !path.empty() && path.front() == '/'; }

std::string getDirectoryPath(const std::string& path) {
  const size_t at = path.find_last_of("/\\");
  // The separator is kept, so a file name can be appended directly: "/a/b.ini" gives "/a/", and
  // "b.ini" gives an empty string.
  return at == std::string::npos ? "" : path.substr(0, at + 1);
}
