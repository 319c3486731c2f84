// The shipped engine configuration, installed into a private application
// folder, gives a user Chinese out of the box: the loader finds the
// in-process engine client, which finds the pinyin module and its dictionary.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"

namespace {

namespace fs = std::filesystem;
using is::engine::t_candidate_type;

// Installs the engine configuration and the pinyin dictionary in the folder named by VEXA_APP_DIR,
// then types through the engine that the copied ise.ini leads to. The copies pass no overwrite
// option, so they throw if the files are already there. For each of two im.module values the loop
// acquires an engine, types on the full keyboard and on the nine-key pad, and destroys the engine
// before the next round.
TEST(ShippedConfigTest, TypingPinyinThroughTheShippedConfiguration) {
  const fs::path app = std::getenv("VEXA_APP_DIR");
  fs::copy(fs::path(VEXA_SOURCE_DATA) / "etc", app / "etc", fs::copy_options::recursive);
  fs::create_directories(app / "share/dict/pinyin");
  fs::copy_file(VEXA_PINYIN_DICT,
                app / "share/dict/pinyin" / fs::path(VEXA_PINYIN_DICT).filename());

  for (const char* im : {"fcitx5", "fcitx4"}) {
    std::string uid = std::string("alice#im.module=") + im + "|im.name=vexa";
    std::string ini = (app / "etc/modules/im" / im / "vexa/ise.ini").string();
    // Goes in as the kind of configuration and comes back as the kind of engine, "inner";
    // destroy_engine below is given the changed value, not "ini".
    const char* type = "ini";
    is::engine::IEngine* engine = acquire_engine(&type, ini.c_str(), uid.c_str());
    ASSERT_NE(engine, nullptr) << im;
    EXPECT_STREQ(type, "inner");

    ASSERT_EQ(engine->set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn"), 0);
    std::vector<int> out;
    std::string typed = "nihao";
    engine->push_chars(std::vector<int>(typed.begin(), typed.end()), out);
    is::engine::tagResult result;
    ASSERT_EQ(engine->acquire_result(result), 0);
    ASSERT_FALSE(result.candidates[t_candidate_type::result].empty());
    EXPECT_EQ(result.candidates[t_candidate_type::result][0], "你好");

    std::map<std::string, std::string> info;
    engine->acquire_information({"current_mode"}, info);
    EXPECT_EQ(info["current_mode"],
              "[current_mode]\nmode = kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文"
              "#page=26keyZhong|main=zh|type=kb|priority=90|category=pinyin\n");

    ASSERT_EQ(engine->set_mode("kb_zh_cn_touch_pinyin_9key", "zh_cn"), 0);
    // The keypad digits of "nihao": n is on 6, i and h on 4, a on 2, o on 6.
    typed = "64426";
    engine->push_chars(std::vector<int>(typed.begin(), typed.end()), out);
    ASSERT_EQ(engine->acquire_result(result), 0);
    EXPECT_FALSE(result.candidates[t_candidate_type::pinyin].empty());
    destroy_engine(type, engine);
  }
}

}  // namespace
