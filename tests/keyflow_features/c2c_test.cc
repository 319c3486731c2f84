/*
 * Checks Chinese script conversion from its parts up to the whole: telling a text's region,
 * parsing configuration values, finding a chain of configurations between two regions, and
 * converting through a pool of OpenCC converters. The chain search works on registered names
 * alone, while the tests that really convert need the OpenCC data under /usr/share/opencc. Where
 * configurations are loaded from other places or fail, the temporary copies in /tmp are counted
 * before and after, so that none stays behind.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <opencc/Converter.hpp>

#include "c2c/detector.h"
#include "c2c/opencc_pool.h"
#include "test_util.h"
#include "vexa/keyflow/features/convert.h"

namespace vexa::keyflow {
namespace {

using C = ChineseConvert;

// The characters of a text are weighed together: 臺 alone is taiwan, 冇臺 is hongkong, and 冇后后 is
// simplified in spite of its 冇. Text whose characters are the same in all regions, such as 你好,
// gives no result.
TEST(DetectorTest, Cases) {
  struct Case {
    const char* text;
    const char* region;  // nullptr: no result
  } cases[] = {
      {"后後", "traditional"},
      {"臺", "taiwan"},
      {"冇臺", "hongkong"},
      {"冇后后", "simplified"},
      {"我们的软件里", "simplified"},
      {"這個軟體預設值很好", "taiwan"},
      {"發覆為", "traditional"},
      {"你好", nullptr},
      {"café", nullptr},
      {"abc123", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    // A start value that is no region shows that a failed detection leaves the output alone.
    std::string region = "unchanged";
    bool found = Detector().Detect(c.text, region);
    EXPECT_EQ(found, c.region != nullptr) << c.text;
    EXPECT_EQ(region, c.region ? c.region : "unchanged") << c.text;
  }
}

// The form is file@source:target|weight, and the display text is all that follows the @. The bar
// is required, but the weight may be empty. It is read as a leading integer: x7 gives 0, -3z gives
// -3, and a number too large stops at 2147483647.
TEST(ConfiguresValueTest, Grammar) {
  struct Case {
    const char* value;
    bool ok;
    const char* file = "";
    const char* src = "";
    const char* dst = "";
    const char* display = "";
    int weight = 0;
  } cases[] = {
      {"s2t.json@simplified:traditional|10", true, "s2t.json", "simplified", "traditional",
       "simplified:traditional|10", 10},
      {"a.json@A:b|", true, "a.json", "A", "b", "A:b|", 0},
      {"a.json@a:b|x7", true, "a.json", "a", "b", "a:b|x7", 0},
      {"a.json@a:b|-3z", true, "a.json", "a", "b", "a:b|-3z", -3},
      {"a.json@a:b|99999999999", true, "a.json", "a", "b", "a:b|99999999999", 2147483647},
      {"a.json@a:b", false},
      {"a.json@ab|1", false},
      {"@a:b|1", false},
      {"a.json@|1", false},
      {"a.json@:b|1", false},
      {"a.json@a:|1", false},
      {"a.json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    std::string file, src, dst, display;
    // No row expects -99, so a parser that forgot to set the weight could not pass for one that
    // set it to 0.
    int weight = -99;
    ASSERT_EQ(ParseConfiguresValue(c.value, file, src, dst, display, weight), c.ok) << c.value;
    // Outputs of a rejected value are not part of the contract checked here.
    if (!c.ok) continue;
    EXPECT_EQ(file, c.file);
    EXPECT_EQ(src, c.src);
    EXPECT_EQ(dst, c.dst);
    EXPECT_EQ(display, c.display);
    EXPECT_EQ(weight, c.weight) << c.value;
  }
}

// Builds the graph by hand: regions are the nodes and each registered configuration is one
// directed edge. A test has to set search paths before its first Register, or the registration is
// refused.
class ConvertGraphTest : public ::testing::Test {
 protected:
  // Returns the new configuration's id. The display text is given without a weight, and the
  // descriptor becomes the file, an @ and this text.
  int Register(const char* file, const char* src, const char* dst, int weight) {
    int id = -1;
    EXPECT_EQ(convert_.RegisterConfig(file, src, dst, std::string(src) + ":" + dst, weight, id), 0);
    return id;
  }
  // Region names are matched without regard to case: a region registered as A is found as a.
  int Region(const char* name) {
    int region = -1;
    EXPECT_EQ(convert_.RegionFromString(name, region), 0) << name;
    return region;
  }
  // Drops the code of FindChain; a test that expects no chain has to call FindChain itself.
  std::vector<int> Chain(const char* from, const char* to) {
    std::vector<int> chain;
    convert_.FindChain(Region(from), Region(to), chain);
    return chain;
  }
  ChineseConvert convert_;
};

TEST_F(ConvertGraphTest, ShortestChainWinsThenWeightThenFirstRegistered) {
  ASSERT_EQ(convert_.SetSearchPaths({"/usr/share/opencc"}), 0);
  int ab = Register("ab", "A", "B", 5);
  int bc = Register("bc", "B", "C", 5);
  int ac = Register("ac", "A", "C", 0);
  // One step of weight 0 beats A-B-C with weight 10, so length is compared before weight.
  EXPECT_EQ(Chain("a", "c"), std::vector<int>{ac});
  int cd1 = Register("cd1", "C", "D", 1);
  int bd = Register("bd", "B", "D", 3);
  int ad = Register("ad", "A", "E", 0);
  (void)ad;
  // A->D: A-C-D (0+1) and A-B-D (5+3): the heavier one.
  EXPECT_EQ(Chain("a", "d"), (std::vector<int>{ab, bd}));
  // Equal weight: the chain whose first configuration came first.
  int ex = Register("ex", "E", "X", 8);
  // A-E-X and A-C-X both have two steps and weight 8. Although ex was registered before cx, ac
  // came before the A to E configuration, and the first step decides.
  int cx = Register("cx", "C", "X", 8);
  EXPECT_EQ(Chain("a", "x"), (std::vector<int>{ac, cx}));
  (void)ex;
  (void)bc;
  (void)cd1;
  std::vector<int> chain;
  // Edges go one way only: A reaches D, but no configuration starts at D.
  EXPECT_EQ(convert_.FindChain(Region("d"), Region("a"), chain), C::kNoChain);
}

// Goes through the result codes in the order of an object's life: before search paths are set,
// after registration, and after the paths are unset. Along the way it checks what each failure
// does to the output.
TEST_F(ConvertGraphTest, CodesAndLookups) {
  int region = 0, id = 0;
  std::string text = "keep", out = "keep";
  EXPECT_EQ(convert_.RegionFromString("a", region), C::kNotInitialized);
  EXPECT_EQ(convert_.RegionToString(1, text), C::kNotInitialized);
  EXPECT_EQ(convert_.IdFromDescriptor("x", id), C::kNotInitialized);
  EXPECT_EQ(convert_.DescriptorFromId(1, text), C::kNotInitialized);
  EXPECT_EQ(convert_.Detect("后", region), C::kNotInitialized);
  EXPECT_EQ(convert_.Convert(1, "后", out), C::kNotInitialized);
  EXPECT_EQ(convert_.Convert(1, 2, "后", out), C::kNotInitialized);
  EXPECT_EQ(convert_.RegisterConfig("a", "x", "y", "x:y|", 0, id), C::kNotInitialized);
  EXPECT_EQ(id, -1);
  // An empty list is refused and does not count as set, so the next line can still set the paths.
  EXPECT_EQ(convert_.SetSearchPaths({}), C::kEmptyArgument);
  ASSERT_EQ(convert_.SetSearchPaths({"/usr/share/opencc"}), 0);
  EXPECT_EQ(convert_.RegisterConfig("", "x", "y", "x:y|", 0, id), C::kEmptyArgument);

  int first = Register("s2t.json", "Simplified", "traditional", 1);
  // The two spellings share one region, number 1, but each registration keeps its own descriptor,
  // and looking up the upper-case one gives the second id.
  int second = Register("s2t.json", "SIMPLIFIED", "traditional", 1);
  EXPECT_EQ(Region("simplified"), 1);
  EXPECT_EQ(convert_.RegionToString(2, text), 0);
  EXPECT_EQ(text, "traditional");
  // Region numbers start at 1 and only two exist here. A failed lookup clears the text, just as
  // failed id and region lookups set the number to -1.
  EXPECT_EQ(convert_.RegionToString(3, text), C::kUnknownRegion);
  EXPECT_EQ(text, "");
  EXPECT_EQ(convert_.RegionFromString("hongkong", region), C::kUnknownRegion);
  std::string descriptor;
  ASSERT_EQ(convert_.DescriptorFromId(first, descriptor), 0);
  EXPECT_EQ(descriptor, "s2t.json@Simplified:traditional");
  EXPECT_EQ(convert_.IdFromDescriptor("s2t.json@SIMPLIFIED:traditional", id), 0);
  EXPECT_EQ(id, second);
  EXPECT_EQ(convert_.IdFromDescriptor("nope", id), C::kUnknownConfig);
  EXPECT_EQ(id, -1);
  // Search paths cannot change once a configuration is registered; UnsetSearchPaths has to come
  // first, and it also ends all lookups.
  EXPECT_EQ(convert_.SetSearchPaths({"/elsewhere"}), C::kAlreadyRegistered);

  EXPECT_EQ(convert_.Convert(1, 2, "", out), C::kEmptyInput);
  EXPECT_EQ(convert_.Convert(1, 0, "后", out), C::kBadTarget);
  // A source of -1 asks for detection, so the first bad source is -2. A target has no such special
  // value, and 0 is refused.
  EXPECT_EQ(convert_.Convert(-2, 1, "后", out), C::kBadSource);
  // Region 7 does not exist, but equal source and target return the text before any lookup.
  EXPECT_EQ(convert_.Convert(7, 7, "后", out), 0);  // same region: no OpenCC call
  EXPECT_EQ(out, "后");
  out = "keep";
  EXPECT_EQ(convert_.Convert(7, 1, "后", out), C::kNoChain);
  EXPECT_EQ(convert_.Convert(-1, 2, "abc", out), C::kNotDetected);
  EXPECT_EQ(convert_.Detect("abc", region), C::kNotDetected);
  EXPECT_EQ(region, -1);
  // The text is recognized as hongkong, but no configuration has registered that region, so there
  // is no number to return.
  EXPECT_EQ(convert_.Detect("冇", region), C::kUnknownRegion);
  // This overload takes a configuration id instead of two regions.
  EXPECT_EQ(convert_.Convert(99, "后", out), C::kUnknownConfig);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(convert_.UnsetSearchPaths(), 0);
  EXPECT_EQ(convert_.RegionFromString("simplified", region), C::kNotInitialized);
}

// Counts the temporary configurations by their name prefix. Leftovers of other runs are counted
// too, so only the difference between two calls means anything.
int CountTempConfigs() {
  int count = 0;
  DIR* dir = opendir("/tmp");
  if (!dir) return 0;
  while (struct dirent* e = readdir(dir)) {
    if (std::string(e->d_name).rfind("c2c_opencc_cfg", 0) == 0) ++count;
  }
  closedir(dir);
  return count;
}

// Uses the shipped INI file with the installed OpenCC data, so the region names below must be
// among those the file registers.
class ShippedConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(convert_.Reload(testing::SourcePath("data/etc/keyflow.chinese_convert.ini")), 0);
  }
  std::string Convert(const char* from, const char* to, const std::string& text) {
    int src = -1, dst = -1;
    // For "detect" src stays at -1, the source value that makes Convert detect the region itself.
    if (std::string(from) != "detect") {
      EXPECT_EQ(convert_.RegionFromString(from, src), 0);
    }
    EXPECT_EQ(convert_.RegionFromString(to, dst), 0);
    std::string out;
    EXPECT_EQ(convert_.Convert(src, dst, text, out), 0) << from << "->" << to;
    return out;
  }
  ChineseConvert convert_;
};

TEST_F(ShippedConfigTest, RealOpenccConversions) {
  EXPECT_EQ(Convert("simplified", "traditional", "后发"), "後發");
  EXPECT_EQ(Convert("traditional", "simplified", "後發"), "后发");
  // Characters are converted, words are not: 软件 becomes 軟件 and not the Taiwan word 軟體, and in the
  // next line 軟體 comes back as 软体.
  EXPECT_EQ(Convert("simplified", "taiwan", "软件"), "軟件");
  EXPECT_EQ(Convert("detect", "simplified", "這個軟體預設"), "这个软体预设");
  int region = 0;
  EXPECT_EQ(convert_.Detect("後發", region), 0);
  std::string name;
  convert_.RegionToString(region, name);
  EXPECT_EQ(name, "traditional");
}

// A missing file, a file without the section and a section without search paths all fail the
// reload, while bad single values inside a good section do not.
TEST(ConvertReloadTest, BrokenFilesAndValues) {
  std::string dir = testing::ScratchDir("reload");
  ChineseConvert convert;
  EXPECT_EQ(convert.Reload(dir + "/missing.ini"), C::kEmptyArgument);
  testing::WriteFile(dir + "/none.ini", "[OTHER]\na=b\n");
  EXPECT_EQ(convert.Reload(dir + "/none.ini"), C::kNotInitialized);
  testing::WriteFile(dir + "/nopaths.ini", "[CHINESE_CONVERT]\nconfigures=s2t.json@a:b|1\n");
  EXPECT_EQ(convert.Reload(dir + "/nopaths.ini"), C::kNotInitialized);
  // Malformed values are skipped; a configuration that cannot load stays registered.
  testing::WriteFile(dir + "/mixed.ini",
                     "[CHINESE_CONVERT]\nsearch_paths=\nsearch_paths=/usr/share/opencc\n"
                     "configures=bad\nconfigures=missing.json@x:y|1\n"
                     "configures=s2t.json@simplified:traditional|\n");
  int before = CountTempConfigs();
  ASSERT_EQ(convert.Reload(dir + "/mixed.ini"), 0);
  int region = 0;
  EXPECT_EQ(convert.RegionFromString("x", region), 0);
  std::string out = "keep";
  // The malformed value took no id, so missing.json is 1 and s2t.json is 2. The missing file is
  // noticed only here, at the first conversion, and leaves the output alone.
  EXPECT_EQ(convert.Convert(1, "后", out), C::kConversionFailed);
  EXPECT_EQ(out, "keep");
  EXPECT_EQ(convert.Convert(2, "后", out), 0);
  EXPECT_EQ(out, "後");
  EXPECT_EQ(CountTempConfigs(), before);
}

// A path is absolute if it starts with a slash or has a prefix before :/ or :\, so res:/x counts
// as absolute. In :/x.json nothing stands before the colon, which makes it relative, and an empty
// path is not relative.
TEST(OpenccPoolTest, PathRules) {
  struct Case {
    const char* path;
    bool relative;
  } cases[] = {{"s2t.json", true},   {"a/b.json", true},   {":/x.json", true},
               {"/abs.json", false}, {"c:/x.json", false}, {"c:\\x.json", false},
               {"", false},          {"a:\\b", false},     {"res:/x", false}};
  for (const auto& c : cases) EXPECT_EQ(OpenccPool::IsRelative(c.path), c.relative) << c.path;
  OpenccPool pool;
  pool.SetSearchPaths({"/p", "/q/", "/r\\", ""});
  // Candidates follow the order of the search paths, with the bare name last. A slash is added
  // only where the folder does not already end in a slash or a backslash.
  EXPECT_EQ(pool.CandidatePaths("s2t.json"),
            (std::vector<std::string>{"/p/s2t.json", "/q/s2t.json", "/r\\s2t.json", "s2t.json"}));
  EXPECT_EQ(pool.CandidatePaths("/abs.json"), std::vector<std::string>{"/abs.json"});
  EXPECT_EQ(pool.NormalizeConfigPath("a\\b\\c.json"), "a/b/c.json");
}

TEST(OpenccPoolTest, CacheFailureMemoryAndFallback) {
  OpenccPool pool;
  // Without search paths the pool cannot start, and requests return null.
  EXPECT_FALSE(pool.Initialize());
  EXPECT_EQ(pool.GetConverter("s2t.json"), nullptr);
  std::string dir = testing::ScratchDir("pool");
  pool.SetSearchPaths({dir, "/usr/share/opencc"});
  const opencc::Converter* a = pool.GetConverter("/usr/share/opencc/s2t.json");
  ASSERT_NE(a, nullptr);
  // Backslashes are turned into slashes before the cache is asked, so both spellings give the same
  // converter object.
  EXPECT_EQ(pool.GetConverter("\\usr\\share\\opencc\\s2t.json"), a);
  EXPECT_EQ(pool.GetConverter(""), nullptr);

  // A copy of s2t.json away from its dictionaries loads through the rewrite,
  // which touches only "file" values and leaves no temporary file behind.
  std::string config = testing::ReadFile("/usr/share/opencc/s2t.json");
  size_t name = config.find("\"Simplified Chinese");
  // Puts a dictionary's file name into the configuration's title. A plain text replacement would
  // change it there too; the check on the rewritten text below shows that it stays.
  config.replace(name, 1, "\"STPhrases.ocd2 ");
  testing::WriteFile(dir + "/moved.json", config);
  int before = CountTempConfigs();
  const opencc::Converter* moved = pool.GetConverter("moved.json");
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->Convert("后发"), "後發");
  EXPECT_EQ(CountTempConfigs(), before);

  std::string rewritten;
  ASSERT_EQ(
      RewriteDictionaryFiles(config, dir, {{"STPhrases.ocd2", "/d/STPhrases.ocd2"}}, rewritten), 2);
  EXPECT_NE(rewritten.find("\"STPhrases.ocd2 Simplified"), std::string::npos);
  // Text that is not JSON gives -1, which keeps it apart from 0 replacements.
  EXPECT_EQ(RewriteDictionaryFiles("{not json", dir, {}, rewritten), -1);
  // A dictionary found beside the original stays found from the temporary copy.
  testing::WriteFile(dir + "/local.ocd2", "x");
  // Only replacements from the map are counted. gone.ocd2 is one; local.ocd2 is merely given its
  // full path, so the result is 1 although two values change.
  ASSERT_EQ(RewriteDictionaryFiles(R"({"a": {"file": "local.ocd2"}, "b": [{"file": "gone.ocd2"}]})",
                                   dir, {{"gone.ocd2", "/d/gone.ocd2"}}, rewritten),
            1);
  EXPECT_NE(rewritten.find("\"" + dir + "/local.ocd2\""), std::string::npos) << rewritten;
  EXPECT_NE(rewritten.find("\"/d/gone.ocd2\""), std::string::npos) << rewritten;

  // A failing configuration is tried once per reset, not once per request.
  testing::WriteFile(dir + "/broken.json", "{\"name\": \"x\"}");
  EXPECT_EQ(pool.GetConverter("broken.json"), nullptr);
  // The file is replaced by a working one, so the null that follows can only come from the
  // remembered failure.
  testing::WriteFile(dir + "/broken.json", testing::ReadFile("/usr/share/opencc/t2s.json"));
  EXPECT_EQ(pool.GetConverter("broken.json"), nullptr);
  EXPECT_EQ(CountTempConfigs(), before);
  // Setting the paths is the reset, even when they are the same as before.
  pool.SetSearchPaths({dir, "/usr/share/opencc"});
  EXPECT_NE(pool.GetConverter("broken.json"), nullptr);
}

TEST(ConverterTest, EmptyInputAndMissingConfig) {
  OpenccPool pool;
  pool.SetSearchPaths({"/usr/share/opencc"});
  std::string out = "keep";
  // Empty input succeeds with an empty output before the configuration is looked for, so the
  // missing file goes unnoticed. With real text the same name fails and the output is kept.
  EXPECT_TRUE(Converter().ConvertUsingConfig("missing.json", "", out, pool));
  EXPECT_EQ(out, "");
  out = "keep";
  EXPECT_FALSE(Converter().ConvertUsingConfig("missing.json", "后", out, pool));
  EXPECT_EQ(out, "keep");
  EXPECT_FALSE(Converter().ConvertUsingConfig("", "后", out, pool));
  EXPECT_TRUE(Converter().ConvertUsingConfig("s2t.json", "后发", out, pool));
  EXPECT_EQ(out, "後發");
}

}  // namespace
}  // namespace vexa::keyflow
