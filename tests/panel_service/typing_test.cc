// Typing through the GDBus panel service with the real in-process panel:
// "nihao" and space commit "你好" as the Commit signal of the identity.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <memory>

#include "harness.h"

namespace vexa::test_panel {
namespace {

// Types "nihao" and space as `uid`; the text committed to that identity.
std::string type_nihao(BusCaller& caller, const std::string& uid) {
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
  for (int i = 0; i < 300 && committed().empty(); ++i) caller.pump(std::chrono::milliseconds(100));
  return committed();
}

TEST(ServiceTypingTest, NihaoAndSpaceCommitNihao) {
  PrivateBus bus;
  std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  ServiceProcess service("libvexa-panel-service-gdbus.so", ini);
  BusCaller caller;
  ASSERT_TRUE(caller.wait_for_service()) << service.output();
  std::string uid = signed_identity("tester#im.module=fcitx5|im.name=vexa");
  EXPECT_EQ(type_nihao(caller, uid), std::string("你好") + '\0') << service.output();
}

// The process's one in-process engine serves the first identity; a further
// identity types through the engine service, which the bus starts on demand:
// the GDBus one or the Qt D-Bus one, whichever the activation file names.
TEST(ServiceTypingTest, ASecondIdentityTypesThroughTheEngineService) {
  namespace fs = std::filesystem;
  std::string ini = stage_typing_application(VEXA_TEST_INNER_PANEL);
  for (const std::string type : {"gdbus", "qdbus"}) {
    SCOPED_TRACE(type);
    PrivateBus bus(stage_engine_activation(ENGINE_SERVICE_HOST,
                                           fs::path(ENGINE_SERVICE_GDBUS).parent_path(), type));
    ServiceProcess service("libvexa-panel-service-gdbus.so", ini);
    BusCaller first;
    BusCaller second;
    ASSERT_TRUE(first.wait_for_service()) << service.output();
    const std::string a = signed_identity("tester#im.module=fcitx5|im.name=vexa");
    const std::string b = signed_identity("other#im.module=fcitx5|im.name=vexa");
    EXPECT_EQ(type_nihao(first, a), std::string("你好") + '\0') << service.output();
    EXPECT_EQ(type_nihao(second, b), std::string("你好") + '\0') << service.output();
    EXPECT_NE(service.output().find("will use the engine service"), std::string::npos);

    // End the engine service the bus started.
    GVariant* reply = g_dbus_connection_call_sync(
        first.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "com.vexa.engine"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(reply, nullptr);
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    kill(static_cast<pid_t>(pid), SIGTERM);
    for (int i = 0; i < 600 && kill(static_cast<pid_t>(pid), 0) == 0; ++i)
      first.pump(std::chrono::milliseconds(100));
    EXPECT_NE(kill(static_cast<pid_t>(pid), 0), 0);
  }
}

}  // namespace
}  // namespace vexa::test_panel
