// Typing through the GDBus panel service with the real in-process panel:
// "nihao" and space commit "你好" as the Commit signal of the identity.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "harness.h"

namespace vexa::test_panel {
namespace {

TEST(ServiceTypingTest, NihaoAndSpaceCommitNihao) {
  PrivateBus bus;
  std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  ServiceProcess service("libvexa-panel-service-gdbus.so", ini);
  BusCaller caller;
  ASSERT_TRUE(caller.wait_for_service()) << service.output();
  std::string uid = signed_identity("tester#im.module=fcitx5|im.name=vexa");
  for (unsigned vk : {0x4eu, 0x49u, 0x48u, 0x41u, 0x4fu, 0x20u}) {
    caller.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), vk));
    caller.call_ret("KeyUp", g_variant_new("(su)", uid.c_str(), vk));
  }
  auto committed = [&] {
    for (const auto& s : caller.signals()) {
      if (s.name == "Commit") return s.data;
    }
    return std::string();
  };
  for (int i = 0; i < 100 && committed().empty(); ++i) caller.pump(std::chrono::milliseconds(100));
  EXPECT_EQ(committed(), std::string("你好") + '\0') << service.output();
}

// Every file under HOME with its modification time in nanoseconds.
std::map<std::string, long long> user_files() {
  std::map<std::string, long long> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::getenv("HOME"))) {
    struct stat st {};
    if (!entry.is_regular_file() || lstat(entry.path().c_str(), &st) != 0) continue;
    files[entry.path().string()] = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  }
  return files;
}

TEST(ServiceTypingTest, ARestartWritesNoFileWhenNothingChanged) {
  PrivateBus bus;
  std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  std::string uid = signed_identity("tester#im.module=fcitx5|im.name=vexa");
  // A service run: the identity set up and a key handled, then an orderly end.
  auto run = [&] {
    ServiceProcess service("libvexa-panel-service-gdbus.so", ini);
    BusCaller caller;
    ASSERT_TRUE(caller.wait_for_service()) << service.output();
    GVariant* reply =
        caller.call("AcquireEngineStat", g_variant_new("(ss)", uid.c_str(), "supported_modals"));
    ASSERT_NE(reply, nullptr) << service.output();
    g_variant_unref(reply);
    caller.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 0x1bu));
    caller.call_ret("KeyUp", g_variant_new("(su)", uid.c_str(), 0x1bu));
    service.signal(SIGTERM);
    EXPECT_EQ(service.wait_exit(), 0) << service.output();
  };
  run();
  const auto first = user_files();
  EXPECT_FALSE(first.empty()) << "the first start prepares the user's files";
  run();
  EXPECT_EQ(user_files(), first);
}

}  // namespace
}  // namespace vexa::test_panel
