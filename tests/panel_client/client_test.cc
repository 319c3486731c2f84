// The D-Bus panel clients against the GDBus panel service (with the scripted
// panel) on a private bus, loaded through the panel loader. One body runs over
// every client; each transport only says how its signals are dispatched.
#include <dbus/dbus.h>
#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QEventLoop>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "file_text.h"
#include "harness.h"
#include "vexa/panel/panel_client.h"
#include "vexa/panel/panel_signal_handler.h"
#include "vexa/panel_dbus/dbus_panel.h"
#include "vexa/panel_dbus/sdbus_panel.h"

namespace vexa::test_panel {
namespace {

using namespace std::chrono_literals;
using vexa::panel::IPanel;

const std::string kIdentity = "tester#im.module=fcitx5|im.name=vexa";

struct tagEvent {
  int code;
  std::string data;
};

void record_event(int code, void* context, const char* data, unsigned long size) {
  static_cast<std::vector<tagEvent>*>(context)->push_back({code, std::string(data, size)});
}

// Counts the deliveries to the Qt client's signal handlers (Qt D-Bus posts
// each signal to its receiver, on the receiver's thread: this one).
class HandlerDeliveries : public QObject {
 public:
  HandlerDeliveries() { QCoreApplication::instance()->installEventFilter(this); }
  ~HandlerDeliveries() override { QCoreApplication::instance()->removeEventFilter(this); }
  std::map<const QObject*, int> events;  // handler -> its event code

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    auto* handler = qobject_cast<vexa::panel::PanelSignalHandler*>(watched);
    if (handler != nullptr && event->type() == QEvent::MetaCall)
      events[handler] = handler->event_code();
    return false;
  }
};

int open_fds() {
  int n = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (readdir(dir) != nullptr) ++n;
    closedir(dir);
  }
  return n;
}

// How the signals of one transport's client are dispatched in this process.
class Dispatcher {
 public:
  explicit Dispatcher(const std::string& transport) : transport_(transport) {
    if (transport_ == "sdbus") {
      sd_bus_open_user(&sd_);
    } else if (transport_ == "dbus") {
      dbus_ = dbus_bus_get(DBUS_BUS_SESSION, nullptr);
      dbus_connection_set_exit_on_disconnect(dbus_, FALSE);
    } else if (transport_ == "qdbus" && QCoreApplication::instance() == nullptr) {
      static int argc = 1;
      static char name[] = "panel_client_test";
      static char* argv[] = {name, nullptr};
      new QCoreApplication(argc, argv);  // kept for the process: Qt wants one per process
    }
  }
  ~Dispatcher() {
    if (sd_ != nullptr) sd_bus_flush_close_unref(sd_);
    if (dbus_ != nullptr) dbus_connection_unref(dbus_);
  }
  // Makes `panel` deliver its signals here.
  void adopt(IPanel* panel) {
    if (sd_ != nullptr) vexa::panel::CSDBusPanel::setBus(sd_, panel);
  }
  // The unique name signals to the client's connection are addressed to.
  std::string unique_name() {
    const char* name = nullptr;
    if (sd_ != nullptr) sd_bus_get_unique_name(sd_, &name);
    if (dbus_ != nullptr) name = dbus_bus_get_unique_name(dbus_);
    if (transport_ == "qdbus") return QDBusConnection::sessionBus().baseService().toStdString();
    if (transport_ == "gdbus") {
      GDBusConnection* c = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
      std::string n = g_dbus_connection_get_unique_name(c);
      g_object_unref(c);
      return n;
    }
    return name != nullptr ? name : "";
  }
  // Dispatches until `done` or the safety net.
  void until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) step();
  }
  void for_a_while(std::chrono::milliseconds span) {
    until([] { return false; }, span);
  }

 private:
  void step() {
    if (sd_ != nullptr) {
      while (sd_bus_process(sd_, nullptr) > 0) {
      }
      sd_bus_wait(sd_, 20000);
    } else if (dbus_ != nullptr) {
      dbus_connection_read_write_dispatch(dbus_, 20);
    } else if (transport_ == "qdbus") {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
      std::this_thread::sleep_for(2ms);
    } else {
      GMainContext* context = g_main_context_default();
      while (g_main_context_iteration(context, FALSE)) {
      }
      std::this_thread::sleep_for(5ms);
    }
  }

  std::string transport_;
  sd_bus* sd_ = nullptr;
  DBusConnection* dbus_ = nullptr;
};

