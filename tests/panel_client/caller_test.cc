// The panel caller (a host's own calls of the panel service, without
// waiting) over both transports, against the GDBus panel service with the
// scripted panel on a private bus. The test is the host: it owns the
// connection and runs its loop, as Fcitx 5 runs its sd-bus connection and
// Fcitx 4 its libdbus one.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <systemd/sd-bus.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "vexa/panel_dbus/panel_caller.h"

namespace vexa::test_panel {
namespace {

using namespace std::chrono_literals;
using vexa::panel::CPanelCaller;
using vexa::remote::tagAsyncOptions;
using vexa::remote::tagFailure;
using vexa::remote::tagReply;

const std::string kIdentity = "tester#im.module=fcitx5|im.name=vexa";

// What one completion got.
struct tagEnd {
  std::string what;
  bool ok = false;
  tagReply reply;
  tagFailure failure;
};

// The host's connection of one transport and its loop.
class Host {
 public:
  explicit Host(const std::string& transport) : transport_(transport) {
    if (transport_ == "sdbus") {
      EXPECT_GE(sd_bus_open_user(&sd_), 0);
    } else {
      connection_ = dbus_bus_get_private(DBUS_BUS_SESSION, nullptr);
      EXPECT_NE(connection_, nullptr);
      if (connection_ != nullptr) dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    }
  }
  ~Host() {
    if (sd_ != nullptr) sd_bus_flush_close_unref(sd_);
    if (connection_ != nullptr) {
      dbus_connection_close(connection_);
      dbus_connection_unref(connection_);
    }
  }

  std::unique_ptr<CPanelCaller> caller(const std::string& uid) {
    return sd_ != nullptr ? CPanelCaller::OnSdBus(sd_, uid, "")
                          : CPanelCaller::OnDBus(connection_, uid, "");
  }

  // Runs the loop until `done` holds (a safety limit of a minute).
  bool run_until(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      if (sd_ != nullptr) {
        if (sd_bus_process(sd_, nullptr) == 0) (void)sd_bus_wait(sd_, 50000);
      } else {
        (void)dbus_connection_read_write_dispatch(connection_, 50);
      }
    }
    return true;
  }

  bool is_sdbus() const { return sd_ != nullptr; }

 private:
  std::string transport_;
  sd_bus* sd_ = nullptr;
  DBusConnection* connection_ = nullptr;
};

class CallerTest : public ::testing::TestWithParam<std::string> {
 protected:
  static void SetUpTestSuite() {
    std::filesystem::create_directories(service_dir());
    bus_ = new PrivateBus(service_dir());
  }
  static std::string service_dir() {
    return std::string(getenv("VEXA_TEST_SCRATCH")) + "/caller-activation";
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    std::remove(record_path().c_str());
    ASSERT_TRUE(bus_caller_.wait_for_no_service());
    service_ = std::make_unique<ServiceProcess>("libvexa-panel-service-gdbus.so",
                                                stage_application(build_paths().scripted_panel));
    ASSERT_TRUE(bus_caller_.wait_for_service()) << service_->output();
    host_ = std::make_unique<Host>(GetParam());
    caller_ = host_->caller(signed_identity(kIdentity));
    ASSERT_NE(caller_, nullptr);
  }

  void TearDown() override {
    caller_.reset();
    host_.reset();
    service_.reset();
    EXPECT_TRUE(bus_caller_.wait_for_no_service());
  }

  // A completion that appends what it got to ends_.
  vexa::remote::tagCompletion note(const std::string& what) {
    return [this, what](bool ok, const tagReply& reply, const tagFailure& failure) {
      ends_.push_back({what, ok, reply, failure});
    };
  }

  // Tells the scripted panel something, and waits until it was heard.
  void script(const std::string& key, const std::string& value) {
    ASSERT_TRUE(caller_->SendRewrite(key, value, false, {}));
    tagFailure failure;
    auto ping = caller_->AcquireEngineStat("script.heard", {}, note("heard"), failure);
    ASSERT_NE(ping, nullptr) << failure.message;
    ASSERT_TRUE(host_->run_until([this] { return !ends_.empty(); }));
    ends_.clear();
  }

