// Direct-commit keyboards: loading the keyboard files and the text each key commits.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "fake_engine.h"
#include "fakes.h"
#include "log_capture.h"
#include "scratch.h"

namespace vexa::keyflow {
namespace {

using testing::FakeEngine;
using testing::LogCapture;
using testing::TestKeyFlow;
using testing::WriteFile;

// Press passes these numbers while the keyboard text names the keys VKEY_A to VKEY_D, so both have
// to mean the same keys.
constexpr int kA = 65, kB = 66, kC = 67, kD = 68;

// Keys: A plain and with Shift; B only with left Shift; C with a double press; D with
// conditions on the last commit and the last key (condition_10 sorts before condition_2).
const char kRussian[] =
    "[information]\nlanguage=ru_ru\ncomment=Russian\n"
    "[a_plain]\nvkey=VKEY_A\nvalue=ф\n"
    "[b_shift]\nvkey=VKEY_A\nvalue=Ф\nmodifier=VKEY_SHIFT\n"
    "[c_left]\nvkey=VKEY_B\nvalue=и\nmodifier=VKEY_LSHIFT\n"
    "[d_double]\nvkey=VKEY_C\nvalue=сс\ncondition_x=double_click=\nvalue_x=щ\n"
    "[e_cond]\nvkey=VKEY_D\nvalue=[SPACE]д\n"
    "condition_2=last_key=VKEY_B|VKEY_A\nvalue_2=x[SPACE]y[BACKSPACE]\n"
    "condition_10=last_commit=q|w\nvalue_10=[RETURN]z\n";

// Wall clock in milliseconds, used for the time base and for the stamps in LastKey so that both
// come from one clock. For example, 12 s and 345678 us give 12000 + 345 = 12345.
int64_t WallMs() {
  struct timeval tv;
  ::gettimeofday(&tv, nullptr);
  // The cast comes before the multiplication, so the product is computed in 64 bits whatever the
  // width of tv_sec.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

// Each test gets a flow of its own with the Russian file loaded and the context already in
// kb_direct and ru_ru, so it changes just the values it is about.
class DirectCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = testing::TestDir();
    WriteFile(dir_ + "/ru.ini", kRussian);
    flow_.build_keyboard_mapping(dir_ + "/ru.ini");
    // The tests call ConvertVK2DirectCommit without a dispatch, so the mode and language it checks
    // are set by hand.
    flow_.SetContextStringValue(t_context_id::current_mode, "kb_direct", false);
    flow_.SetContextStringValue(t_context_id::current_language, "ru_ru", false);
    // Stamps count from this base. Putting it 100 s back keeps them positive: a key from 5000 ms
    // ago is stamped about 95000.
    flow_.time_base_ms = WallMs() - 100000;
  }
  // The text starts as "stale", so expecting an empty string also shows that the call cleared it,
  // even when it returns an error code.
  std::string Press(int vkey, int rc_expected = 0) {
    std::string commit = "stale";
    EXPECT_EQ(flow_.ConvertVK2DirectCommit(vkey, commit), rc_expected);
    return commit;
  }
  // The last key as the dispatch records it, `ago_ms` before now.
  void LastKey(int vkey, bool down, int64_t ago_ms) {
    flow_.SetContextInt32Value(t_context_id::last_key, vkey, false);
    flow_.SetContextBooleanValue(t_context_id::last_type_down, down, false);
    flow_.SetContextInt64Value(t_context_id::last_timestamp, WallMs() - flow_.time_base_ms - ago_ms,
                               false);
  }