class ClientTest : public ::testing::TestWithParam<std::string> {
 protected:
  // One bus for the process: the shared connections of libdbus and GLib are
  // made once per process.
  static void SetUpTestSuite() {
    std::filesystem::create_directories(service_dir());
    bus_ = new PrivateBus(service_dir());
  }
  // The bus's activation folder: empty but for one test.
  static std::string service_dir() {
    return std::string(getenv("VEXA_TEST_SCRATCH")) + "/activation";
  }
  static void TearDownTestSuite() {
    delete bus_;
    bus_ = nullptr;
  }

  void SetUp() override {
    std::remove(record_path().c_str());
    service_ini_ = stage_application(build_paths().scripted_panel);
    start_service();
    dispatcher_ = std::make_unique<Dispatcher>(GetParam());
    client_ini_ = write_client_ini("isp.ini");
    panel_ = acquire(kIdentity);
    ASSERT_NE(panel_, nullptr);
    panel_->install(0, record_event, &events_);
  }

  void TearDown() override {
    if (panel_ != nullptr) destroy_panel(type_, panel_);
    service_.reset();
    // The next test's service must not meet this one's name on the bus.
    EXPECT_TRUE(caller_.wait_for_no_service());
  }

  void start_service() {
    ASSERT_TRUE(caller_.wait_for_no_service());
    service_ = std::make_unique<ServiceProcess>("libvexa-panel-service-gdbus.so", service_ini_);
    ASSERT_TRUE(caller_.wait_for_service()) << service_->output();
  }

  // Time-outs a loaded machine cannot outrun unless `call_timeout_ms` is
  // given: a call is answered, not timed out, however slow the service is.
  std::string write_client_ini(const std::string& name, int call_timeout_ms = 120000) {
    std::string path = std::string(getenv("VEXA_TEST_SCRATCH")) + "/" + GetParam() + "-" + name;
    test_files::write_file(path, "[runtime]\ntype=" + GetParam() + "\n[client]\n" + GetParam() +
                                     "=" + client_library() + "\n[dbus]\ncall_timeout_ms=" +
                                     std::to_string(call_timeout_ms) +
                                     "\nstart_timeout_ms=120000\n");
    return path;
  }

  std::string client_library() const {
    return std::string(VEXA_TEST_CLIENT_DIR) + "/libvexa-panel-client-" + GetParam() + ".so";
  }

  IPanel* acquire(const std::string& identity, const std::string& ini = "") {
    const char* type = "ini";
    std::string signed_form = signed_identity(identity);
    IPanel* panel =
        acquire_panel(&type, (ini.empty() ? client_ini_ : ini).c_str(), signed_form.c_str());
    type_ = type;
    if (panel != nullptr) dispatcher_->adopt(panel);
    return panel;
  }

  // Makes the panel of `identity` in the service raise an event.
  void emit_from(const std::string& identity, const std::string& what) {
    caller_.call_ret("RewriteEngineStat", g_variant_new("(sssb)", signed_identity(identity).c_str(),
                                                        "script.emit", what.c_str(), 0));
  }

  // The service's panel answers `operation` with `answer` from now on.
  void answer(const std::string& operation, int answer) {
    panel_->rewrite_engine_stat("script.answer", operation + "=" + std::to_string(answer), false);
  }

  bool is(const char* transport) const { return GetParam() == transport; }

  static PrivateBus* bus_;
  BusCaller caller_;
  std::string service_ini_, client_ini_;
  std::unique_ptr<ServiceProcess> service_;
  std::unique_ptr<Dispatcher> dispatcher_;
  const char* type_ = "ini";
  IPanel* panel_ = nullptr;
  std::vector<tagEvent> events_;
};

PrivateBus* ClientTest::bus_ = nullptr;

