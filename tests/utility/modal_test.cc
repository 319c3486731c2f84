/*
 * Checks the text form of a TagInputModal, mode:comment@language:comment#fields, in both
 * directions. string2modal fills a record from the text and returns 0, or -1 when the language
 * part is missing; modal2string writes a record back. Most checks go through Parsed, which hands
 * the parser a record with old content, so leftovers show up in whole-record comparisons.
 */
#include "vexa/utility/modal.h"

#include <gtest/gtest.h>

#include <string>

namespace vexa::helper {
namespace {

// Returns the record even when parsing fails, so callers can check what was filled in before the
// failure.
TagInputModal Parsed(const std::string& text, int expected_result = 0) {
  TagInputModal record;
  record.category = "stale";  // every call starts from an empty record
  EXPECT_EQ(string2modal(text.c_str(), record), expected_result) << text;
  return record;
}

TEST(ModalString, DirectCommitKeyboardForm) {
  // The form the key flow builds for each direct-commit keyboard file.
  for (const char* language : {"ru_ru", "en_us", "ko_kr"}) {
    // The word after '#' has no key= in front of it, and such a bare word is taken as the page.
    const std::string text =
        std::string("kb_direct:多语言键盘@") + language + ":Русская#multilanguage";
    TagInputModal expected;
    expected.mode = "kb_direct";
    expected.mode_comment = "多语言键盘";
    expected.language = language;
    expected.language_comment = "Русская";
    expected.page = "multilanguage";
    EXPECT_EQ(Parsed(text), expected) << text;
  }
  // An empty comment in the keyboard file.
  const TagInputModal record = Parsed("kb_direct:多语言键盘@de_de:#multilanguage");
  EXPECT_EQ(record.language, "de_de");
  EXPECT_EQ(record.language_comment, "");
  EXPECT_EQ(record.page, "multilanguage");
}

TEST(ModalString, EngineFormsAndEdgeCases) {
  TagInputModal full;
  full.mode = "kb_zh_cn_pc_pinyin_26key";
  full.mode_comment = "拼音";
  full.language = "zh_cn";
  full.language_comment = "简体中文";
  full.page = "26keyZhong";
  full.icon = "pinyin.svg";
  full.main_language = "zh";
  full.sub_language = "cn";
  full.mode_type = "kb";
  full.priority = 90;
  full.category = "chinese";
  // The empty key in the middle must survive as "p,,s" and come back as three entries.
  full.submode_keys = {"p", "", "s"};
  const std::string text = modal2string(full);
  EXPECT_EQ(text,
            "kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文#page=26keyZhong|icon=pinyin.svg|main=zh|"
            "sub=cn|type=kb|priority=90|category=chinese|submodes=p,,s");
  EXPECT_EQ(Parsed(text), full);

  struct Case {
    const char* text;
    const char* mode;
    const char* language;
    const char* page;
    int32_t priority;
    size_t submodes;
    int result;
  };
  // With two bare words the last wins, so "9key|9key2" gives 9key2. A priority that overflows
  // int32 or has trailing letters stays 0, and unknown or empty fields are skipped. "submodes="
  // yields one empty key, not none. Without '@' the result is -1: the mode is kept, but page=x is
  // not read.
  const Case cases[] = {
      {"kb_en_26key:English@en_us:English", "kb_en_26key", "en_us", "", 0, 0, 0},
      {"kb_en_26key@en_us", "kb_en_26key", "en_us", "", 0, 0, 0},
      {"hw:手写@zh_cn:中文#type=hw|priority=-5|future=1", "hw", "zh_cn", "", -5, 0, 0},
      {"m:c@l:c#page=9key|9key2", "m", "l", "9key2", 0, 0, 0},
      {"m:c@l:c#priority=99999999999|submodes=", "m", "l", "", 0, 1, 0},
      {"m:c@l:c#priority=12x||", "m", "l", "", 0, 0, 0},
      {"invalid:invalid@invalid:invalid", "invalid", "invalid", "", 0, 0, 0},
      {"no language here", "no language here", "", "", 0, 0, -1},
      {"mode:comment#page=x", "mode", "", "", 0, 0, -1},
      {"", "", "", "", 0, 0, -1},
  };
  for (const Case& c : cases) {
    const TagInputModal record = Parsed(c.text, c.result);
    EXPECT_EQ(record.mode, c.mode) << c.text;
    EXPECT_EQ(record.language, c.language) << c.text;
    EXPECT_EQ(record.page, c.page) << c.text;
    EXPECT_EQ(record.priority, c.priority) << c.text;
    EXPECT_EQ(record.submode_keys.size(), c.submodes) << c.text;
  }
  TagInputModal record;
  record.mode = "stale";
  // Null text fails like empty text, and the old mode must still be cleared.
  EXPECT_EQ(string2modal(nullptr, record), -1);
  EXPECT_EQ(record, TagInputModal());
  // The separators of the first part are written even when empty, while '#' appears only with
  // fields to follow.
  EXPECT_EQ(modal2string(TagInputModal()), ":@:");
}

}  // namespace
}  // namespace vexa::helper
