// The in-process engine client, reached as a user reaches it: through the
// engine loader with type "ini", an ise.ini and module declarations under the
// application folder, and engine modules loaded at run time (the scriptable
// fake engine, plus two test modules).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "../common/file_text.h"
#include "vexa/engine/engine_client.h"
#include "vexa/engine/iengine.h"

namespace {

namespace fs = std::filesystem;
using is::engine::IEngine;
using vexa::test_files::Tail;
using vexa::test_files::write_file;

// The two names after the # match the fcitx5/vexa folders of im_dir(), where the configuration is
// written.
const char kUid[] = "alice#im.module=fcitx5|im.name=vexa";

// The variable must be set, as a std::string cannot be made from a null pointer.
std::string env(const char* name) { return std::getenv(name); }

// RTLD_NOLOAD gives a handle only if the library is already loaded. That handle counts as a
// reference, so it is closed at once; otherwise the check itself would keep the library resident.
bool resident(const char* library) {
  void* handle = dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle != nullptr;
}

std::string app() { return env("VEXA_APP_DIR"); }
std::string im_dir() { return app() + "/etc/modules/im/fcitx5/vexa"; }
std::string ise_ini() { return im_dir() + "/ise.ini"; }
std::string trace_log() { return env("ZELVORN_GLOBAL_LOG_FILENAME"); }
std::string fake_log() { return env("VEXA_TEST_SCRATCH") + "/fake.log"; }
// FailedOpensAreTriedAgain needs this file to be absent at first, then copies the fake engine
// here.
std::string missing_module() { return app() + "/lib/libvexa-engine-late.so"; }

// The application folder as the tests install it, written once per process.
void install_configuration() {
  // The loader is called with type "ini" and reads from this file which client to load.
  write_file(ise_ini(),
             std::string("[runtime]\ntype = inner\n[client]\ninner = ") + INNER_CLIENT + "\n");
  // kb_en_refused is declared here but missing from VEXA_FAKE_ENGINE_MODES below. The client
  // therefore finds a module for it, and the refusal comes from the module itself.
  write_file(im_dir() + "/module.d/10-fake.conf",
             "[module.d]\nname = fake\nlibrary = libvexa-engine-fake.so\nini = fake.ini\n"
             "modal = kb_en_26key:English@en_us:English\n"
             "modal = kb_en_9key:T9@en_us:English\n"
             "modal = kb_en_refused:Refused@en_us:English\n");
  // The same library as the fake module under another module name, so a switch between the two has
  // to close one and open the other.
  write_file(im_dir() + "/module.d/20-other.conf",
             "[module.d]\nname = other\nlibrary = #DLOPEN_CALLER_PATH#/libvexa-engine-fake.so\n"
             "modal = kb_zh_cn_pc_wubi:Wubi@zh_cn:Chinese\n");
  write_file(
      im_dir() + "/module.d/30-late.conf",
      "[module.d]\nname = late\nlibrary = " + missing_module() + "\nmodal = kb_late:Late@xx:X\n");
  write_file(im_dir() + "/module.d/40-no-close.conf",
             "[module.d]\nname = noclose\nlibrary = libinner_test_no_close.so\n"
             "modal = kb_noclose:NoClose@xx:X\n");
  write_file(im_dir() + "/module.d/50-unloadable.conf",
             "[module.d]\nname = unloadable\nlibrary = libinner_test_unloadable.so\nunload = true\n"
             "modal = kb_unload:Unload@xx:X\n");
  // One library by two paths: kept loaded by one entry, unloadable by the other.
  write_file(im_dir() + "/module.d/55-kept.conf",
             "[module.d]\nname = kept\nlibrary = #DLOPEN_CALLER_PATH#/libinner_test_two_paths.so\n"
             "modal = kb_kept:Kept@xx:X\n");
  write_file(im_dir() + "/module.d/56-twice.conf",
             "[module.d]\nname = twice\nlibrary = libinner_test_two_paths.so\nunload = true\n"
             "modal = kb_twice:Twice@xx:X\n");
  // Both modes share one module_mode. kb_s2 is left out of VEXA_FAKE_ENGINE_MODES, so a switch to
  // it can succeed only if the module is not asked.
  write_file(im_dir() + "/module.d/60-shared.conf",
             "[module.d]\nname = shared\nlibrary = libvexa-engine-fake.so\nmodule_mode = one\n"
             "modal = kb_s1:S1@ss:S\nmodal = kb_s2:S2@ss:S\n");
  // These variables stay set for the whole process, because modules are opened later, at the first
  // set_mode that needs them.
  setenv("VEXA_FAKE_ENGINE_MODES",
         "kb_en_26key:English@en_us:English;kb_en_9key:T9@en_us:English;"
         "kb_zh_cn_pc_wubi:Wubi@zh_cn:Chinese;kb_unload:Unload@xx:X;kb_kept:Kept@xx:X;kb_twice:"
         "Twice@xx:X;kb_late:Late@"
         "xx:X;kb_s1:S1@ss:S",
         1);
  setenv("VEXA_FAKE_ENGINE_LOG", fake_log().c_str(), 1);
  setenv("VEXA_FAKE_ENGINE_EVENT", "77", 1);
  setenv("VEXA_FAKE_ENGINE_CANDIDATES", "a=A1,A2", 1);
}

// Each test gets its client through the loader and gives it back in TearDown. A test that destroys
// engine_ itself must store a newly acquired one there, or TearDown would destroy the old pointer
// again.
class InnerEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_configuration(); }
  void SetUp() override {
    engine_ = acquire(kUid);
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override { destroy_engine(type_, engine_); }
  // type_ is both input and output: "ini" goes in and the type found in the file comes back. It is
  // set anew each time because an earlier call may have left "inner" in it.
  IEngine* acquire(const char* uid) {
    type_ = "ini";
    std::string ini = ise_ini();
    return acquire_engine(&type_, ini.c_str(), uid);
  }
  // The result code is kept apart from the map because both matter: without an open module the
  // call gives -2 and still fills in the texts.
  std::map<std::string, std::string> information() {
    std::map<std::string, std::string> values;
    last_information_result_ = engine_->acquire_information({"modes", "current_mode"}, values);
    return values;
  }

  const char* type_ = "ini";
  IEngine* engine_ = nullptr;
  int last_information_result_ = 0;
};