TEST_P(ClientTest, ForwardsEveryOperation) {
  EXPECT_EQ(panel_->create_windows(), -1);
  answer("show", 4);
  answer("key_down", 1);
  struct tagCase {
    std::function<int()> operation;
    const char* record;
    int ret;
  } cases[] = {
      {[&] { return panel_->show("status"); }, "\tshow\tstatus", 4},
      {[&] { return panel_->hide("status"); }, "\thide\tstatus", 0},
      {[&] { return panel_->page("softkeyboard", "p"); }, "\tpage\tsoftkeyboard\tp", 0},
      {[&] { return panel_->move("status", -3, 9); }, "\tmove\tstatus\t-3\t9", 0},
      {[&] { return panel_->skin("s"); }, "\tskin\ts", 0},
      {[&] { return panel_->mode("m", "l"); }, "\tmode\tm\tl", 0},
      {[&] { return panel_->resize("status", 5, 6); }, "\tresize\tstatus\t5\t6", 0},
      {[&] { return panel_->check_window_virtual(); }, "\tcheck_window_virtual", 0},
      {[&] { return panel_->key_down(0x41); }, "\tkey_down\t65", 1},
      {[&] { return panel_->key_up(-1); }, "\tkey_up\t-1", 0},
      {[&] { return panel_->touch_down("t9keyboard", 1, 2); }, "\ttouch_down\tt9keyboard\t1\t2", 0},
      {[&] { return panel_->touch_up("t9keyboard", 3, 4); }, "\ttouch_up\tt9keyboard\t3\t4", 0},
      {[&] { return panel_->touch_move("t9keyboard", 5, 6); }, "\ttouch_move\tt9keyboard\t5\t6", 0},
  };
  for (auto& c : cases) {
    EXPECT_EQ(c.operation(), c.ret) << c.record;
    EXPECT_EQ(count_records(c.record), 1u) << c.record;
  }
  for (const auto& line : record_lines()) EXPECT_EQ(line.rfind(kIdentity + "\t", 0), 0u) << line;

  panel_->rewrite_engine_stat("script.value", "值", false);
  std::string value = "old";
  EXPECT_EQ(panel_->acquire_engine_stat("current_mode", value), 0);
  EXPECT_EQ(value, "值");

  panel_->rewrite_engine_stat("script.rect", "1,2,30,40", false);
  int x = 0, y = 0, w = 0, h = 0;
  EXPECT_EQ(panel_->acquire_window_rect("status", x, y, w, h), 0);
  EXPECT_EQ(std::vector<int>({x, y, w, h}), std::vector<int>({1, 2, 30, 40}));

  panel_->rewrite_engine_stat("script.render", "2,1,4,abcd", false);
  unsigned char* data = nullptr;
  int size = 0;
  EXPECT_EQ(panel_->acquire_render_data("status", data, w, h, size), 0);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(data), size), "abcd");
  EXPECT_EQ(std::vector<int>({w, h, size}), std::vector<int>({2, 1, 4}));
  if (is("sdbus")) {
    delete[] data;  // the sd-bus client's buffers are new[] arrays
  } else {
    free(data);
  }

  // The GDBus service does not answer AcquireWorkarea: one attempt each
  // time (the service answered), and the transport's failure result.
  x = 11, y = 12;
  int ret = panel_->acquire_workarea(x, y, w, h);
  EXPECT_EQ(ret, is("dbus") ? -3 : is("qdbus") ? -1 : 0);
}

TEST_P(ClientTest, KeepsOneClientPerIniAndIdentity) {
  EXPECT_EQ(acquire(kIdentity), panel_);
  IPanel* other = acquire(kIdentity, write_client_ini("other.ini"));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, panel_);
  destroy_panel(type_, other);
  // A pointer the library did not give out, or gave out and took back, is
  // left alone.
  auto destroy_client = reinterpret_cast<destroy_panel_client_t>(
      dlsym(dlopen(client_library().c_str(), RTLD_NOW | RTLD_NOLOAD), "destroy_panel_client"));
  ASSERT_NE(destroy_client, nullptr);
  destroy_client(other);
  destroy_client(reinterpret_cast<IPanel*>(&events_));
  EXPECT_EQ(panel_->show("status"), 0);
}

