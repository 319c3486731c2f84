/*
 * Checks how double-pinyin scheme text becomes a ShuangPinMap and how String turns the map back
 * into text. The text lists names with their keys, as in "zh=V", while the map is looked up by
 * key, so several names can meet on one key. The type passed by the caller, not the one in the
 * text, selects between two layouts with different section names. Text and files go through the
 * same rules, and an unknown type or a missing file gives an empty map.
 */
#include "vexa/keyflow/features/shuangpin_map.h"

#include <gtest/gtest.h>

#include "test_util.h"

namespace vexa::keyflow {
namespace {

using testing::ScratchDir;
using testing::WriteFile;

TEST(ShuangPinMapTest, BuiltinSchemeCounts) {
  ShuangPinMap map = LoadShuangPinMapByString("default", kBuiltinShuangPinScheme);
  EXPECT_EQ(map.type, "default");
  EXPECT_EQ(map.title, "国标双拼");
  EXPECT_FALSE(map.removable);
  EXPECT_EQ(map.ShengMu, (std::map<char, std::string>{{'I', "ch"}, {'U', "sh"}, {'V', "zh"}}));
  EXPECT_EQ(map.YunMu.size(), 22u);
  using List = std::vector<std::string>;
  // One key can stand for several finals, so YunMu holds a list for each key, while ShengMu holds
  // a single initial.
  EXPECT_EQ(map.YunMu['Q'], (List{"ia", "ua"}));
  EXPECT_EQ(map.YunMu['L'], (List{"er", "in"}));
  EXPECT_EQ(map.YunMu['V'], (List{"ui", "v"}));
  EXPECT_EQ(map.YunMu['X'], (List{"ue", "ve"}));
  EXPECT_EQ(map.YunMu['S'], (List{"iong", "ong"}));
  EXPECT_EQ(map.OShengMuYunMu.size(), 12u);
  // Syllables without an initial are typed with two keys, so this map has strings as its keys:
  // "AB" gives "ei".
  EXPECT_EQ(map.OShengMuYunMu["AB"], "ei");
}

TEST(ShuangPinMapTest, StringWritesKeyOrderAndReadsBackEqual) {
  ShuangPinMap map = LoadShuangPinMapByString("default", kBuiltinShuangPinScheme);
  std::string text = map.String();
  // rfind with position 0 can only match at the start, so a result of 0 means that the text begins
  // with this block.
  EXPECT_EQ(text.rfind("[Metadata]\ntitle=国标双拼\ntype=default\nremovable=false\n"
                       "[ShengMu]\nch=I\nsh=U\nzh=V\n[YunMu]\nei=B\nao=C\n",
                       0),
            0u);
  EXPECT_NE(text.find("[OShengMuYunMu]\na=AA\nei=AB\n"), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(LoadShuangPinMapByString("default", text.c_str()), map);
}

TEST(ShuangPinMapTest, ReaderRules) {
  struct Case {
    const char* ini;
    std::map<char, std::string> sheng_mu;
  } cases[] = {
      {"[ShengMu]\nzh=Vx\n", {{'V', "zh"}}},       // first character only
      {"[ShengMu]\nzh=V\nzh=U\n", {{'U', "zh"}}},  // repeated key keeps the last value
      {"[ShengMu]\nzh=V\nch=V\n", {{'V', "zh"}}},  // later name in key order wins
      {"[shengmu]\nSH=U\n", {{'U', "SH"}}},        // names are case-insensitive
      {"[ShengMu]\nzh=\n", {{'\0', "zh"}}},        // empty value is key 0
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LoadShuangPinMapByString("default", c.ini).ShengMu, c.sheng_mu) << c.ini;
  }
}

TEST(ShuangPinMapTest, TypeSelectsReader) {
  // The text claims type=default, but the caller passes "sogou". The result has the caller's type
  // and is read from the Chinese section names.
  const char* sogou_text =
      "[metadata]\ntitle=S\ntype=default\n[声母]\nzh=V\n[韵母]\niang=D\n"
      "[零声母音节的韵母]\nang=OH\n";
  ShuangPinMap sogou = LoadShuangPinMapByString("sogou", sogou_text);
  EXPECT_EQ(sogou.type, "sogou");
  EXPECT_EQ(sogou.ShengMu.at('V'), "zh");
  EXPECT_EQ(sogou.OShengMuYunMu.at("OH"), "ang");

  // The title is still found because [Metadata] and [metadata] differ only in case. The [ShengMu]
  // section has no counterpart in the sogou layout, so the map of initials stays empty.
  ShuangPinMap default_as_sogou = LoadShuangPinMapByString("sogou", kBuiltinShuangPinScheme);
  EXPECT_EQ(default_as_sogou.type, "sogou");
  EXPECT_EQ(default_as_sogou.title, "国标双拼");
  EXPECT_TRUE(default_as_sogou.ShengMu.empty());

  // Type names are compared exactly, so "Default" is as unknown as "other".
  for (const char* type : {"", "Default", "other"}) {
    EXPECT_EQ(LoadShuangPinMapByString(type, kBuiltinShuangPinScheme), ShuangPinMap()) << type;
  }
}

// Loading a scheme of either layout and saving its text back under the same
// type must keep its maps.
TEST(ShuangPinMapTest, StringRoundTripsInBothLayouts) {
  for (const char* type : {"default", "sogou"}) {
    ShuangPinMap map = LoadShuangPinMapByString("default", kBuiltinShuangPinScheme);
    // The type set here also decides which layout String writes, so the text has to be read back
    // with the same type.
    map.type = type;
    // The built-in scheme has removable off. Turning it on makes sure that the flag is really
    // written and read back, not just left at its default.
    map.removable = true;
    ShuangPinMap again = LoadShuangPinMapByString(type, map.String().c_str());
    EXPECT_EQ(again, map) << type;
  }
}

TEST(ShuangPinMapTest, FilesOfBothLayouts) {
  std::string dir = ScratchDir("map_files");
  WriteFile(dir + "/d.ini", kBuiltinShuangPinScheme);
  WriteFile(dir + "/s.ini", "[metadata]\ntitle=S\nremovable=yes\n[声母]\nzh=V\n");
  EXPECT_EQ(LoadShuangPinMapByFilePath("default", (dir + "/d.ini").c_str()),
            LoadShuangPinMapByString("default", kBuiltinShuangPinScheme));
  ShuangPinMap s = LoadShuangPinMapByFilePath("sogou", (dir + "/s.ini").c_str());
  EXPECT_EQ(s.type, "sogou");
  EXPECT_TRUE(s.removable);
  EXPECT_EQ(s.ShengMu.at('V'), "zh");
  EXPECT_EQ(LoadShuangPinMapByFilePath("default", (dir + "/missing.ini").c_str()), ShuangPinMap());
}

}  // namespace
}  // namespace vexa::keyflow