TEST_F(InnerEngineTest, OneInstancePerProcess) {
  EXPECT_STREQ(type_, "inner");
  EXPECT_EQ(acquire(kUid), engine_);
  Tail log(trace_log());
  // Another identity is refused while alice's instance lives. Once that one is destroyed, carol is
  // accepted further down.
  EXPECT_EQ(acquire("bob#im.module=fcitx5|im.name=vexa"), nullptr);
  EXPECT_TRUE(log.has("ERROR: parameters error, engine's pointer: ")) << log.text();
  EXPECT_TRUE(log.has("called uid: 【bob#im.module=fcitx5|im.name=vexa] ")) << log.text();

  // The address of an int stands for an engine the client never made. It has to be refused by
  // comparing pointers, since there is no object behind it to call.
  int foreign = 0;
  destroy_engine("inner", reinterpret_cast<IEngine*>(&foreign));
  EXPECT_TRUE(log.has("ERROR: parameters error, instance engine's pointer: ")) << log.text();
  EXPECT_EQ(acquire(kUid), engine_);  // still alive

  // A new Tail is needed, as the first one already holds the errors provoked above.
  Tail quiet(trace_log());
  destroy_engine("inner", engine_);
  EXPECT_FALSE(quiet.has("ERROR")) << quiet.text();
  engine_ = acquire("carol#im.module=fcitx5|im.name=vexa");
  ASSERT_NE(engine_, nullptr);
}

TEST_F(InnerEngineTest, UnsafeInputMethodNamesAreRefused) {
  // Destroyed first so that the refusals come from the names and not from an instance that already
  // belongs to another identity. The names serve as folder names, so "..", "." or a slash would
  // lead to a different folder.
  destroy_engine("inner", engine_);
  for (const char* uid : {"dan#im.module=..|im.name=vexa", "dan#im.module=fcitx5|im.name=a/b",
                          "dan#im.module=fcitx5|im.name=", "dan#im.module=.|im.name=vexa"}) {
    Tail log(trace_log());
    EXPECT_EQ(acquire(uid), nullptr) << uid;
    EXPECT_TRUE(log.has("ERROR: input method of the identity is not a safe name")) << uid;
  }
  engine_ = acquire(kUid);
  ASSERT_NE(engine_, nullptr);
}