TEST_P(ClientTest, RaisesTheSignalsOfItsIdentity) {
  panel_->rewrite_engine_stat("script.emit", "1025:你好", false);
  panel_->rewrite_engine_stat("script.emit", "1026", false);
  dispatcher_->until([&] { return events_.size() >= 2; });
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0].code, 1025);
  EXPECT_EQ(events_[0].data, std::string("你好") + '\0');
  EXPECT_EQ(events_[1].code, 1026);
  EXPECT_EQ(events_[1].data, "");  // an empty payload is size 0
}

// Every signal of the interface raises its event. The Qt client receives
// each at a handler of its own, whose slot the base library's meta-object
// declares.
TEST_P(ClientTest, RaisesEveryEventOfTheInterface) {
  std::unique_ptr<HandlerDeliveries> deliveries;
  if (is("qdbus")) {
    const QMetaObject& meta = vexa::panel::PanelSignalHandler::staticMetaObject;
    EXPECT_STREQ(meta.className(), "vexa::panel::PanelSignalHandler");
    EXPECT_GE(meta.indexOfSlot("callback_handler(QString,QByteArray,uint)"), 0);
    deliveries = std::make_unique<HandlerDeliveries>();
  }
  for (int code = IPanel::Commit; code <= IPanel::Preedit; ++code) {
    panel_->rewrite_engine_stat("script.emit", std::to_string(code) + ":x", false);
  }
  dispatcher_->until([&] { return events_.size() >= 11; });
  ASSERT_EQ(events_.size(), 11u);
  for (size_t i = 0; i < events_.size(); ++i) {
    EXPECT_EQ(events_[i].code, IPanel::Commit + static_cast<int>(i));
    EXPECT_EQ(events_[i].data, std::string("x") + '\0');
  }
  if (deliveries == nullptr) return;
  std::set<int> codes;
  for (const auto& [handler, code] : deliveries->events) codes.insert(code);
  EXPECT_EQ(deliveries->events.size(), 11u);
  ASSERT_EQ(codes.size(), 11u);
  EXPECT_EQ(*codes.begin(), IPanel::Commit);
  EXPECT_EQ(*codes.rbegin(), IPanel::Preedit);
}

// The service addresses a panel's signals to the connections that called
// with its identity; the clients of several identities on one connection
// each raise only their own identity's, whatever the uid or comment shares.
TEST_P(ClientTest, RaisesOnlyTheSignalsOfItsExactIdentity) {
  std::string long_comment = "im.module=fcitx5|im.name=" + std::string(20 * 1024, 'x');
  const std::string bare = "tester", longer = "tester#" + long_comment;
  IPanel* bare_panel = acquire(bare);
  IPanel* long_panel = acquire(longer);
  std::vector<tagEvent> bare_events, long_events;
  bare_panel->install(0, record_event, &bare_events);
  long_panel->install(0, record_event, &long_events);
  // Each client's connection becomes a caller of its identity.
  for (IPanel* panel : {panel_, bare_panel, long_panel}) panel->check_window_virtual();
  struct tagRow {
    std::string emitter;
    size_t own, bare, longer;
  } rows[] = {
      {kIdentity, 1, 0, 0},                                 // the client's own identity
      {"tester#im.module=fcitx5|im.name=other", 0, 0, 0},   // another comment
      {"somebody#im.module=fcitx5|im.name=vexa", 0, 0, 0},  // another user
      {bare, 0, 1, 0},                                      // no "#": an empty comment
      {longer, 0, 0, 1},                                    // a 20 KB identity
  };
  for (const auto& row : rows) {
    events_.clear(), bare_events.clear(), long_events.clear();
    for (const char* event : {"1029:x", "1027:x", "1031:x", "1035:x"})
      emit_from(row.emitter, event);
    // Each client ends with a marker of its own, sent after the row's signals.
    for (const std::string& identity : {kIdentity, bare, longer}) emit_from(identity, "1028:m");
    dispatcher_->until([&] {
      return events_.size() >= 1 + 4 * row.own && bare_events.size() >= 1 + 4 * row.bare &&
             long_events.size() >= 1 + 4 * row.longer;
    });
    EXPECT_EQ(events_.size(), 4 * row.own + 1) << row.emitter.substr(0, 60);
    EXPECT_EQ(bare_events.size(), 4 * row.bare + 1) << row.emitter.substr(0, 60);
    EXPECT_EQ(long_events.size(), 4 * row.longer + 1) << row.emitter.substr(0, 60);
    for (auto* events : {&events_, &bare_events, &long_events}) {
      ASSERT_FALSE(events->empty());
      EXPECT_EQ(events->back().code, 1028);
    }
  }
  destroy_panel(type_, bare_panel);
  destroy_panel(type_, long_panel);
}

