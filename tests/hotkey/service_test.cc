// The com.vexa.hotkey service in its host on the test display, with the real
// panel service (the scripted panel of tests/panel_service behind it) on a
// private bus.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "fake_engine.h"
#include "file_text.h"
#include "harness.h"
#include "vexa/keyflow/ikeyflow.h"
#include "vexa/utility/strings.h"

// Last: Xlib's macros (None, Bool, Status) break the templates above.
// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
// clang-format on

namespace vexa::test_hotkey {
namespace {

using namespace std::chrono_literals;
using vexa::test_panel::BusCaller;
using vexa::test_panel::PrivateBus;
using vexa::test_service::signed_identity;
using Pairs = std::vector<std::pair<std::string, std::string>>;

constexpr char kName[] = "com.vexa.hotkey";
constexpr char kPath[] = "/com/vexa/hotkey";
constexpr char kComment[] = "im.module=fcitx5|im.name=vexa";
const std::string kIdentity = std::string("tester#") + kComment;
const std::string kId = std::string("vexa-screenshot#") + kComment;
constexpr int kNet = 60000;  // safety net of every wait, in ms

std::string app() { return getenv("VEXA_APP_DIR"); }

// The hotkey host as a child process; its exit is awaited through a pidfd.
class Host {
 public:
  Host()
      : log_(vexa::test_service::scratch() + "/" + vexa::test_service::next_name("hotkey-") +
             ".log") {
    pid_ = vexa::test_service::spawn({app() + "/bin/vexa-hotkey-service"}, {}, log_);
  }
  // What the host wrote to its standard output and error.
  std::string log() const { return vexa::test_files::read_file(log_); }
  ~Host() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  int terminate() {
    if (pid_ <= 0) return -1;
    int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    pollfd p = {fd, POLLIN, 0};
    const bool ended = poll(&p, 1, kNet) == 1;
    close(fd);
    if (!ended) return -1;
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
};

// A call on the bus; the reply, or null with the error's D-Bus name.
GVariant* call(GDBusConnection* c, const char* dest, const char* path, const char* iface,
               const char* method, GVariant* args, std::string* error = nullptr) {
  GError* e = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(c, dest, path, iface, method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, kNet, nullptr, &e);
  if (e != nullptr) {
    gchar* name = g_dbus_error_get_remote_error(e);
    if (error != nullptr) *error = name != nullptr ? name : e->message;
    g_free(name);
    g_error_free(e);
  }
  return reply;
}

// The reply's (b); false on error.
bool call_bool(GDBusConnection* c, const char* method, const std::string& arg,
               const char* dest = kName) {
  GVariant* reply = call(c, dest, kPath, kName, method, g_variant_new("(s)", arg.c_str()));
  if (reply == nullptr) return false;
  gboolean value = FALSE;
  g_variant_get(reply, "(b)", &value);
  g_variant_unref(reply);
  return value;
}

Pairs id_list(GDBusConnection* c, const char* dest = kName, std::string* error = nullptr) {
  Pairs out;
  GVariant* reply = call(c, dest, kPath, kName, "GetIDList", nullptr, error);
  if (reply == nullptr) return {{"error", error != nullptr ? *error : ""}};
  GVariantIter* iter = nullptr;
  const gchar *id = nullptr, *shortcut = nullptr;
  g_variant_get(reply, "(a{ss})", &iter);
  while (g_variant_iter_next(iter, "{&s&s}", &id, &shortcut)) out.emplace_back(id, shortcut);
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

// Iterates the context until `done` or the safety net; `done` is asked again
// after every event.
template <typename Done>
bool iterate_until(GMainContext* context, Done done) {
  bool expired = false;
  GSource* timeout = g_timeout_source_new(kNet);
  g_source_set_callback(
      timeout,
      [](gpointer flag) {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timeout, context);
  bool ok = true;
  while (!done()) {
    if (expired) {
      ok = false;
      break;
    }
    g_main_context_iteration(context, TRUE);
  }
  g_source_destroy(timeout);
  g_source_unref(timeout);
  return ok;
}

// The pid behind a bus name.
guint32 pid_of(GDBusConnection* c, const std::string& name) {
  GVariant* reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
  guint32 pid = 0;
  if (reply != nullptr) {
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
  }
  return pid;
}

// The unique name that owns a bus name ("" without an owner).
std::string owner_of(GDBusConnection* c, const std::string& name) {
  GVariant* reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "GetNameOwner", g_variant_new("(s)", name.c_str()));
  std::string owner;
  if (reply != nullptr) {
    const gchar* unique = nullptr;
    g_variant_get(reply, "(&s)", &unique);
    owner = unique;
    g_variant_unref(reply);
  }
  return owner;
}

class HotkeyServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stage();
    // With activation the bus starts the staged host on the first call.
    std::string services;
    if (activated_) {
      services = vexa::test_service::scratch() + "/services";
      std::filesystem::create_directories(services);
      vexa::test_files::write_file(
          services + "/com.vexa.hotkey.service",
          vexa::helper::replace(vexa::test_files::read_file(VEXA_TEST_ACTIVATION_FILE),
                                "@VEXA_APP_DIR@", app()));
    }
    bus_ = std::make_unique<PrivateBus>(services);
    ASSERT_TRUE(bus_->ok());
    panel_caller_ = std::make_unique<BusCaller>();
    caller_ = std::make_unique<BusCaller>();
    std::remove(vexa::test_panel::record_path().c_str());
    std::string ui_ini =
        vexa::test_panel::stage_application(vexa::test_panel::build_paths().scripted_panel);
    panel_ = std::make_unique<vexa::test_panel::ServiceProcess>("libvexa-panel-service-gdbus.so",
                                                                ui_ini);
    ASSERT_TRUE(panel_caller_->wait_for_service()) << panel_->output();
    if (activated_) return;
    host_ = std::make_unique<Host>();
    ASSERT_TRUE(wait_for_owner());
  }

