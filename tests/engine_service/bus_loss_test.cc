// The engine D-Bus services when the bus goes away or cannot be reached:
// each on a bus of its own (service_test.cc keeps one bus for its process).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "service_harness.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::test_service::PrivateBus;
using vexa::test_service::ServiceProcess;

constexpr auto kSafetyNet = 60s;

struct Kind {
  const char* type;
  int no_bus_status;  // GDBus: the name is lost (2); Qt D-Bus: not registered (1)
};

class BusLossTest : public ::testing::TestWithParam<Kind> {
 protected:
  std::string stage() const {
    return vexa::test_service::stage_application(
        VEXA_TEST_HOST, VEXA_TEST_SERVICE_DIR,
        {std::string("libvexa-engine-service-") + GetParam().type + ".so"}, "engine.ini",
        "[runtime]\ntype = inner\n");
  }
  std::string type_option() const { return std::string("--type=") + GetParam().type; }
};

// A plain GDBus caller of com.vexa.engine on the test's bus.
class Caller {
 public:
  Caller() {
    context_ = g_main_context_new();
    g_main_context_push_thread_default(context_);
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    g_main_context_pop_thread_default(context_);
  }
  ~Caller() {
    if (connection_ != nullptr) g_object_unref(connection_);
    g_main_context_unref(context_);
  }

  // Waits for the name to have an owner (`owned`) or none.
  bool wait_for_owner(bool owned) {
    g_main_context_push_thread_default(context_);
    struct State {
      bool want, reached = false;
    } state{owned};
    guint watch = g_bus_watch_name_on_connection(
        connection_, "com.vexa.engine", G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer s) {
          auto* st = static_cast<State*>(s);
          st->reached = st->reached || st->want;
        },
        [](GDBusConnection*, const gchar*, gpointer s) {
          auto* st = static_cast<State*>(s);
          st->reached = st->reached || !st->want;
        },
        &state, nullptr);
    const bool reached =
        vexa::test_service::iterate_until(context_, kSafetyNet, [&state] { return state.reached; });
    g_bus_unwatch_name(watch);
    g_main_context_pop_thread_default(context_);
    return reached;
  }

 private:
  GMainContext* context_ = nullptr;
  GDBusConnection* connection_ = nullptr;
};

// Activation then starts a fresh owner on the next call.
TEST_P(BusLossTest, LosingTheBusEndsWithTwo) {
  auto bus = std::make_unique<PrivateBus>();
  ASSERT_TRUE(bus->ok());
  ServiceProcess service(VEXA_TEST_HOST, type_option(), "--ini=" + stage());
  {
    Caller caller;
    ASSERT_TRUE(caller.wait_for_owner(true)) << service.output();
  }
  bus.reset();
  EXPECT_EQ(service.wait_exit(kSafetyNet), 2) << service.output();
}

TEST_P(BusLossTest, WithoutABusEnds) {
  ServiceProcess service(VEXA_TEST_HOST, type_option(), "--ini=" + stage(),
                         {{"DBUS_SESSION_BUS_ADDRESS", "unix:abstract=vexa-test-no-such-bus"}});
  EXPECT_EQ(service.wait_exit(kSafetyNet), GetParam().no_bus_status) << service.output();
}

INSTANTIATE_TEST_SUITE_P(Services, BusLossTest,
                         ::testing::Values(Kind{"gdbus", 2}, Kind{"qdbus", 1}),
                         [](const auto& info) { return std::string(info.param.type); });

}  // namespace