TEST_P(ClientTest, IgnoresSignalsFromAnyoneButTheService) {
  panel_->check_window_virtual();  // the service's signals of kIdentity come to this client
  const char* uid = kIdentity.c_str();
  GVariant* body =
      g_variant_new("(s@ayu)", uid, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "\n", 2, 1), 2u);
  g_variant_ref_sink(body);
  // A broadcast with the service's interface and path, and a unicast to the
  // client's connection.
  g_dbus_connection_emit_signal(caller_.connection(), nullptr, "/com/vexa/panel", "com.vexa.panel",
                                "Commit", body, nullptr);
  std::string me = dispatcher_->unique_name();
  g_dbus_connection_emit_signal(caller_.connection(), me.c_str(), "/com/vexa/panel",
                                "com.vexa.panel", "Commit", body, nullptr);
  g_variant_unref(body);
  g_dbus_connection_flush_sync(caller_.connection(), nullptr, nullptr);
  emit_from(kIdentity, "1028:marker");  // the service's own signal comes after them
  dispatcher_->until([&] { return !events_.empty(); });
  dispatcher_->for_a_while(100ms);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].code, 1028);
}

TEST_P(ClientTest, SendsABatchAsOneCall) {
  IPanel::tagBatchContext ctx;
  ASSERT_EQ(panel_->rewrite_engine_stat_batch_start(ctx, 5), 0);
  for (int i = 0; i < 5; ++i) {
    panel_->rewrite_engine_stat_batch(ctx, "k" + std::to_string(i), "v", true);
  }
  panel_->rewrite_engine_stat_batch_finish(ctx, true);
  EXPECT_EQ(count_records("\trewrite_engine_stat\t"), 1u);
  EXPECT_EQ(count_records("\trewrite_engine_stat\t__batch__"), 1u);
}

TEST_P(ClientTest, AFrozenServiceCostsOneShortTimeoutAndSeesTheKeyOnce) {
  IPanel* panel = acquire(kIdentity, write_client_ini("short.ini", 500));
  ASSERT_NE(panel, nullptr);
  ASSERT_EQ(panel->key_down(0x41), 0);  // answered: the short timeout applies now
  service_->freeze();
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(panel->key_down(0x42), 0);
  auto spent = std::chrono::steady_clock::now() - start;
  service_->signal(SIGCONT);
  EXPECT_LT(spent, 5s);  // safety net; the configured timeout is 500 ms
  EXPECT_EQ(panel->key_down(0x43), 0);
  // The resumed service may answer later than the short timeout; it takes
  // the calls in order, so once the last is recorded the others are too.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (count_records("\tkey_down\t67") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(count_records("\tkey_down\t67"), 1u);
  // Never sent twice. The libdbus and sd-bus clients, having waited twice
  // their bound, told the service they gave up on the key; the resumed
  // service runs it only when it began it before that word was read.
  if (std::string(type_) == "dbus" || std::string(type_) == "sdbus") {
    EXPECT_LE(count_records("\tkey_down\t66"), 1u);
  } else {
    EXPECT_EQ(count_records("\tkey_down\t66"), 1u);
  }
  destroy_panel(type_, panel);
}

