// Reload (mode priority, restored mode and positions) and Save of the
// input-method module base.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

#include "test_module.h"

namespace im_test {
namespace {

namespace fs = std::filesystem;
using vexa::test_files::read_file;
using vexa::test_files::write_file;

const char* kSupported =
    "kb_zh_cn_pc_pinyin_26key:拼音@zh_cn:简体中文#priority=90\n"
    "kb_en_26key:English@en_us:English\n"
    "kb_zh_cn_pc_wubi:五笔@zh_cn:简体中文";

std::vector<std::string> Modes(const std::vector<std::string>& log) {
  std::vector<std::string> out;
  for (const std::string& line : log) {
    if (line.rfind("mode ", 0) == 0) out.push_back(line);
  }
  return out;
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlugins();
    fs::remove_all(Scratch() + "/home/.config");
  }
  // Reloads a module whose next panel answers `values`; returns the log.
  std::vector<std::string> ReloadWith(TestModule& m,
                                      const std::map<std::string, std::string>& values) {
    NextPanels().values = values;
    m.Reload(true, false, true);
    return m.panel()->TakeLog();
  }
  void WriteUser(const std::string& text) {
    write_file(Scratch() + "/home/.config/vexa/module/im/test/vexa/frontend.ini", text);
  }
};

TEST_F(ReloadTest, ModelPriorityTable) {
  struct Case {
    const char* priority;
    std::vector<std::string> modes;
  } cases[] = {
      {"1=kb_zh_cn_pc_wubi@zh_cn\n", {"mode kb_zh_cn_pc_wubi zh_cn"}},
      {"2=kb_zh_cn_pc_wubi@zh_cn\n3=kb_en_26key@en_us\n", {}},  // no key 1
      {"1=unknown@zh_cn\n2=kb_en_26key@en_us\n", {"mode kb_en_26key en_us"}},
      {"1=unknown@zh_cn\n3=kb_en_26key@en_us\n", {}},  // stops at the missing 2
      {"", {}},
  };
  for (const Case& c : cases) {
    TestModule m(FrontendIni(std::string("[MODEL_PRIORITY]\n") + c.priority));
    EXPECT_EQ(Modes(ReloadWith(m, {{"supported_modals", kSupported}})), c.modes) << c.priority;
  }
}

TEST_F(ReloadTest, RestoredUserModeWinsOverPriority) {
  WriteUser("[module]\nMode=kb_en_26key\nLanguage=en_us\n");
  const std::string priority = "[MODEL_PRIORITY]\n1=kb_zh_cn_pc_wubi@zh_cn\n";
  TestModule restoring(FrontendIni("[module]\nLoadLastModal=true\n" + priority));
  EXPECT_EQ(Modes(ReloadWith(restoring, {{"supported_modals", kSupported}})),
            std::vector<std::string>{"mode kb_en_26key en_us"});
  TestModule not_restoring(FrontendIni("[module]\nLoadLastModal=false\n" + priority));
  EXPECT_EQ(Modes(ReloadWith(not_restoring, {{"supported_modals", kSupported}})),
            std::vector<std::string>{"mode kb_zh_cn_pc_wubi zh_cn"});
  WriteUser("[module]\nMode=kb_en_26key\n");  // no language: nothing restored
  TestModule half(FrontendIni("[module]\nLoadLastModal=true\n" + priority));
  EXPECT_EQ(Modes(ReloadWith(half, {{"supported_modals", kSupported}})),
            std::vector<std::string>{"mode kb_zh_cn_pc_wubi zh_cn"});
}

TEST_F(ReloadTest, StoredPositionsAreRestoredInOneBatch) {
  // Withheld windows (the application's framework draws the candidates) are
  // only moved: not one of them may show, not even for a moment.
  struct Case {
    const char* user;
    bool withheld;
    std::vector<std::string> ops;
  } cases[] = {
      {"x_softkeyboard=10\ny_softkeyboard=20\nx_status=30\ny_status=0\n",
       false,
       {"show softkeyboard", "move softkeyboard 10,20", "hide softkeyboard", "show status",
        "move status 30,0", "hide status"}},
      // 0 is a coordinate: a place stored with both keys, 0,0 included.
      {"x_softkeyboard=0\ny_softkeyboard=0\nx_status=0\ny_status=5\n",
       false,
       {"show softkeyboard", "move softkeyboard 0,0", "hide softkeyboard", "show status",
        "move status 0,5", "hide status"}},
      // Without both keys (files of old saves) 0 stands for no place.
      {"x_softkeyboard=0\nx_status=0\n", false, {}},
      {"y_status=7\n", false, {"show status", "move status 0,7", "hide status"}},
      {"x_softkeyboard=10\ny_softkeyboard=20\nx_status=30\ny_status=0\n",
       true,
       {"move softkeyboard 10,20", "move status 30,0"}},
  };
  for (const Case& c : cases) {
    WriteUser(std::string("[LastPosition]\n") + c.user);
    TestModule m(FrontendIni("[module]\nLoadLastPosition=true\n"));
    m.SetWindowsWithheld(c.withheld);
    m.Reload(true, false, true);
    std::vector<std::string> log = m.panel()->log;
    // The positions batch comes right after the supported modes are read.
    auto at = std::find(log.begin(), log.end(), "acquire supported_modals");
    ASSERT_NE(at, log.end());
    std::vector<std::string> ops(at + 1, at + 1 + std::min<long>(c.ops.size(), log.end() - at - 1));
    EXPECT_EQ(ops, c.ops) << c.user;
    const size_t batches = std::count(m.panel()->exchanges.begin(), m.panel()->exchanges.end(),
                                      std::string("batch rewrite"));
    EXPECT_EQ(batches, c.ops.empty() ? 0u : 1u) << c.user;
  }
}

TEST_F(ReloadTest, AcquiredPanelIsHandedOverBeforeAnyCall) {
  TestModule m(FrontendIni("[module]\n"));
  std::vector<size_t> calls_before;
  m.OnPanelAcquired([&](vexa::panel::IPanel* panel) {
    calls_before.push_back(dynamic_cast<TestPanel*>(panel)->log.size());
  });
  m.Reload(true, false, true);
  m.Reload(false, false, false);
  EXPECT_EQ(calls_before, (std::vector<size_t>{0, 0}));
}

TEST_F(ReloadTest, ReloadPlacesTheSoftKeyboardAndRegistersTheTray) {
  setenv("LANG", "zh_TW.UTF-8", 1);
  unsetenv("LC_ALL");
  unsetenv("LC_CTYPE");
  TestModule m(FrontendIni("[module]\n"));
  m.Reload(true, false, true);
  const std::vector<std::string>& log = m.panel()->log;
  // Placed at its default place; its size is its own (no resize).
  EXPECT_NE(std::find(log.begin(), log.end(), "move softkeyboard 420,520"), log.end());
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& op) { return op.rfind("resize", 0) == 0; }),
            0);
  EXPECT_EQ(m.tray, (std::vector<std::string>{"register 屬性設置", "register 關於"}));
  m.OnActivate();
  setenv("LANG", "zh_CN.UTF-8", 1);
  m.OnDeactivate();
  setenv("LANG", "C", 1);
  m.OnActivate();
  EXPECT_EQ(m.tray,
            (std::vector<std::string>{"register 屬性設置", "register 關於", "visible 屬性設置 1",
                                      "visible 關於 1", "visible 属性设置 0", "visible 关于 0",
                                      "visible Settings 1", "visible About 1"}));
  unsetenv("LANG");
}