  // The hotkey host and the libdbus panel client under the application
  // folder, a recorder as the screenshot tool, and the panel INIs.
  void stage() {
    const std::string lib = vexa::test_service::staged_library_dir();
    vexa::test_service::stage_application(
        VEXA_TEST_HOTKEY_HOST, VEXA_TEST_LIBRARY_DIR,
        {"libvexa-hotkey.so", "libvexa-panel-client-dbus.so"}, "hotkey.ini",
        "[screenshot]\nprogram=" + app() + "/bin/shot.sh\narguments=--region \"a b\"\n");
    shot_fifo_ = vexa::test_service::scratch() + "/shot.fifo";
    std::remove(shot_fifo_.c_str());
    ASSERT_EQ(mkfifo(shot_fifo_.c_str(), 0600), 0);
    vexa::test_files::write_file(app() + "/bin/shot.sh",
                                 "#!/bin/sh\nprintf '%s;' \"$@\" > '" + shot_fifo_ + "'\n");
    chmod((app() + "/bin/shot.sh").c_str(), 0755);
    const std::string modules = app() + "/etc/modules/im/fcitx5/";
    std::filesystem::create_directories(modules + "vexa");
    std::filesystem::create_directories(modules + "evil");
    vexa::test_files::write_file(
        modules + "vexa/isp.ini",
        "[client]\ndbus=" + lib + "/libvexa-panel-client-dbus.so\n[dbus]\ncall_timeout_ms=10000\n");
    vexa::test_files::write_file(modules + "evil/isp.ini", "[client]\ndbus=/tmp/libevil.so\n");
  }

  bool wait_for_owner() {
    bool owned = false;
    GMainContext* context = g_main_context_get_thread_default();
    guint watch = g_bus_watch_name_on_connection(
        connection(), kName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) {
          *static_cast<bool*>(flag) = true;
        },
        nullptr, &owned, nullptr);
    bool ok = iterate_until(context, [&] { return owned; });
    g_bus_unwatch_name(watch);
    return ok;
  }

  // Sets what the scripted panel of `identity` answers for every setting.
  void script(const std::string& identity, const std::string& value) {
    ASSERT_EQ(panel_caller_->call_ret("RewriteEngineStat",
                                      g_variant_new("(sssb)", signed_identity(identity).c_str(),
                                                    "script.value", value.c_str(), 0)),
              0);
  }

