// The panel server object without the host: panels outlive it, and an event
// they raise after it ended reaches nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "lws/lws_panel_server.h"
#include "vexa/panel/panel_client.h"
#include "vexa/utility/identity.h"

namespace vexa::panel::lws_service {
namespace {

TEST(LwsPanelServer, EventsAfterTheServerEndedAreDropped) {
  std::string ini = std::string(getenv("VEXA_TEST_SCRATCH")) + "/server.ini";
  std::ofstream(ini) << "[runtime]\ntype=inner\n[client]\ninner=" VEXA_TEST_SCRIPTED_PANEL "\n";
  auto server = std::make_unique<lws_panel_server>(0, nullptr, false, nullptr, nullptr, nullptr,
                                                   vexa::helper::lws_policy{});
  ASSERT_TRUE(server->ok());
  EXPECT_GT(server->port(), 0);
  server->set_ini(ini);
  std::string uid = "tester#im.module=fcitx5|im.name=vexa";
  ASSERT_EQ(vexa::helper::signature_uid_with_comment(uid), 0);
  IPanel* panel = server->acquire_panel(uid.c_str());
  ASSERT_NE(panel, nullptr);
  EXPECT_EQ(server->acquire_panel(uid.c_str()), panel);  // set up once
  EXPECT_EQ(panel->call(IPanel::Commit, "a", 2), 0);     // no listener yet: dropped
  server.reset();
  // The relay is gone from the panel; under ASan a stale one would be caught here.
  EXPECT_EQ(panel->call(IPanel::Commit, "b", 2), 0);
  EXPECT_EQ(panel->remove(0), -1);
  destroy_panel("inner", panel);
}

}  // namespace
}  // namespace vexa::panel::lws_service