// A size the user configured is sent with the place.
TEST_F(ReloadTest, ReloadSizesTheSoftKeyboardToTheConfiguredShare) {
  TestModule m(
      FrontendIni("[module]\n[FixedSoftKeyboard]\nfixed=true\nwidth=0.5\nheight=0.3\nx=0\ny=0\n"));
  m.Reload(true, false, true);
  const std::vector<std::string>& log = m.panel()->log;
  const auto resize = std::find(log.begin(), log.end(), "resize softkeyboard 960,324");
  ASSERT_NE(resize, log.end());
  EXPECT_EQ(std::find(resize, log.end(), "move softkeyboard 480,628") - resize, 1);
}

// A D-Bus panel names the service owner it talks to; a reset and every
// reload drop the composition through the reserved clear key.
TEST_F(ReloadTest, ANewServiceIsSetUpBeforeItSeesAKeyAndResetDropsTheComposition) {
  using vexa::panel::IPanel;
  const std::string owner_key = vexa::panel::kServiceOwnerKey;
  const std::string clear = std::string("rewrite ") + vexa::panel::kClearKey + "=";
  const auto serves = [&](const std::string& name) {
    NextPanels().values[owner_key] = vexa::panel::kServiceOwnerPrefix + name;
    if (TestPanel* p = LivePanels().empty() ? nullptr : LivePanels().back()) {
      p->values[owner_key] = NextPanels().values[owner_key];
    }
  };
  serves(":1.5");
  NextPanels().values["supported_modals"] = kSupported;
  TestModule m(FrontendIni("[module]\n[MODEL_PRIORITY]\n1=kb_zh_cn_pc_pinyin_26key@zh_cn\n"));
  m.EnsurePanel();
  ASSERT_TRUE(m.IsReloaded());
  std::vector<std::string> log = m.panel()->TakeLog();
  EXPECT_NE(std::find(log.begin(), log.end(), clear), log.end());
  m.Reset();
  EXPECT_EQ(m.panel()->TakeLog(), (std::vector<std::string>{"acquire " + owner_key, clear}));

  const TestPanel* first = m.panel();
  m.EnsurePanel();  // the same service: nothing to do but the (local) owner read
  EXPECT_EQ(m.panel(), first);
  EXPECT_EQ(m.panel()->TakeLog(), std::vector<std::string>{"acquire " + owner_key});

  serves(":1.7");  // restarted while nothing was typed
  m.EnsurePanel();
  log = m.panel()->TakeLog();
  EXPECT_EQ(Modes(log), std::vector<std::string>{"mode kb_zh_cn_pc_pinyin_26key zh_cn"});
  EXPECT_EQ(m.OnKeyDown('A'), 1);

  // Restarted by the key itself: the key goes to the application and the new
  // service is set up at once.
  m.panel()->on_key_down = [&](TestPanel&, int) { serves(":1.9"); };
  EXPECT_EQ(m.OnKeyDown('B'), 0);
  log = m.panel()->TakeLog();
  EXPECT_EQ(Modes(log), std::vector<std::string>{"mode kb_zh_cn_pc_pinyin_26key zh_cn"});
  EXPECT_EQ(m.OnKeyDown('C'), 1);

  // A panel without a service behind it is never asked again.
  NextPanels().values.erase(owner_key);
  m.Reload(false, false, false);
  m.panel()->TakeLog();
  EXPECT_EQ(m.OnKeyDown('D'), 1);
  EXPECT_EQ(m.panel()->TakeLog(), std::vector<std::string>{"key_down 68"});
}

