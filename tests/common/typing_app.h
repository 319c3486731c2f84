// A staged application folder to type in: the shipped input method "vexa" of
// Fcitx 5 with its engine configuration, the build tree's pinyin lexicon,
// keyflow.ini and default skin, and an isp.ini that also serves as the UI INI.
// Needs VEXA_APP_DIR, VEXA_SOURCE_DIR and VEXA_BINARY_DIR (set by
// vexa_add_test) and the targets of `vexa_typing_app_dependencies`.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "file_text.h"

namespace vexa::test_files {

inline std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Lines of the UI INI that set the windows up headless: the folder of the
// build's libraries, a control plug-in and the default skin of the build tree.
inline std::string typing_ui_sections() {
  const std::string build = env_or_empty("VEXA_BINARY_DIR");
  return "[plugin]\nfolder=" + build + "/lib\nfile=" + build +
         "/lib/libvexa-ui-ime-stubplugin.so\n[image_search_priority]\norder=png\n"
         "[skin.Default]\nskinname=default\nskinfolder=" +
         build + "/data/skins/\n";
}

// Stages the input method (under `im_name`) and returns the path of its isp.ini. `isp_head`
// comes first in isp.ini ([runtime], [client], ...); `settings` replace the
// values of those keys in [KEYFLOW_SETTING] of the staged keyflow.ini.
inline std::string stage_typing_app(const std::string& isp_head,
                                    const std::map<std::string, std::string>& settings = {},
                                    const std::string& im_name = "vexa") {
  namespace fs = std::filesystem;
  const fs::path app = env_or_empty("VEXA_APP_DIR");
  const fs::path source = env_or_empty("VEXA_SOURCE_DIR");
  const fs::path build = env_or_empty("VEXA_BINARY_DIR");
  const fs::path im = app / "etc/modules/im/fcitx5" / im_name;
  fs::create_directories(im);
  fs::copy(source / "data/etc/modules/im/fcitx5/vexa", im,
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  std::istringstream shipped(read_file((build / "data/keyflow.ini").string()));
  std::string keyflow;
  for (std::string line; std::getline(shipped, line);) {
    for (const auto& [key, value] : settings) {
      if (line.rfind(key + " =", 0) == 0) line = key + " = " + value;
    }
    keyflow += line + "\n";
  }
  write_file((im / "keyflow.ini").string(), keyflow);
  const fs::path dict = app / "share/dict/pinyin/pinyin_simp.lex";
  fs::create_directories(dict.parent_path());
  if (!fs::exists(dict)) fs::create_symlink(build / "share/dict/pinyin/pinyin_simp.lex", dict);
  const std::string isp = (im / "isp.ini").string();
  write_file(isp, isp_head + "\n" + typing_ui_sections());
  return isp;
}

}  // namespace vexa::test_files