TEST_F(InnerEngineTest, EveryOperationNeedsAModule) {
  std::vector<int> out;
  is::engine::tagResult result;
  EXPECT_EQ(engine_->acquire_result(result), -2);
  EXPECT_EQ(engine_->push_chars({'a'}, out), -2);
  EXPECT_EQ(engine_->push_coordinates({{1, 2}}, out), -2);
  EXPECT_EQ(engine_->push_voice_data(nullptr, 0, true), -2);
  EXPECT_EQ(engine_->select_candidate(is::engine::t_candidate_type::result, 0), -2);
  EXPECT_EQ(engine_->page_up(), -2);
  EXPECT_EQ(engine_->page_down(), -2);
  EXPECT_EQ(engine_->set_values({{"k", "v"}}), -2);
  EXPECT_EQ(engine_->clear(), -2);
  // destroy() needs a module like the other calls and does not end the client, which TearDown
  // still destroys.
  EXPECT_EQ(engine_->destroy(), -2);
}

TEST_F(InnerEngineTest, ModesAndCurrentModeTexts) {
  auto values = information();
  EXPECT_EQ(last_information_result_, -2);  // answered locally, no module yet
  // The list is sorted by language and then by mode, not by the order of the declaration files:
  // kb_zh_cn_pc_wubi comes from the second file but stands last, because zh_cn follows en_us, ss
  // and xx.
  EXPECT_EQ(values["modes"],
            "[modes]\n"
            "mode_0 = kb_en_26key:English@en_us:English\n"
            "mode_1 = kb_en_9key:T9@en_us:English\n"
            "mode_2 = kb_en_refused:Refused@en_us:English\n"
            "mode_3 = kb_s1:S1@ss:S\n"
            "mode_4 = kb_s2:S2@ss:S\n"
            "mode_5 = kb_kept:Kept@xx:X\n"
            "mode_6 = kb_late:Late@xx:X\n"
            "mode_7 = kb_noclose:NoClose@xx:X\n"
            "mode_8 = kb_twice:Twice@xx:X\n"
            "mode_9 = kb_unload:Unload@xx:X\n"
            "mode_10 = kb_zh_cn_pc_wubi:Wubi@zh_cn:Chinese\n");
  EXPECT_EQ(values["current_mode"],
            "[current_mode]\nmode = invalid:invalid@invalid:invalid#invalid\n");
  ASSERT_EQ(engine_->set_mode("kb_en_9key", "en_us"), 0);
  values = information();
  EXPECT_EQ(last_information_result_, 0);
  EXPECT_EQ(values["current_mode"], "[current_mode]\nmode = kb_en_9key:T9@en_us:English\n");
  // Setting both to "invalid" is the way to leave a mode, so it succeeds and the placeholder text
  // is back.
  ASSERT_EQ(engine_->set_mode("invalid", "invalid"), 0);
  EXPECT_EQ(information()["current_mode"],
            "[current_mode]\nmode = invalid:invalid@invalid:invalid#invalid\n");
}

TEST_F(InnerEngineTest, SetModeRefusals) {
  // The first two cases mix a real name with "invalid". In the third both names are declared, but
  // not as a pair: kb_en_26key belongs to en_us. All three are refused by the client with -2,
  // whereas a module's own refusal gives -4.
  struct Case {
    const char* mode;
    const char* language;
    const char* line;
  } cases[] = {
      {"invalid", "en_us",
       "ERROR: mode and language are invalid and non-invalid, mode: [invalid], language: [en_us] "},
      {"kb_en_26key", "invalid",
       "ERROR: mode and language are invalid and non-invalid, mode: [kb_en_26key], language: "
       "[invalid] "},
      {"kb_en_26key", "zh_cn",
       "ERROR: no module find by parameters, language: [zh_cn], mode: [kb_en_26key] "},
  };
  for (const auto& c : cases) {
    Tail log(trace_log());
    EXPECT_EQ(engine_->set_mode(c.mode, c.language), -2) << c.mode;
    EXPECT_TRUE(log.has(c.line)) << log.text();
  }
}

