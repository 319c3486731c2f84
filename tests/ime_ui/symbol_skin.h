// A copy of the default skin whose symbol data is the symbol tests' own:
// "star0" to "star16", "Star upper", "stamp", "moon" and entries the picker
// skips.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

#include "ime_test_util.h"

namespace vexa::ime_ui::test {

// Copies the skin under <scratch>/<folder> and writes a UI INI naming it;
// returns the INI's path.
inline std::string MakeSymbolSkin(const std::string& folder) {
  namespace fs = std::filesystem;
  const std::string parent = ScratchDir() + "/" + folder;
  fs::remove_all(parent);
  fs::create_directories(parent);
  fs::copy(SkinParent() + "/default", parent + "/default", fs::copy_options::recursive);
  std::ofstream json(parent + "/default/symbol/symbol.json", std::ios::trunc);
  json << "[";
  for (int i = 0; i < 17; ++i) {
    json << "{\"name\":\"star" << i << "\",\"symbol\":\"*" << i << "\"},";
  }
  json << R"({"name":"Star upper","symbol":"S"}, 5, {"name":"starbad","symbol":[1]},
             {"name":"stamp","symbol":"✉"}, {"name":"moon","symbol":"☾"}])";
  json.close();
  const std::string ini = ScratchDir() + "/" + folder + ".ini";
  std::ofstream(ini) << "[plugin]\nfile=" << Env("VEXA_STUB_PLUGIN", "") << "\n"
                     << "[skin.Default]\nskinname=default\nskinfolder=" << parent << "/\n";
  return ini;
}

}  // namespace vexa::ime_ui::test
