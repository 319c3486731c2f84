// The Qt D-Bus engine client needs a QCoreApplication: without one it gives
// no engine (and says so) rather than one whose events never arrive.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <string>

#include "file_text.h"
#include "service_harness.h"
#include "vexa/engine/engine_client.h"

namespace {

TEST(EngineQdbusClient, GivesNullWithoutAnApplication) {
  vexa::test_service::PrivateBus bus;
  ASSERT_TRUE(bus.ok());
  ASSERT_EQ(QCoreApplication::instance(), nullptr);
  std::string ini = std::string(getenv("VEXA_TEST_SCRATCH")) + "/qdbus.ini";
  vexa::test_files::write_file(ini, std::string("[runtime]\ntype=qdbus\n[client]\nqdbus=") +
                                        VEXA_TEST_CLIENT_DIR + "/libvexa-engine-client-qdbus.so\n");
  const char* type = "ini";
  EXPECT_EQ(acquire_engine(&type, ini.c_str(), "tester#im.module=fcitx5|im.name=vexa"), nullptr);
}

}  // namespace