TEST_F(InnerEngineTest, ModulesOpenOnceAndChangeByClosingFirst) {
  Tail fake(fake_log());
  ASSERT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);
  ASSERT_EQ(engine_->set_mode("kb_en_9key", "en_us"), 0);  // same module: no reopen
  EXPECT_EQ(fake.count("open "), 1u) << fake.text();
  // The declaration says only "fake.ini"; the module receives it as a path in the folder of the
  // input method, along with the full identity.
  EXPECT_TRUE(fake.has("open " + im_dir() + "/fake.ini " + kUid + "\n")) << fake.text();
  EXPECT_TRUE(fake.has("set_mode kb_en_9key en_us\n"));
  ASSERT_EQ(engine_->set_mode("kb_zh_cn_pc_wubi", "zh_cn"), 0);  // another module
  std::string text = fake.text();
  // The search for the second "open " starts one character after the first, so it cannot find the
  // same one again. Comparing positions then shows that the old module was closed before the new
  // one opened.
  size_t close = text.find("close\n"), second_open = text.find("open ", text.find("open ") + 1);
  ASSERT_NE(close, std::string::npos) << text;
  ASSERT_NE(second_open, std::string::npos) << text;
  EXPECT_LT(close, second_open);
  EXPECT_TRUE(resident(FAKE_ENGINE));  // not declared unloadable
  // Leaving the mode closes the open module too, which makes the second close. Calls that need a
  // module give -2 again.
  ASSERT_EQ(engine_->set_mode("invalid", "invalid"), 0);
  EXPECT_EQ(fake.count("close\n"), 2u);
  EXPECT_EQ(engine_->page_down(), -2);
}

// Modes declared with one module mode switch without asking the module; the
// new pair is still what "current_mode" reports.
TEST_F(InnerEngineTest, ModesSharingAModuleModeSwitchWithoutTheModule) {
  Tail fake(fake_log());
  ASSERT_EQ(engine_->set_mode("kb_s1", "ss"), 0);
  ASSERT_EQ(engine_->set_mode("kb_s2", "ss"), 0);  // the module would refuse it
  EXPECT_FALSE(fake.has("set_mode kb_s2")) << fake.text();
  EXPECT_EQ(information()["current_mode"], "[current_mode]\nmode = kb_s2:S2@ss:S\n");
  // Both modules use the same library file, yet they are separate declarations, so the switch
  // still closes the first one.
  ASSERT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);  // another module
  EXPECT_EQ(fake.count("close\n"), 1u) << fake.text();
}

TEST_F(InnerEngineTest, RefusedModeLeavesTheModuleOpenWithoutAMode) {
  Tail fake(fake_log());
  ASSERT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);
  // The module's -4 is passed on. The earlier mode is not restored: current_mode reports none,
  // though the module stays open and takes input. Setting kb_en_26key again therefore works
  // without a second open.
  EXPECT_EQ(engine_->set_mode("kb_en_refused", "en_us"), -4);
  EXPECT_EQ(information()["current_mode"],
            "[current_mode]\nmode = invalid:invalid@invalid:invalid#invalid\n");
  std::vector<int> out;
  EXPECT_EQ(engine_->push_chars({'a'}, out), 0);  // still open
  EXPECT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);
  EXPECT_EQ(fake.count("open "), 1u) << fake.text();
}

TEST_F(InnerEngineTest, FailedOpensAreTriedAgain) {
  // Each case fails once with -3, is mended and must then succeed with the same call, so a failure
  // must not be remembered. The missing library needs nothing broken, as its file does not exist
  // yet.
  struct Case {
    const char* name;
    std::function<void()> break_it, mend_it;
    const char* mode;
    const char* language;
    std::string line;
  } cases[] = {
      {"open_engine gives null", [] { setenv("VEXA_FAKE_ENGINE_OPEN_FAIL", "1", 1); },
       [] { unsetenv("VEXA_FAKE_ENGINE_OPEN_FAIL"); }, "kb_en_26key", "en_us",
       "ERROR: open engine error. "},
      {"library missing", [] {},
       [] {
         fs::create_directories(fs::path(missing_module()).parent_path());
         fs::copy_file(FAKE_ENGINE, missing_module(), fs::copy_options::overwrite_existing);
       },
       "kb_late", "xx",
       "ERROR: open module error, module file: [" + missing_module() + "], error: ["},
  };
  for (const auto& c : cases) {
    c.break_it();
    Tail log(trace_log());
    EXPECT_EQ(engine_->set_mode(c.mode, c.language), -3) << c.name;
    EXPECT_TRUE(log.has(c.line)) << c.name << "\n" << log.text();
    EXPECT_TRUE(log.has("ERROR: open module error, module: [")) << c.name;
    c.mend_it();
    EXPECT_EQ(engine_->set_mode(c.mode, c.language), 0) << c.name;
    // Closes the module, so the next case starts without one and has to open its own.
    engine_->set_mode("invalid", "invalid");
  }
}

