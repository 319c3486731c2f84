// create_module_map on module.d folders under a private application folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "vexa/engine/base_engine.h"

namespace is::engine {
namespace {

namespace fs = std::filesystem;

// Checks how create_module_map turns a folder of declarations into a map keyed by language and
// mode. Each test writes .conf files beside an engine INI, loads them through the fixture and
// looks at both the return code and the map. The code is 0 when everything was accepted, -3 when
// some declaration was refused but the others were kept, -1 for an unusable INI and -2 for an
// unusable folder. This text is the valid declaration that the failure tests use as the one that
// must survive.
constexpr char kGood[] = R"([module.d]
name = good
library = #DLOPEN_CALLER_PATH#/engines/libvexa-engine-good.so
modal = kb_en_26key:English@en_us:English
)";

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class ModuleMap : public ::testing::Test {
 protected:
  // Wipes etc under VEXA_APP_DIR, so that variable must name a folder whose etc may be deleted. A
  // fatal assertion here keeps the test body from running.
  void SetUp() override {
    const char* app = std::getenv("VEXA_APP_DIR");
    ASSERT_NE(app, nullptr);
    app_ = fs::path(app);
    fs::remove_all(app_ / "etc");
    ini_ = app_ / "etc/modules/im/fcitx5/vexa/ise.ini";
    write(ini_, "[runtime]\ntype = inner\n");
    folder_ = ini_.parent_path() / "module.d";
    fs::create_directories(folder_);
  }

  // An empty path stands for the fixture's own INI, so only tests of a bad INI need to pass one.
  int load(t_map_mode_information& map, const fs::path& ini = {}) {
    return CBaseEngine::create_module_map((ini.empty() ? ini_ : ini).string(), "module.d",
                                          "module.d", map);
  }

  fs::path app_, ini_, folder_;
};

TEST_F(ModuleMap, GathersEveryDeclarationInNameOrder) {
  write(folder_ / "10-pinyin.conf", R"(; the pinyin engine
[module.d]
name = pinyin
library = #DLOPEN_CALLER_PATH#/engines/libvexa-engine-pinyin.so
ini = pinyin/engine.ini
unload = TRUE
modal = kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文#page=26keyZhong
modal = kb_zh_cn_pc_pinyin_9key:九键@zh_cn:简体中文
)");
  // Section and key names are in mixed case and one key is unknown; neither may cause a refusal.
  // Its pinyin modal repeats a pair from 10-pinyin.conf, which sets up the replacement checked
  // below.
  write(folder_ / "20-fake.conf",
        "[Module.D]\nNAME = fake\nlibrary = libvexa-engine-fake.so\n"
        "module_mode = shared\nunknown_key = kept for later versions\n"
        "modal = kb_en_26key:English@en_us:English\n"
        "modal = kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文\n");
  // Absolute paths are accepted here because both lie inside the application folder.
  write(folder_ / "30-abs.conf", "[module.d]\nname = abs\nlibrary = " +
                                     (app_ / "lib/x86_64-linux-gnu/engines/libabs.so").string() +
                                     "\nini = " + (app_ / "etc/abs.ini").string() +
                                     "\nmodal = kb_abs:A@xx_xx:X\n");
  write(folder_ / ".hidden.conf", kGood);
  // The content is valid, so only the file name keeps it out. Were it read, it would sort last and
  // take over the en_us pair, and the module_file check below would fail.
  write(folder_ / "readme.txt", kGood);

  t_map_mode_information map;
  // An entry left from before must be gone after loading. The three files hold five modal lines,
  // two of them for the same pair, hence four entries.
  map[{"stale", "entry"}] = {};
  ASSERT_EQ(load(map), 0);
  ASSERT_EQ(map.size(), 4u);

  const auto& nine = map.at({"zh_cn", "kb_zh_cn_pc_pinyin_9key"});
  EXPECT_EQ(nine.module_name, "pinyin");
  EXPECT_EQ(nine.module_file, "#DLOPEN_CALLER_PATH#/engines/libvexa-engine-pinyin.so");
  // A relative ini is resolved against the folder of the engine INI, after symbolic links in that
  // path are resolved. The library text, by contrast, stays as written, token included.
  EXPECT_EQ(nine.module_ini, (fs::canonical(ini_).parent_path() / "pinyin/engine.ini").string());
  // Without a module_mode line the mode's own name is used; 20-fake.conf shows the explicit form.
  EXPECT_EQ(nine.module_mode, "kb_zh_cn_pc_pinyin_9key");
  EXPECT_TRUE(nine.unload);
  EXPECT_EQ(nine.modal.mode_comment, "九键");
  EXPECT_EQ(nine.modal.language_comment, "简体中文");

  const auto& replaced = map.at({"zh_cn", "kb_zh_cn_pc_pinyin_26key"});
  EXPECT_EQ(replaced.module_name, "fake") << "a later file replaces an earlier pair";
  EXPECT_EQ(replaced.module_mode, "shared");
  const auto& english = map.at({"en_us", "kb_en_26key"});
  EXPECT_EQ(english.module_file, "libvexa-engine-fake.so");
  EXPECT_EQ(english.module_ini, "");
  EXPECT_FALSE(english.unload);
  EXPECT_EQ(map.at({"xx_xx", "kb_abs"}).module_ini, (app_ / "etc/abs.ini").string());
}

TEST_F(ModuleMap, RefusesUnsafeOrBrokenDeclarationsAndKeepsTheRest) {
  const std::string head = "[module.d]\nname = bad\n";
  const std::string modal = "modal = kb_bad:B@xx_xx:X\n";
  const std::string lib = "library = libbad.so\n";
  // Each text is meant to be refused for the reason in its label. For instance,
  // lib/../../libbad.so starts with the application folder as text but ends up in its parent, so
  // comparing prefixes alone would let it through. The oversized text is a complete declaration
  // followed by 70000 semicolons, so its length is what counts. The one named "good" clashes with
  // 10-good.conf, which is read first.
  const std::pair<const char*, std::string> cases[] = {
      {"library climbs out", head + "library = ../libbad.so\n" + modal},
      {"library outside the application folder", head + "library = /usr/lib/libbad.so\n" + modal},
      {"library climbs out behind the token",
       head + "library = #DLOPEN_CALLER_PATH#/../libbad.so\n" + modal},
      {"library token without a path", head + "library = #DLOPEN_CALLER_PATH#\n" + modal},
      {"relative library folder", head + "library = engines/libbad.so\n" + modal},
      {"library climbs out of the application folder",
       head + "library = " + (app_ / "lib/../../libbad.so").string() + "\n" + modal},
      {"library given twice", head + lib + lib + modal},
      {"no library", head + modal},
      {"no name", "[module.d]\n" + lib + modal},
      {"unsafe name", "[module.d]\nname = a/b\n" + lib + modal},
      {"no modal", head + lib},
      {"modal without language", head + lib + "modal = kb_bad:B\n"},
      {"reserved mode", head + lib + "modal = invalid:B@xx_xx:X\n"},
      {"modal twice", head + lib + modal + modal},
      {"unload not a boolean", head + lib + "unload = maybe\n" + modal},
      {"module ini climbs out", head + lib + "ini = ../../../../../etc/passwd\n" + modal},
      {"module ini outside", head + lib + "ini = /etc/passwd\n" + modal},
      {"other section only", "[engine]\nname = bad\n" + lib + modal},
      {"name of another module",
       "[module.d]\nname = good\nlibrary = libother.so\nmodal = kb_bad:B@xx_xx:X\n"},
      {"too large", head + lib + modal + std::string(70000, ';')},
  };
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    // Starts each case with an empty folder; write() creates it again. The good file sorts before
    // the bad one, so its entry must outlast a later refusal.
    fs::remove_all(folder_);
    write(folder_ / "10-good.conf", kGood);
    write(folder_ / "50-bad.conf", text);
    t_map_mode_information map;
    EXPECT_EQ(load(map), -3);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.begin()->second.module_name, "good");
  }
}