// A panel whose service left (its name has no owner) is released at its next
// use instead of called: a call would start a new service and wait for it.
// Leaving the focus or the input method, saving and hiding call nothing but
// the local owner read, and the next set-up takes a new panel.
TEST_F(ReloadTest, APanelWhoseServiceLeftIsReleasedInsteadOfCalled) {
  const std::string owner_key = vexa::panel::kServiceOwnerKey;
  NextPanels().values[owner_key] = vexa::panel::kServiceOwnerPrefix + std::string(":1.5");
  NextPanels().values["supported_modals"] = kSupported;
  const std::vector<std::pair<const char*, std::function<void(TestModule&)>>> leaves = {
      {"reset", [](TestModule& m) { m.Reset(); }},
      {"switch", [](TestModule& m) { m.CommitOnSwitch(); }},
      {"save", [](TestModule& m) { m.Save(); }},
      {"hide", [](TestModule& m) { m.HideUI(true); }}};
  for (const auto& [name, leave] : leaves) {
    TestModule m(FrontendIni("[module]\nSaveLastModal=true\nSaveLastPosition=true\n"));
    m.EnsurePanel();
    ASSERT_TRUE(m.IsReloaded()) << name;
    m.panel()->TakeLog();
    m.panel()->values[owner_key] = vexa::panel::kServiceOwnerPrefix;
    DestroyedPanelLogs().clear();
    leave(m);
    EXPECT_FALSE(m.IsReloaded()) << name;
    EXPECT_EQ(DestroyedPanelLogs(),
              (std::vector<std::vector<std::string>>{{"acquire " + owner_key}}))
        << name;
    m.EnsurePanel();
    EXPECT_TRUE(m.IsReloaded()) << name;
  }
}

class SaveTest : public ReloadTest {
 protected:
  std::string UserPath() {
    return Scratch() + "/home/.config/vexa/module/im/test/vexa/frontend.ini";
  }
};