TEST_F(InnerEngineTest, ModuleWithoutCloseEngineIsRefusedAndUnloaded) {
  // The second attempt must log dlopen again, which shows that the refused library was not kept
  // from the first. It is unloaded although its declaration does not say unload = true.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Tail log(trace_log());
    EXPECT_EQ(engine_->set_mode("kb_noclose", "xx"), -3);
    EXPECT_TRUE(log.has("ERROR: open symbol close_engine error: [")) << log.text();
    EXPECT_TRUE(log.has("will call dlopen")) << "attempt " << attempt;
    EXPECT_FALSE(resident(NO_CLOSE_ENGINE));
  }
}

TEST_F(InnerEngineTest, UnloadableModuleIsUnloadedWhenClosed) {
  ASSERT_EQ(engine_->set_mode("kb_unload", "xx"), 0);
  EXPECT_TRUE(resident(UNLOADABLE_ENGINE));
  // Switching to another module closes this one, and its unload = true lets the library go as
  // well.
  ASSERT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);
  EXPECT_FALSE(resident(UNLOADABLE_ENGINE));
  // Destroying the client closes the module but never unloads it: objects of
  // the module may outlive the client.
  ASSERT_EQ(engine_->set_mode("kb_unload", "xx"), 0);
  destroy_engine("inner", engine_);
  EXPECT_TRUE(resident(UNLOADABLE_ENGINE));
  engine_ = acquire(kUid);
  ASSERT_NE(engine_, nullptr);
}

// A library opened through two paths holds two references: unloading it
// closes both, or it would stay resident.
TEST_F(InnerEngineTest, UnloadingClosesEveryPathOfTheLibrary) {
  // The test counts references, so it has to start with the library not loaded.
  ASSERT_FALSE(resident(TWO_PATHS_ENGINE));
  ASSERT_EQ(engine_->set_mode("kb_kept", "xx"), 0);
  ASSERT_EQ(engine_->set_mode("kb_twice", "xx"), 0);  // kept's close leaves it loaded
  EXPECT_TRUE(resident(TWO_PATHS_ENGINE));
  // Only the twice entry says unload = true, yet closing it must also drop the reference that the
  // kept entry left behind under its own path.
  ASSERT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);
  EXPECT_FALSE(resident(TWO_PATHS_ENGINE));
  ASSERT_EQ(engine_->set_mode("kb_twice", "xx"), 0);  // loaded afresh
  // Leaving the mode unloads the library just as a switch to another module does.
  ASSERT_EQ(engine_->set_mode("invalid", "invalid"), 0);
  EXPECT_FALSE(resident(TWO_PATHS_ENGINE));
}

void record_event(int event, void* context, const char* data, unsigned long size) {
  *static_cast<std::string*>(context) +=
      std::to_string(event) + ":" + std::string(data, size) + ";";
}

TEST_F(InnerEngineTest, ModuleEventsReachTheCallerAndCallsAreForwarded) {
  std::string events;
  // Installed before any module is open, so the client has to pass the handler on to the module
  // that set_mode opens next.
  engine_->install(0, &record_event, &events);
  ASSERT_EQ(engine_->set_mode("kb_en_26key", "en_us"), 0);
  std::vector<int> out;
  ASSERT_EQ(engine_->push_chars({'a'}, out), 0);
  // 77 comes from VEXA_FAKE_ENGINE_EVENT and the data is the composition after the push.
  EXPECT_EQ(events, "77:a;");
  is::engine::tagResult result;
  ASSERT_EQ(engine_->acquire_result(result), 0);
  EXPECT_EQ(result.composition, "a");
  EXPECT_EQ(result.candidates[is::engine::t_candidate_type::result],
            (std::vector<std::string>{"A1", "A2"}));
  // "a" is scripted with A1 and A2, so index 1 commits "A2".
  ASSERT_EQ(engine_->select_candidate(is::engine::t_candidate_type::result, 1), 0);
  ASSERT_EQ(engine_->acquire_result(result), 0);
  EXPECT_EQ(result.commit, "A2");
  // The handler points to a local string, and TearDown closes the module only after that string is
  // gone, so it is removed here.
  engine_->remove(0);
}

}  // namespace
