// The loop objects of the sd-bus and libdbus clients: each runs its client's
// own connection on a thread of its own, against the GDBus panel service
// (with the scripted panel) on a private bus.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "file_text.h"
#include "harness.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/panel_dbus/sdbus_panel.h"

namespace vexa::test_panel {
namespace {

const std::string kIdentity = "tester#im.module=fcitx5|im.name=vexa";

// Events raised on the loop's thread.
struct tagReceived {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> codes;
  std::vector<std::thread::id> threads;

  static void record(int code, void* self, const char*, unsigned long) {
    auto* r = static_cast<tagReceived*>(self);
    std::lock_guard<std::mutex> lock(r->mutex);
    r->codes.push_back(code);
    r->threads.push_back(std::this_thread::get_id());
    r->changed.notify_all();
  }
  // Waits for the `n`th event (a wide safety net) and returns its code.
  int wait(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, 60s, [&] { return codes.size() >= n; });
    return codes.size() >= n ? codes[n - 1] : 0;
  }
};

class LoopTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { bus_ = new PrivateBus(); }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(caller_.wait_for_no_service());
    service_ = std::make_unique<ServiceProcess>("libvexa-panel-service-gdbus.so",
                                                stage_application(build_paths().scripted_panel));
    ASSERT_TRUE(caller_.wait_for_service()) << service_->output();
  }
  void TearDown() override {
    service_.reset();
    EXPECT_TRUE(caller_.wait_for_no_service());
  }
  // A client INI with an own connection for either transport.
  static std::string client_ini() {
    std::string path = std::string(getenv("VEXA_TEST_SCRATCH")) + "/isp.ini";
    test_files::write_file(path,
                           "[sdbus]\ncreate_sdbus_by_self=true\n[dbus]\nuse_private_connection="
                           "true\ncall_timeout_ms=120000\nstart_timeout_ms=120000\n");
    return path;
  }
  // Commit and Preedit go only to connections that called with the identity:
  // the client calls once before its loop runs.
  template <class Client>
  static void introduce(Client& client) {
    std::string value;
    (void)client.acquire_engine_stat("script.value", value);
  }
  // The service's panel of our identity raises `code`.
  void emit(int code) {
    caller_.call_ret("RewriteEngineStat",
                     g_variant_new("(sssb)", signed_identity(kIdentity).c_str(), "script.emit",
                                   (std::to_string(code) + ":x").c_str(), 0));
  }

  static PrivateBus* bus_;
  BusCaller caller_;
  std::unique_ptr<ServiceProcess> service_;
};

PrivateBus* LoopTest::bus_ = nullptr;

TEST_F(LoopTest, SdbusLoopRunsTheClientsConnectionUntilStopped) {
  vexa::panel::CSDBusPanel client(client_ini(), signed_identity(kIdentity));
  tagReceived received;
  client.install(0, &tagReceived::record, &received);
  introduce(client);
  {
    vexa::panel::CSBUSPanelExtend0 loop(&client);
    loop.start();
    loop.start();  // running: no second worker
    ASSERT_TRUE(loop.running());
    emit(1025);
    EXPECT_EQ(received.wait(1), 1025);
    loop.stop();  // joins the worker
    EXPECT_FALSE(loop.running());
    loop.stop();
    loop.start();  // a stopped loop starts again
    emit(1026);
    EXPECT_EQ(received.wait(2), 1026);
  }  // destroyed while running: stops
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_EQ(received.codes.size(), 2u);
  for (auto id : received.threads) EXPECT_NE(id, std::this_thread::get_id());
  // A loop without a connection does not start.
  vexa::panel::CSBUSPanelExtend0 none(nullptr);
  none.start();
  EXPECT_FALSE(none.running());
}

TEST_F(LoopTest, DbusLoopDispatchesAPrivateConnectionOnEitherThreadKind) {
  vexa::panel::CDBusPanel client(client_ini(), signed_identity(kIdentity));
  tagReceived received;
  client.install(0, &tagReceived::record, &received);
  introduce(client);
  size_t n = 0;
  for (bool use_pthread : {true, false}) {
    vexa::panel::CDBUSPanelExtend0 loop(&client, use_pthread);
    loop.start();
    loop.start();
    ASSERT_TRUE(loop.started());
    emit(1025);
    EXPECT_EQ(received.wait(++n), 1025) << use_pthread;
    loop.stop();
    EXPECT_FALSE(loop.started());
    loop.start();
    emit(1028);
    EXPECT_EQ(received.wait(++n), 1028) << use_pthread;
  }  // destroyed while started: joins
  std::lock_guard<std::mutex> lock(received.mutex);
  EXPECT_EQ(received.codes.size(), 4u);
  for (auto id : received.threads) EXPECT_NE(id, std::this_thread::get_id());
  vexa::panel::CDBUSPanelExtend0 none(nullptr, true);
  none.start();
  EXPECT_FALSE(none.started());
}

}  // namespace
}  // namespace vexa::test_panel