  static PrivateBus* bus_;
  BusCaller bus_caller_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<Host> host_;
  std::unique_ptr<CPanelCaller> caller_;
  std::vector<tagEnd> ends_;
};

PrivateBus* CallerTest::bus_ = nullptr;

TEST_P(CallerTest, AnswersComeInTheOrderSentWithTheirReplies) {
  script("script.value", "pinyin|english");
  script("script.answer", "key_down=1");
  tagFailure failure;
  std::vector<CPanelCaller::Call> calls;
  calls.push_back(caller_->AcquireEngineStat("supported_modals", {}, note("modes"), failure));
  calls.push_back(caller_->Key(false, 0x41, {}, note("press"), failure));
  calls.push_back(caller_->Key(true, 0x41, {}, note("release"), failure));
  calls.push_back(caller_->Mode("pinyin", "zh_CN", {}, note("mode"), failure));
  for (const auto& call : calls) ASSERT_NE(call, nullptr);
  ASSERT_TRUE(host_->run_until([this] { return ends_.size() == 4; }));
  struct tagRow {
    const char* what;
    int ret;
  } rows[] = {{"modes", 0}, {"press", 1}, {"release", 0}, {"mode", 0}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(ends_[i].what, rows[i].what);
    EXPECT_TRUE(ends_[i].ok) << ends_[i].what << ": " << ends_[i].failure.message;
    EXPECT_EQ(ends_[i].reply.ret, rows[i].ret) << ends_[i].what;
  }
  EXPECT_EQ(ends_[0].reply.value, "pinyin|english");
  EXPECT_FALSE(ends_[0].reply.sender.empty());  // the service that answered
  // The bus daemon's round trip answers on its own (it comes behind what
  // reached the connection before it, not behind answers still to come).
  auto ping = caller_->PingBus({}, note("ping"), failure);
  ASSERT_NE(ping, nullptr);
  ASSERT_TRUE(host_->run_until([this] { return ends_.size() == 5; }));
  EXPECT_EQ(ends_[4].what, "ping");
  EXPECT_TRUE(ends_[4].ok) << ends_[4].failure.message;
  EXPECT_EQ(count_records("\tkey_down\t65"), 1u);
  EXPECT_EQ(count_records("\tkey_up\t65"), 1u);
  EXPECT_EQ(count_records("\tmode\tpinyin\tzh_CN"), 1u);
  // Every call has its own serial on the connection.
  EXPECT_NE(calls[1]->serial(), 0u);
  EXPECT_LT(calls[1]->serial(), calls[2]->serial());
}

TEST_P(CallerTest, ASendAsksForNoAnswerAndKeepsItsPlace) {
  tagFailure failure;
  ASSERT_TRUE(caller_->SendKey(false, 0x42, {}));
  ASSERT_TRUE(caller_->SendRewrite("window.batch", "", true, {}));
  auto call = caller_->Key(false, 0x43, {}, note("after"), failure);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(host_->run_until([this] { return ends_.size() == 1; }));
  // The service took the sends before the call behind them, and no answer
  // of theirs reached the host.
  std::vector<std::string> lines = record_lines();
  auto at = [&lines](const std::string& part) {
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].find(part) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
  };
  ASSERT_GE(at("\tkey_down\t66"), 0);
  EXPECT_LT(at("\tkey_down\t66"), at("\trewrite_engine_stat\twindow.batch\t\ttrue"));
  EXPECT_LT(at("\trewrite_engine_stat\twindow.batch"), at("\tkey_down\t67"));
  EXPECT_EQ(ends_[0].what, "after");
}

TEST_P(CallerTest, ADroppedOrCancelledCallNeverCompletes) {
  tagFailure failure;
  auto dropped = caller_->Key(false, 0x44, {}, note("dropped"), failure);
  auto cancelled = caller_->Key(false, 0x45, {}, note("cancelled"), failure);
  auto kept = caller_->Key(false, 0x46, {}, note("kept"), failure);
  ASSERT_NE(dropped, nullptr);
  ASSERT_NE(cancelled, nullptr);
  ASSERT_NE(kept, nullptr);
  dropped.reset();
  cancelled->cancel();
  ASSERT_TRUE(host_->run_until([this] { return !ends_.empty(); }));
  ASSERT_EQ(ends_.size(), 1u);
  EXPECT_EQ(ends_[0].what, "kept");
  // The keys still reached the service: only their answers are not wanted.
  EXPECT_EQ(count_records("\tkey_down\t68"), 1u);
  EXPECT_EQ(count_records("\tkey_down\t69"), 1u);
}

TEST_P(CallerTest, ACompletionMayDropItsOwnCall) {
  tagFailure failure;
  CPanelCaller::Call call;
  bool ran = false;
  call = caller_->Key(
      false, 0x47, {},
      [&](bool ok, const tagReply&, const tagFailure&) {
        call.reset();
        ran = ok;
      },
      failure);
  ASSERT_NE(call, nullptr);
  ASSERT_TRUE(host_->run_until([&] { return call == nullptr; }));
  EXPECT_TRUE(ran);
}

TEST_P(CallerTest, ACallWithoutAnswerInTimeFailsWithNoReplyAndItsSerial) {
  tagFailure failure;
  // Answered once first, so the service runs; then it stops answering.
  auto first = caller_->Key(false, 0x48, {}, note("first"), failure);
  ASSERT_TRUE(host_->run_until([this] { return ends_.size() == 1; }));
  service_->freeze();
  tagAsyncOptions options;
  options.timeout_ms = 200;
  options.auto_start = false;
  auto late = caller_->Key(false, 0x49, options, note("late"), failure);
  ASSERT_NE(late, nullptr);
  const uint32_t serial = late->serial();
  EXPECT_NE(serial, 0u);
  if (host_->is_sdbus()) {
    ASSERT_TRUE(host_->run_until([this] { return ends_.size() == 2; }));
  } else {
    // libdbus runs a pending call's time-out only while one waits for it:
    // the host arms its own timer and waits (Fcitx 4's module does).
    late->wait();
  }
  service_->signal(SIGCONT);
  ASSERT_EQ(ends_.size(), 2u);
  EXPECT_EQ(ends_[1].what, "late");
  EXPECT_FALSE(ends_[1].ok);
  EXPECT_EQ(ends_[1].failure.name, DBUS_ERROR_NO_REPLY);
  EXPECT_TRUE(late->completed());
}

TEST_P(CallerTest, ACallerOnNoConnectionIsNone) {
  EXPECT_EQ(CPanelCaller::OnSdBus(nullptr, "x", ""), nullptr);
  EXPECT_EQ(CPanelCaller::OnDBus(nullptr, "x", ""), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Transports, CallerTest, ::testing::Values("sdbus", "dbus"));

}  // namespace
}  // namespace vexa::test_panel