TEST_P(ClientTest, SurvivesAServiceRestartWithoutLeaking) {
  service_->signal(SIGTERM);
  ASSERT_EQ(service_->wait_exit(), 0);
  int fds = open_fds();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(panel_->key_down(0x41), 0);
  EXPECT_LE(open_fds(), fds + 1);
  start_service();
  dispatcher_->for_a_while(100ms);  // the owner change reaches the client
  panel_->rewrite_engine_stat("script.emit", "1025:a", false);
  const auto count = [this](int code) {
    return std::count_if(events_.begin(), events_.end(),
                         [code](const tagEvent& e) { return e.code == code; });
  };
  dispatcher_->until([&] { return count(1025) > 0; });
  dispatcher_->for_a_while(100ms);
  // The new service's event once, and the host told once that the old one left.
  EXPECT_EQ(count(1025), 1);
  EXPECT_EQ(count(IPanel::ServiceGone), 1);
  EXPECT_EQ(events_.size(), 2u);
}

// The client names the service owner that answered it without a call, and
// a service the bus cannot start is not started again per call: calls answer
// at once for a few seconds (the bound is computed from the time the calls
// took, so that a slow machine does not fail it).
TEST_P(ClientTest, NamesItsServiceAndBacksOffOneThatCannotStart) {
  ASSERT_EQ(panel_->key_down(0x41), 0);
  GVariant* owner = g_dbus_connection_call_sync(
      caller_.connection(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", "com.vexa.panel"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  const char* name = nullptr;
  g_variant_get(owner, "(&s)", &name);
  std::string value;
  EXPECT_EQ(panel_->acquire_engine_stat(vexa::panel::kServiceOwnerKey, value), 0);
  EXPECT_EQ(value, std::string(vexa::panel::kServiceOwnerPrefix) + name);
  g_variant_unref(owner);
  EXPECT_EQ(count_records("__service_owner__"), 0u) << "never sent";

  const std::string scratch = getenv("VEXA_TEST_SCRATCH");
  const std::string count = scratch + "/" + GetParam() + "-activations";
  const std::string standin = scratch + "/" + GetParam() + "-exits-at-once.sh";
  std::remove(count.c_str());
  test_files::write_file(standin, "#!/bin/sh\necho started >> " + count + "\nexit 3\n");
  chmod(standin.c_str(), 0755);
  const std::string service_file = service_dir() + "/com.vexa.panel.service";
  test_files::write_file(service_file,
                         "[D-BUS Service]\nName=com.vexa.panel\nExec=" + standin + "\n");
  const auto reload = [&] {
    GVariant* r = g_dbus_connection_call_sync(caller_.connection(), "org.freedesktop.DBus",
                                              "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                              "ReloadConfig", nullptr, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 25000, nullptr, nullptr);
    if (r != nullptr) g_variant_unref(r);
  };
  reload();
  service_.reset();
  ASSERT_TRUE(caller_.wait_for_no_service());
  dispatcher_->until([&] {
    std::string v;
    panel_->acquire_engine_stat(vexa::panel::kServiceOwnerKey, v);
    return v == vexa::panel::kServiceOwnerPrefix;
  });
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_EQ(panel_->key_down(0x41 + i), 0) << i;
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::remove(service_file.c_str());
  reload();
  const std::string started = test_files::read_file(count);
  const auto n = static_cast<size_t>(std::count(started.begin(), started.end(), '\n'));
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 1 + static_cast<size_t>(std::ceil(took / 3.0))) << took << " s";
}

TEST_P(ClientTest, ADestroyedClientGetsNoSignals) {
  panel_->check_window_virtual();  // its connection stays a caller of the identity
  destroy_panel(type_, panel_);
  panel_ = nullptr;
  for (int code = 1025; code <= 1035; ++code) emit_from(kIdentity, std::to_string(code) + ":x");
  dispatcher_->for_a_while(300ms);
  EXPECT_TRUE(events_.empty());
}

TEST_P(ClientTest, AnswersWhetherTheServiceRuns) {
  using check_t = int (*)();
  const char* symbols[] = {"_ZN4vexa5panel11CSDBusPanel23check_service_has_ownerEv",
                           "_ZN4vexa5panel10CDBusPanel23check_service_has_ownerEv",
                           "_ZN4vexa5panel11CGDBusPanel23check_service_has_ownerEv",
                           "_ZN4vexa5panel11CQDBusPanel23check_service_has_ownerEv"};
  void* library = dlopen(client_library().c_str(), RTLD_NOW | RTLD_NOLOAD);
  check_t check = nullptr;
  for (const char* symbol : symbols) {
    if (check == nullptr) check = reinterpret_cast<check_t>(dlsym(library, symbol));
  }
  ASSERT_NE(check, nullptr);
  EXPECT_EQ(check(), 0);
  service_.reset();
  ASSERT_TRUE(caller_.wait_for_no_service());
  EXPECT_EQ(check(), -1);
}

INSTANTIATE_TEST_SUITE_P(Transports, ClientTest,
                         ::testing::Values("sdbus", "dbus", "gdbus", "qdbus"));

}  // namespace
}  // namespace vexa::test_panel