TEST_F(ModuleMap, RefusesADeclarationLinkedFromOutsideTheApplicationFolder) {
  const fs::path outside = fs::path(std::getenv("VEXA_TEST_SCRATCH")) / "outside.conf";
  write(outside, "[module.d]\nname = bad\nlibrary = libbad.so\nmodal = kb_bad:B@xx_xx:X\n");
  write(folder_ / "10-good.conf", kGood);
  // The link itself sits in module.d and its text is well formed, so the refusal has to come from
  // where the target lies. Creating a link fails if the name exists, which SetUp's wipe prevents.
  fs::create_symlink(outside, folder_ / "50-link.conf");
  t_map_mode_information map;
  EXPECT_EQ(load(map), -3);
  EXPECT_EQ(map.size(), 1u);
}

TEST_F(ModuleMap, RefusesUnusableFolders) {
  const fs::path scratch = std::getenv("VEXA_TEST_SCRATCH");
  const fs::path stray = scratch / "stray/ise.ini";
  write(stray, "");
  // A valid declaration lies next to the stray INI, so an empty map shows that the INI's place
  // alone stopped the load.
  write(stray.parent_path() / "module.d/10-good.conf", kGood);
  write(folder_ / "10-good.conf", kGood);
  t_map_mode_information map;
  EXPECT_EQ(load(map, stray), -1) << "an engine INI outside the application folder";
  EXPECT_TRUE(map.empty());
  EXPECT_EQ(load(map, app_ / "etc/missing.ini"), -1);
  // This path leads back to the very folder that holds the good file, and is still refused: the
  // folder must be given without climbing.
  EXPECT_EQ(CBaseEngine::create_module_map(ini_.string(), "../vexa/module.d", "module.d", map), -2);
  fs::remove_all(folder_);
  EXPECT_EQ(load(map), -2);
  EXPECT_TRUE(map.empty());
}

}  // namespace
}  // namespace is::engine