TEST_F(SaveTest, StoresOnlyWhatTheConditionsAllow) {
  struct Case {
    const char* ini;
    const char* mode;
    const char* language;
    Rect soft, status;
    bool written;
    const char* expect_mode;    // stored Mode, or "" for none
    const char* expect_status;  // stored x_status, or "" for none
  } cases[] = {
      {"SaveLastModal=true", "kb_zh_cn_pc_wubi", "zh_cn", {}, {}, true, "kb_zh_cn_pc_wubi", ""},
      {"SaveLastModal=true", "kb_en_26key", "en_us", {}, {}, false, "", ""},
      {"SaveLastModal=true", "invalid", "zh_cn", {}, {}, false, "", ""},
      {"SaveLastModal=true", "kb_zh_cn_pc_wubi", "", {}, {}, false, "", ""},
      {"SaveLastModal=true", "kb_zh_cn_pc_wubi", "invalid", {}, {}, false, "", ""},
      {"SaveLastModal=false", "kb_zh_cn_pc_wubi", "zh_cn", {}, {}, false, "", ""},
      {"SaveLastPosition=true", "", "", {0, 0, 9, 9}, {40, 0, 9, 9}, true, "", "40"},
      {"SaveLastPosition=true", "", "", {0, 0, 9, 9}, {0, 0, 9, 9}, false, "", ""},
  };
  // Save waits for its reads; an adapter that does not wait sends the
  // requests itself and hands the answers back: the same file either way.
  const std::function<void(TestModule&)> ways[] = {
      [](TestModule& m) { m.Save(); },
      [](TestModule& m) {
        std::vector<std::pair<int, std::string>> answers;
        for (const std::string& key : m.SaveReadsRequest()) {
          std::string value;
          const int ret = m.panel()->acquire_engine_stat(key, value);
          answers.emplace_back(ret, value);
        }
        m.NoteSaveReads(answers);
      }};
  for (const auto& save : ways) {
    for (const Case& c : cases) {
      fs::remove_all(Scratch() + "/home/.config");
      TestModule m(FrontendIni(std::string("[module]\n") + c.ini));
      m.Reload(true, false, true);
      m.panel()->values = {{"current_mode", c.mode}, {"current_language", c.language}};
      m.panel()->windows["softkeyboard"] = c.soft;
      m.panel()->windows["status"] = c.status;
      save(m);
      const std::string text = read_file(UserPath());
      EXPECT_EQ(fs::exists(UserPath()), c.written) << c.ini << " " << c.mode;
      if (*c.expect_mode) {
        EXPECT_NE(text.find(std::string("Mode = ") + c.expect_mode), text.npos);
      }
      if (*c.expect_status) {
        EXPECT_NE(text.find(std::string("x_status = ") + c.expect_status), text.npos) << text;
        EXPECT_EQ(text.find("x_softkeyboard"), text.npos) << text;
      }
      if (c.written) {
        struct stat st {};
        ASSERT_EQ(stat(UserPath().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);  // UTF-8 signature
      }
    }
  }
}

// Written on the module's own thread: the latest text handed over is in the
// file once the module is gone, replaced whole as always.
TEST_F(SaveTest, BackgroundWritesEndWithTheLatestText) {
  {
    TestModule m(FrontendIni("[module]\nSaveLastModal=true\n"));
    m.WriteInBackground();
    m.Reload(true, false, true);
    for (const char* mode : {"kb_zh_cn_pc_wubi", "kb_zh_cn_pc_pinyin_26key"}) {
      m.panel()->values = {{"current_mode", mode}, {"current_language", "zh_cn"}};
      m.Save();
    }
  }
  const std::string text = read_file(UserPath());
  EXPECT_NE(text.find("Mode = kb_zh_cn_pc_pinyin_26key"), text.npos) << text;
  struct stat st {};
  ASSERT_EQ(stat(UserPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(fs::exists(UserPath() + ".tmp"));
}

// Answers that do not match the requests (the settings changed between
// them) store nothing.
TEST_F(SaveTest, MismatchedReadAnswersStoreNothing) {
  TestModule m(FrontendIni("[module]\nSaveLastModal=true\n"));
  m.Reload(true, false, true);
  m.panel()->values = {{"current_mode", "kb_zh_cn_pc_wubi"}, {"current_language", "zh_cn"}};
  ASSERT_EQ(m.SaveReadsRequest().size(), 1u);
  m.NoteSaveReads({});
  m.NoteSaveReads({{0, ""}, {0, ""}});
  EXPECT_FALSE(fs::exists(UserPath()));
}

// A drop that the service reported before it went, handled once another
// service has taken its place: the new service's windows, not yet at their
// stored places, are neither moved nor stored over the places the user chose.
TEST_F(SaveTest, ADropFromAServiceThatWentKeepsTheStoredPlaces) {
  const std::string owner_key = vexa::panel::kServiceOwnerKey;
  NextPanels().values[owner_key] = vexa::panel::kServiceOwnerPrefix + std::string(":1.5");
  NextPanels().values["supported_modals"] = kSupported;
  fs::remove_all(Scratch() + "/home/.config");
  TestModule m(FrontendIni("[module]\nSaveLastPosition=true\n"));
  m.EnsurePanel();
  ASSERT_TRUE(m.IsReloaded());
  TestPanel* p = m.panel();
  p->windows["status"] = {1196, 912, 340, 40};  // the bar's first place
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  p->windows["status"] = {800, 600, 340, 40};
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  ASSERT_NE(read_file(UserPath()).find("x_status = 800"), std::string::npos);

  p->values[owner_key] = vexa::panel::kServiceOwnerPrefix + std::string(":1.7");
  p->windows["status"] = {1366, 912, 340, 40};
  p->windows["softkeyboard"] = {30, 40, 960, 280};
  p->TakeLog();
  p->Raise(vexa::panel::IPanel::EndDragWindow, "status");
  p->Raise(vexa::panel::IPanel::EndDragWindow, "softkeyboard");
  for (const std::string& line : p->TakeLog()) EXPECT_NE(line.rfind("move", 0), 0u) << line;
  const std::string text = read_file(UserPath());
  EXPECT_NE(text.find("x_status = 800"), std::string::npos) << text;
  EXPECT_EQ(text.find("x_softkeyboard = 30"), std::string::npos) << text;
}

TEST_F(SaveTest, NotReloadedDoesNothingAndUnchangedFileStays) {
  TestModule idle(FrontendIni("[module]\nSaveLastModal=true\n"));
  idle.Save();  // no INI, no panel
  EXPECT_FALSE(fs::exists(UserPath()));
  WriteUser("[module]\nMode=x\n");
  TestModule m(FrontendIni("[module]\nSaveLastModal=true\n"));
  m.Reload(true, false, true);
  m.panel()->values = {{"current_mode", "kb_en_26key"}, {"current_language", "en_us"}};
  const auto before = fs::last_write_time(UserPath());
  m.Save();
  EXPECT_EQ(read_file(UserPath()), "[module]\nMode=x\n");
  EXPECT_EQ(fs::last_write_time(UserPath()), before);
}

// Saves come at every switch and reset: the same values are written once.
TEST_F(SaveTest, SameValuesAreWrittenOnce) {
  TestModule m(FrontendIni("[module]\nSaveLastModal=true\n"));
  m.Reload(true, false, true);
  m.panel()->values = {{"current_mode", "kb_zh_cn_pc_wubi"}, {"current_language", "zh_cn"}};
  m.Save();
  ASSERT_TRUE(fs::exists(UserPath()));
  // Left alone while nothing changes: a marker written behind the module's
  // back stays.
  WriteUser(read_file(UserPath()) + "; marker\n");
  m.Save();
  m.Save();
  EXPECT_NE(read_file(UserPath()).find("; marker"), std::string::npos);
  m.panel()->values["current_mode"] = "kb_zh_cn_pc_pinyin";
  m.Save();
  const std::string text = read_file(UserPath());
  EXPECT_NE(text.find("Mode = kb_zh_cn_pc_pinyin"), text.npos) << text;
  EXPECT_EQ(text.find("; marker"), text.npos) << text;
  // A module that read the file at its reload does not write it again.
  TestModule again(FrontendIni("[module]\nSaveLastModal=true\n"));
  again.Reload(true, false, true);
  again.panel()->values = m.panel()->values;
  struct stat before {
  }, after{};
  ASSERT_EQ(stat(UserPath().c_str(), &before), 0);
  again.Save();
  ASSERT_EQ(stat(UserPath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // a write replaces the file
}

TEST_F(SaveTest, KilledDuringSaveLeavesTheOldOrTheNewFile) {
  const std::string ini = FrontendIni("[module]\nSaveLastModal=true\n");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    TestModule m(ini);
    m.Reload(true, false, true);
    const std::string padding(4000, 'x');
    for (int i = 0;; ++i) {
      m.panel()->values = {{"current_mode", "mode" + std::to_string(i % 2) + padding},
                           {"current_language", "zh_cn"}};
      m.Save();
      if (write(ready[1], "s", 1) != 1) _exit(1);
    }
  }
  close(ready[1]);
  char byte = 0;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(read(ready[0], &byte, 1), 1);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(ready[0]);
  const std::string text = read_file(UserPath());
  const std::string padding(4000, 'x');
  const bool old_or_new = text.find("Mode = mode0" + padding + "\n") != text.npos ||
                          text.find("Mode = mode1" + padding + "\n") != text.npos;
  EXPECT_TRUE(old_or_new) << text.size();
  EXPECT_NE(text.find("Language = zh_cn"), text.npos);
}

}  // namespace
}  // namespace im_test