  // Declared before flow_, which takes its address: members are destroyed in reverse order, so the
  // engine outlives the flow.
  FakeEngine engine_;
  TestKeyFlow flow_{&engine_};
  std::string dir_;
};

TEST_F(DirectCommitTest, ModifiersMatchExactly) {
  // The held bits are 0x3 for Shift and 0xF for Shift with Control. A has one section without a
  // modifier and one for VKEY_SHIFT, so 0xF fits neither and the commit is empty.
  const struct {
    const char* what;
    unsigned held;
    int vkey;
    std::string commit;
  } cases[] = {
      {"plain", 0, kA, "ф"},
      {"either Shift", 0x3, kA, "Ф"},
      {"Shift and Control: nothing defined", 0xF, kA, ""},
      {"left Shift alone never matches", 0x3, kB, ""},
      {"left Shift alone, none held", 0, kB, ""},
      {"undefined key", 0, 90, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    flow_.flag_keys_down = c.held;
    EXPECT_EQ(Press(c.vkey), c.commit);
  }
}

TEST_F(DirectCommitTest, OutsideTheModeOrLanguageNothingIsCommitted) {
  LogCapture log;
  flow_.SetContextStringValue(t_context_id::current_language, "de_de", false);
  EXPECT_EQ(Press(kA, -2), "");
  EXPECT_EQ(log.Count("ERROR: language is not exist, language: [de_de]"), 1);
  // The language is still the unknown de_de here, so getting -1 instead of -2 shows that the mode
  // is checked first.
  flow_.SetContextStringValue(t_context_id::current_mode, "kb_en_26key", false);
  EXPECT_EQ(Press(kA, -1), "");
  EXPECT_EQ(log.Count("ERROR: current mode is not kb_direct, is: [kb_en_26key]"), 1);
}

// The first commit "сс" is two characters but four bytes in UTF-8, and two backspaces are
// expected. The later steps each change one thing from the first: key still down, 5000 ms instead
// of 50, or another last key.
TEST_F(DirectCommitTest, DoublePressErasesTheFirstCommit) {
  LastKey(kC, false, 50);
  EXPECT_EQ(Press(kC), "\b\bщ") << "one backspace per character of the first commit";
  LastKey(kC, true, 50);
  EXPECT_EQ(Press(kC), "сс") << "the key is still down: no double press";
  LastKey(kC, false, 5000);
  EXPECT_EQ(Press(kC), "сс") << "too slow";
  LastKey(kB, false, 50);
  EXPECT_EQ(Press(kC), "сс") << "another key";
}

TEST_F(DirectCommitTest, ConditionsInKeyOrderWithMarkers) {
  // Together with the last commit "w" this makes both conditions of D hold, so the committed text
  // reveals which one was tried first.
  LastKey(kA, true, 5000);
  flow_.SetContextStringValue(t_context_id::last_commit, "w", false);
  EXPECT_EQ(Press(kD), "\nz") << "condition_10 is tried before condition_2";
  // "e" is not in q|w, so condition_10 fails and condition_2 decides: the last key is still A,
  // which is in its list.
  flow_.SetContextStringValue(t_context_id::last_commit, "e", false);
  EXPECT_EQ(Press(kD), "x y\b");
  // C is in neither list and the last commit is still "e", so both conditions fail and the plain
  // value is used.
  LastKey(kC, true, 5000);
  EXPECT_EQ(Press(kD), "[SPACE]д") << "the plain value keeps its markers";
}

TEST_F(DirectCommitTest, FirstFileOfALanguageWinsAndModalStringIsBuilt) {
  WriteFile(dir_ + "/ru2.ini",
            "[information]\nlanguage=ru_ru\ncomment=Other\n[k]\nvkey=VKEY_A\nvalue=Z\n");
  // This file gives A the value Z and the comment Other. Neither may show up below, since ru_ru
  // was already taken by the file from SetUp.
  flow_.build_keyboard_mapping(dir_ + "/ru2.ini");
  EXPECT_EQ(Press(kA), "ф");
  EXPECT_EQ(flow_.language_modal_map_.at("ru_ru"),
            "kb_direct:多语言键盘@ru_ru:Russian#multilanguage");
}

TEST_F(DirectCommitTest, FolderScanLoadsFilesAndLinksOnly) {
  const std::string keyboards = dir_ + "/keyboards";
  WriteFile(keyboards + "/de.conf",
            "[information]\nlanguage=de_de\ncomment=German\n[k]\nvkey=VKEY_A\nvalue=ä\n");
  WriteFile(dir_ + "/fr.ini",
            "[information]\nlanguage=fr_fr\ncomment=French\n[k]\nvkey=VKEY_A\nvalue=à\n");
  // The target lies outside the scanned folder, so fr_fr can enter the table only through this
  // link.
  std::filesystem::create_symlink(dir_ + "/fr.ini", keyboards + "/fr.ini");
  // A folder named like a keyboard file. If the scan went into it, xx_xx would become a third
  // table entry.
  WriteFile(keyboards + "/sub.ini/x.ini", "[information]\nlanguage=xx_xx\n");
  WriteFile(keyboards + "/nolang.ini", "[information]\ncomment=none\n");
  std::filesystem::create_directory_symlink(keyboards + "/sub.ini", keyboards + "/dirlink.ini");
  LogCapture log;
  // A new flow, because flow_ already holds ru_ru and would spoil the count of two.
  TestKeyFlow flow(&engine_);
  flow.load_modules_by_dir(keyboards.c_str());
  EXPECT_EQ(flow.direct_commit_table_.size(), 2u);
  EXPECT_EQ(flow.direct_commit_table_.count("de_de"), 1u);
  EXPECT_EQ(flow.direct_commit_table_.count("fr_fr"), 1u);
  EXPECT_EQ(log.Count("ERROR: read language from kbd mapping information error, is nullptr"), 1);
  EXPECT_EQ(log.Count("ERROR: load ini file error, code: [-3], ini file: [" + keyboards +
                      "/dirlink.ini]"),
            1)
      << "a link to a folder is no keyboard";

  flow.load_modules_by_dir((dir_ + "/absent").c_str());
  EXPECT_EQ(log.Count("ERROR: opendir error, dir: [" + dir_ + "/absent]"), 1);
}

TEST_F(DirectCommitTest, FolderOrderDecidesWhichFileOfALanguageWins) {
  const std::string keyboards = dir_ + "/same";
  // Value and comment both repeat the file name, so the commit and the modal string each tell
  // which file was loaded.
  for (const char* name : {"b.ini", "a.ini", "c.ini"})
    WriteFile(keyboards + "/" + name, std::string("[information]\nlanguage=de_de\ncomment=") +
                                          name + "\n[k]\nvkey=VKEY_A\nvalue=" + name + "\n");
  // The first regular file in the folder's own order, not in name order.
  std::string first;
  // readdir promises no sorted order, so the expected winner is read from the folder itself.
  // Nothing may be added to the folder between this pass and the load.
  DIR* dir = ::opendir(keyboards.c_str());
  ASSERT_NE(dir, nullptr);
  while (const dirent* e = ::readdir(dir))
    if (e->d_type == DT_REG && first.empty()) first = e->d_name;
  ::closedir(dir);
  TestKeyFlow flow(&engine_);
  flow.load_modules_by_dir(keyboards.c_str());
  flow.SetContextStringValue(t_context_id::current_mode, "kb_direct", false);
  flow.SetContextStringValue(t_context_id::current_language, "de_de", false);
  std::string commit;
  EXPECT_EQ(flow.ConvertVK2DirectCommit(kA, commit), 0);
  EXPECT_EQ(commit, first);
  EXPECT_EQ(flow.language_modal_map_.at("de_de"),
            "kb_direct:多语言键盘@de_de:" + first + "#multilanguage");
}

TEST_F(DirectCommitTest, ReloadLoadsTheConfiguredFolder) {
  testing::NoSessionBus();
  WriteFile(dir_ + "/kb/ru.ini", kRussian);
  WriteFile(dir_ + "/keyflow.ini", "[KEYBOARD_MAPPINGS]\npath=" + dir_ + "/kb\n");
  TestKeyFlow flow(&engine_);
  // The keyboard folder is named only in the configuration, so ru_ru can reach this new flow's
  // table only if Reload reads the path and loads the folder.
  ASSERT_EQ(flow.Reload((dir_ + "/keyflow.ini").c_str(), "nobody-here", ""), 0);
  EXPECT_EQ(flow.direct_commit_table_.count("ru_ru"), 1u);
}

}  // namespace
}  // namespace vexa::keyflow