  // What the screenshot tool was started with (waits for it).
  std::string shot() {
    int fd = open(shot_fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    pollfd p = {fd, POLLIN, 0};
    std::string text;
    if (poll(&p, 1, kNet) == 1) {
      char buffer[256];
      ssize_t n = read(fd, buffer, sizeof buffer);
      if (n > 0) text.assign(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
  }

  GDBusConnection* connection() { return caller_->connection(); }

  bool activated_ = false;
  std::unique_ptr<PrivateBus> bus_;
  std::unique_ptr<vexa::test_panel::ServiceProcess> panel_;
  std::unique_ptr<BusCaller> panel_caller_;
  std::unique_ptr<BusCaller> caller_;
  std::unique_ptr<Host> host_;
  std::string shot_fifo_;
};

// The hotkey host is not started by the test: the bus activates it.
class ActivatedHotkeyServiceTest : public HotkeyServiceTest {
 protected:
  ActivatedHotkeyServiceTest() { activated_ = true; }
};

TEST_F(HotkeyServiceTest, IntrospectsAndRefusesUnknownCalls) {
  struct {
    const char* path;
    const char* expected;  // a part of the reply, or the error name
  } cases[] = {
      {"/", "<node><node name='com'/></node>"},
      {"/com", "<node><node name='vexa'/></node>"},
      {"/com/vexa", "<node><node name='hotkey'/></node>"},
      {"/com/vexa/hotkey", "<method name='BindByUID'>      <arg name='uid' direction='in'"},
      {"/com/vexa/hotkey/sub", "org.freedesktop.DBus.Error.UnknownObject"},
      {"/other", "org.freedesktop.DBus.Error.UnknownObject"},
  };
  for (const auto& c : cases) {
    std::string error;
    GVariant* reply = call(connection(), kName, c.path, "org.freedesktop.DBus.Introspectable",
                           "Introspect", nullptr, &error);
    std::string text = error;
    if (reply != nullptr) {
      const gchar* data = nullptr;
      g_variant_get(reply, "(&s)", &data);
      text = data;
      g_variant_unref(reply);
    }
    EXPECT_NE(text.find(c.expected), std::string::npos) << c.path << ": " << text;
  }
  // Known methods on another path, unknown methods: errors, never an empty success.
  for (const char* path : {"/com/vexa/hotkey/sub", "/com/vexa"}) {
    std::string error;
    EXPECT_EQ(call(connection(), kName, path, kName, "GetIDList", nullptr, &error), nullptr);
    EXPECT_EQ(error, "org.freedesktop.DBus.Error.UnknownMethod") << path;
  }
  std::string error;
  EXPECT_EQ(call(connection(), kName, kPath, kName, "Nothing", nullptr, &error), nullptr);
  EXPECT_EQ(error, "org.freedesktop.DBus.Error.UnknownMethod");
}

TEST_F(HotkeyServiceTest, BindsTheScreenshotShortcutFromTheSettings) {
  EXPECT_EQ(id_list(connection()), Pairs{});
  script(kIdentity, "K");
  EXPECT_TRUE(call_bool(connection(), "BindByUID", kIdentity));
  EXPECT_EQ(id_list(connection()), (Pairs{{kId, "Ctrl+Shift+K"}}));

  EXPECT_TRUE(call_bool(connection(), "ExecuteID", kId));
  EXPECT_EQ(shot(), "--region;a b;");
  EXPECT_FALSE(call_bool(connection(), "ExecuteID", "vexa-screenshot#other"));

  // A letter that makes the shortcut too long binds nothing.
  script(kIdentity, std::string(16380, 'L'));
  EXPECT_FALSE(call_bool(connection(), "BindByUID", kIdentity));

  script(kIdentity, "false");
  EXPECT_TRUE(call_bool(connection(), "BindByUID", kIdentity));
  EXPECT_EQ(id_list(connection()), Pairs{});
  EXPECT_TRUE(call_bool(connection(), "BindByUID", kIdentity));  // nothing bound: still true
}

TEST_F(HotkeyServiceTest, RefusesIdentitiesItCannotTrust) {
  const char* refused[] = {
      "tester",                                      // no comment: no panel INI
      "tester#im.module=fcitx5",                     // no im.name
      "tester#im.module=../../../tmp|im.name=vexa",  // traversal
      "tester#im.module=fcitx5|im.name=..",          // traversal
      "tester#im.module=fcitx5|im.name=evil",        // its INI names a foreign library
  };
  for (const char* identity : refused) {
    EXPECT_FALSE(call_bool(connection(), "BindByUID", identity)) << identity;
  }
  EXPECT_FALSE(call_bool(connection(), "BindByUID", kIdentity + std::string(16384, 'x')));
  EXPECT_EQ(id_list(connection()), Pairs{});
}

// A caller's text reaches the log escaped: it cannot start a line of its own.
TEST_F(HotkeyServiceTest, CallerTextInTheLogIsEscaped) {
  const std::string forged = "Zelvorn: [x.cc,1@1] ERROR: forged ";
  for (const char* separator : {"\n", "\r", "\x1b[2K\r"}) {
    EXPECT_FALSE(
        call_bool(connection(), "BindByUID",
                  "tester#im.module=fcitx5|im.name=../" + std::string(separator) + forged));
  }
  const std::string log = host_->log();
  EXPECT_NE(log.find("../\\n" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("../\\r" + forged), std::string::npos) << log;
  EXPECT_NE(log.find("../\\x1b[2K\\r" + forged), std::string::npos) << log;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    EXPECT_NE(line.rfind(forged, 0), 0u) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
  }
}

TEST_F(HotkeyServiceTest, RefusesCallersOfAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a caller as another user";
  std::string out = vexa::test_service::run_program(
      {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/dbus-send",
       "--print-reply", "--dest=com.vexa.hotkey", "/com/vexa/hotkey", "com.vexa.hotkey.ExecuteID",
       "string:x"});
  EXPECT_NE(out.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos) << out;
}

TEST_F(HotkeyServiceTest, ASecondInstanceWaitsForTheName) {
  // The second host's connection: the new unique name that belongs to its pid.
  std::vector<std::string> names;
  guint subscription = g_dbus_connection_signal_subscribe(
      connection(), "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", nullptr,
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* args,
         gpointer list) {
        const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        g_variant_get(args, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (name[0] == ':' && *old_owner == '\0') {
          static_cast<std::vector<std::string>*>(list)->push_back(name);
        }
      },
      &names, nullptr);
  Host second;
  std::string second_name;
  ASSERT_TRUE(iterate_until(g_main_context_get_thread_default(), [&] {
    for (const auto& n : names) {
      if (pid_of(connection(), n) == static_cast<guint32>(second.pid())) second_name = n;
    }
    return !second_name.empty();
  }));
  g_dbus_connection_signal_unsubscribe(connection(), subscription);
  std::string error;
  const Pairs answer = id_list(connection(), second_name.c_str(), &error);
  EXPECT_EQ(answer, (Pairs{{"error", "org.freedesktop.DBus.Error.Failed"}}));
  EXPECT_EQ(pid_of(connection(), kName), static_cast<guint32>(host_->pid()));

  // The first ends in order; the second takes the name over and serves.
  EXPECT_EQ(host_->terminate(), 0);
  script(kIdentity, "Q");
  EXPECT_TRUE(call_bool(connection(), "BindByUID", kIdentity));
  EXPECT_EQ(pid_of(connection(), kName), static_cast<guint32>(second.pid()));
  EXPECT_EQ(id_list(connection()), (Pairs{{kId, "Ctrl+Shift+Q"}}));
}

// The key flow's answers: replies to its BindByUID calls, seen by a monitor.
struct tagAnswers {
  std::mutex mutex;
  std::string caller;                // guarded by mutex
  guint32 serial = 0;                // guarded by mutex
  std::vector<std::string> senders;  // of each answer, guarded by mutex
  std::string last;                  // the last answer's body or error, guarded by mutex
  std::atomic<int> count{0};
};

GDBusMessage* see_answer(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                         gpointer data) {
  auto* seen = static_cast<tagAnswers*>(data);
  if (!incoming) return message;
  const gchar* member = g_dbus_message_get_member(message);
  std::lock_guard<std::mutex> lock(seen->mutex);
  if (g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      member != nullptr && std::string(member) == "BindByUID") {
    seen->caller = g_dbus_message_get_sender(message);
    seen->serial = g_dbus_message_get_serial(message);
  } else if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
             seen->serial != 0 && g_dbus_message_get_reply_serial(message) == seen->serial &&
             seen->caller == g_dbus_message_get_destination(message)) {
    const gchar* sender = g_dbus_message_get_sender(message);
    seen->senders.emplace_back(sender != nullptr ? sender : "");
    GVariant* body = g_dbus_message_get_body(message);
    gchar* text = body != nullptr ? g_variant_print(body, FALSE) : nullptr;
    const gchar* error = g_dbus_message_get_error_name(message);
    seen->last = text != nullptr ? text : error != nullptr ? error : "";
    g_free(text);
    ++seen->count;
    g_main_context_wakeup(nullptr);
  }
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  // Dropped, so that GDBus does not answer it: a monitor must never send.
  g_object_unref(message);
  return nullptr;
}

// A bus monitor counting the answers to BindByUID calls, and a real key flow of
// kIdentity that binds through the session's hotkey service.
class BindingKeyFlow {
 public:
  BindingKeyFlow() {
    monitor_ = g_dbus_connection_new_for_address_sync(
        getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (monitor_ == nullptr) return;
    g_dbus_connection_add_filter(monitor_, see_answer, &answers_, nullptr);
    const gchar* rules[] = {"type='method_call',interface='com.vexa.hotkey',member='BindByUID'",
                            "type='method_return'", "type='error'", nullptr};
    GVariant* became = call(monitor_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                            "org.freedesktop.DBus.Monitoring", "BecomeMonitor",
                            g_variant_new("(^asu)", rules, 0u));
    if (became == nullptr) return;
    g_variant_unref(became);
    std::vector<std::string> stages;
    vexa::keyflow::IKeyFlow::AcquireAllStageNames(stages);
    flow_.reset(vexa::keyflow::IKeyFlow::CreateKeyflowByNames(stages, &engine_));
    const std::string ini = vexa::test_service::scratch() + "/keyflow.ini";
    vexa::test_files::write_file(ini, "[KEYFLOW_SETTING]\n");
    loaded_ = flow_ != nullptr && flow_->Reload(ini.c_str(), "tester", kComment) == 0;
  }
  ~BindingKeyFlow() {
    flow_.reset();
    if (monitor_ == nullptr) return;
    g_dbus_connection_close_sync(monitor_, nullptr, nullptr);
    g_object_unref(monitor_);
  }
  bool ok() const { return loaded_; }
  // Waits until the key flow's calls have had `n` answers in all.
  bool wait_for_answers(int n) {
    return iterate_until(nullptr, [&] { return answers_.count >= n; });
  }
  std::string last_answer() {
    std::lock_guard<std::mutex> lock(answers_.mutex);
    return answers_.last;
  }
  // Waits until a call of the key flow was answered by the bus name `owner`.
  bool wait_for_answer_from(const std::string& owner) {
    return iterate_until(nullptr, [&] {
      std::lock_guard<std::mutex> lock(answers_.mutex);
      return std::find(answers_.senders.begin(), answers_.senders.end(), owner) !=
             answers_.senders.end();
    });
  }

 private:
  GDBusConnection* monitor_ = nullptr;
  tagAnswers answers_;
  vexa::keyflow::testing::FakeEngine engine_;
  std::unique_ptr<vexa::keyflow::IKeyFlow> flow_;
  bool loaded_ = false;
};

TEST_F(ActivatedHotkeyServiceTest, AKeyFlowStartsTheServiceAndBindsItsUser) {
  script(kIdentity, "J");
  {
    BindingKeyFlow flow;
    ASSERT_TRUE(flow.ok());
    ASSERT_TRUE(flow.wait_for_answers(1));
    EXPECT_EQ(id_list(connection()), (Pairs{{kId, "Ctrl+Shift+J"}}));
  }
  const guint32 pid = pid_of(connection(), kName);
  ASSERT_NE(pid, 0u);
  kill(static_cast<pid_t>(pid), SIGTERM);
}

// Presses Ctrl+Shift+`letter` on the test display through XTest.
void press_shortcut(KeySym letter) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const KeySym keys[] = {XK_Control_L, XK_Shift_L, letter};
  for (KeySym key : keys)
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, key), True, CurrentTime);
  for (int i = 2; i >= 0; --i)
    XTestFakeKeyEvent(display, XKeysymToKeycode(display, keys[i]), False, CurrentTime);
  XSync(display, False);
  XCloseDisplay(display);
}

// The service killed and started again knows nothing of the session: the key
// flow binds again when the name has its new owner, and the shortcut works.
TEST_F(HotkeyServiceTest, ARestartedServiceGetsTheKeyFlowsBindingBack) {
  script(kIdentity, "J");
  BindingKeyFlow flow;
  ASSERT_TRUE(flow.ok());
  ASSERT_TRUE(flow.wait_for_answers(1));
  press_shortcut(XK_J);
  EXPECT_EQ(shot(), "--region;a b;") << "bound: " << flow.last_answer() << "\n" << host_->log();

  for (int round = 1; round <= 2; ++round) {
    host_.reset();  // SIGKILL: its grabs go with its display connection
    host_ = std::make_unique<Host>();
    ASSERT_TRUE(wait_for_owner());
    // The new owner's own answer (an error from the bus for a call that
    // found no owner may come first).
    ASSERT_TRUE(flow.wait_for_answer_from(owner_of(connection(), kName))) << "round " << round;
    EXPECT_EQ(pid_of(connection(), kName), static_cast<guint32>(host_->pid()));
    EXPECT_EQ(id_list(connection()), (Pairs{{kId, "Ctrl+Shift+J"}}));
    press_shortcut(XK_J);
    EXPECT_EQ(shot(), "--region;a b;") << "round " << round;
  }
}

}  // namespace
}  // namespace vexa::test_hotkey
