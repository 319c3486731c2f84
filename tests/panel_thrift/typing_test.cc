// Typing through the panel Thrift service with the real in-process panel:
// "nihao" and space commit "你好" as a Commit event of the identity's poll.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "thrift_test_util.h"

namespace vexa::panel::thrift::testing {
namespace {

TEST(ThriftTypingTest, NihaoAndSpaceCommitNihao) {
  const std::string ini = vexa::test_panel::stage_typing_application(VEXA_TEST_INNER_PANEL);
  std::ofstream(ini, std::ios::app)
      << "[thrift]\nsocket_u_domain_cc=" << SocketPath("typing") << "\n";
  const std::filesystem::path link =
      std::string(getenv("VEXA_APP_DIR")) + "/lib/x86_64-linux-gnu/libvexa-panel-service-thrift.so";
  if (!std::filesystem::exists(link)) std::filesystem::create_symlink(PANEL_SERVICE_THRIFT, link);
  vexa::test_panel::ServiceProcess service("libvexa-panel-service-thrift.so", ini);
  Connection c;
  for (int i = 0; i < 6000 && !c.client; ++i) {
    c = Connect(SocketPath("typing"));
    if (!c.client) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(c.client) << service.output();
  auto poller = Connect(SocketPath("typing"));
  const std::string uid = Signed("tester#im.module=fcitx5|im.name=vexa");
  for (int vk : {0x4e, 0x49, 0x48, 0x41, 0x4f, 0x20}) {
    c.client->KeyDown(uid, vk);
    c.client->KeyUp(uid, vk);
  }
  std::string committed;
  for (int i = 0; i < 12 && committed.empty(); ++i) {  // each poll waits at most 5 s
    std::vector<Event> events;
    poller.client->AcquireEvent(events, uid);
    for (const Event& e : events)
      if (e.event == 1025) committed = e.data;
  }
  EXPECT_EQ(std::string("你好") + '\0', committed) << service.output();
}

}  // namespace
}  // namespace vexa::panel::thrift::testing
