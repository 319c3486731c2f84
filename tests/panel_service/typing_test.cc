// Typing through the GDBus panel service with the real in-process panel:
// "nihao" and space commit "你好" as the Commit signal of the identity.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vexa::test_panel
