// Typing through the GDBus panel service with the real in-process panel:
// "nihao" and space commit "你好" as the Commit signal of the identity.
#include <gtest/gtest.h>

#include <memory>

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

// The process's one engine serves the first identity; a second one gets the
// fallback panel (no key handled) and its own panel once the first identity's
// only connection has left the bus.
TEST(ServiceTypingTest, ASecondIdentityFallsBackUntilTheFirstGoes) {
  PrivateBus bus;
  std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  ServiceProcess service("libvexa-panel-service-gdbus.so", ini);
  auto first = std::make_unique<BusCaller>();
  BusCaller second;
  ASSERT_TRUE(first->wait_for_service()) << service.output();
  std::string a = signed_identity("tester#im.module=fcitx5|im.name=vexa");
  std::string b = signed_identity("other#im.module=fcitx5|im.name=vexa");
  auto key = [](BusCaller& caller, const std::string& uid) {
    return caller.call_ret("KeyDown", g_variant_new("(su)", uid.c_str(), 0x4eu));
  };
  EXPECT_EQ(key(*first, a), 1) << service.output();
  EXPECT_NE(key(second, b), 1);
  EXPECT_NE(key(second, b), 1);  // asked again, still no engine
  first.reset();
  int ret = 0;
  for (int i = 0; i < 600 && (ret = key(second, b)) != 1; ++i) {
    second.pump(std::chrono::milliseconds(100));  // the service learns that the first left
  }
  EXPECT_EQ(ret, 1) << service.output();
  EXPECT_NE(service.output().find("no engine for"), std::string::npos);
}

}  // namespace
}  // namespace vexa::test_panel