namespace vexa::test_panel {
namespace {

class SdbusClientTest : public ClientTest {};

TEST_P(SdbusClientTest, ALentBusOutlivesTheClientAndCarriesEachSignalOnce) {
  sd_bus* lender = nullptr;
  ASSERT_GE(sd_bus_open_user(&lender), 0);
  vexa::panel::CSDBusPanel::setBus(lender, panel_);
  vexa::panel::CSDBusPanel::setBus(lender, panel_);  // again: still one match per signal
  vexa::panel::CSDBusPanel::setBus(nullptr, panel_);
  vexa::panel::CSDBusPanel::setBus(lender, nullptr);
  panel_->rewrite_engine_stat("script.emit", "1025:a", false);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (events_.empty() && std::chrono::steady_clock::now() < deadline) {
    while (sd_bus_process(lender, nullptr) > 0) {
    }
    sd_bus_wait(lender, 20000);
  }
  for (int i = 0; i < 10; ++i) {
    while (sd_bus_process(lender, nullptr) > 0) {
    }
    sd_bus_wait(lender, 10000);
  }
  EXPECT_EQ(events_.size(), 1u);
  destroy_panel(type_, panel_);
  panel_ = nullptr;
  // The lender's reference and connection are untouched.
  const char* name = nullptr;
  EXPECT_GE(sd_bus_get_unique_name(lender, &name), 0);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  EXPECT_GE(sd_bus_call_method(lender, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetId", &error, &reply, ""),
            0);
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(lender);
}

INSTANTIATE_TEST_SUITE_P(Transports, SdbusClientTest, ::testing::Values("sdbus"));

}  // namespace
}  // namespace vexa::test_panel

namespace vexa::test_panel {
namespace {

class DbusClientTest : public ClientTest {};

TEST_P(DbusClientTest, ALentConnectionCarriesEachSignalOnceAndStaysTheLenders) {
  // libdbus keeps the session address of its first use; this suite's bus is
  // a new one.
  DBusConnection* lender =
      dbus_connection_open_private(getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr);
  ASSERT_NE(lender, nullptr);
  ASSERT_TRUE(dbus_bus_register(lender, nullptr));
  dbus_connection_set_exit_on_disconnect(lender, FALSE);
  vexa::panel::CDBusPanel::setConnection(lender, panel_);
  vexa::panel::CDBusPanel::setConnection(lender, panel_);  // again: still one filter
  vexa::panel::CDBusPanel::setConnection(nullptr, panel_);
  vexa::panel::CDBusPanel::setConnection(lender, nullptr);
  panel_->rewrite_engine_stat("script.emit", "1025:a", false);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (events_.empty() && std::chrono::steady_clock::now() < deadline) {
    dbus_connection_read_write_dispatch(lender, 20);
  }
  for (int i = 0; i < 10; ++i) dbus_connection_read_write_dispatch(lender, 10);
  EXPECT_EQ(events_.size(), 1u);
  destroy_panel(type_, panel_);
  panel_ = nullptr;
  // The lender's connection is still open and usable.
  EXPECT_TRUE(dbus_connection_get_is_connected(lender));
  DBusMessage* m = dbus_message_new_method_call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "GetId");
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(lender, m, 30000, nullptr);
  EXPECT_NE(reply, nullptr);
  if (reply != nullptr) dbus_message_unref(reply);
  dbus_message_unref(m);
  dbus_connection_close(lender);
  dbus_connection_unref(lender);
}

INSTANTIATE_TEST_SUITE_P(Transports, DbusClientTest, ::testing::Values("dbus"));

}  // namespace
}  // namespace vexa::test_panel
