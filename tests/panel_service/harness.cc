#include "harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "file_text.h"
#include "typing_app.h"
#include "vexa/utility/identity.h"

extern char** environ;

namespace vexa::test_panel {
namespace fs = std::filesystem;
namespace {

std::string scratch() {
  const char* dir = getenv("VEXA_TEST_SCRATCH");
  return dir != nullptr ? dir : fs::temp_directory_path().string();
}

std::string next_name(const char* prefix) {
  static std::atomic<int> counter{0};
  return std::string(prefix) + std::to_string(getpid()) + "-" + std::to_string(counter++);
}

std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Environment of a child: ours with `extra` set over it.
std::vector<std::string> child_env(const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string item = *e;
    auto eq = item.find('=');
    if (eq != std::string::npos) merged[item.substr(0, eq)] = item.substr(eq + 1);
  }
  for (const auto& [k, v] : extra) merged[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

pid_t spawn(std::vector<std::string> args, const std::map<std::string, std::string>& extra,
            const std::string& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!output.empty()) {
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  auto env = child_env(extra);
  auto argv = c_args(args);
  auto envp = c_args(env);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Iterates `context` until `done` holds or `limit` passes.
template <typename Pred>
bool iterate_until(GMainContext* context, std::chrono::milliseconds limit, Pred done) {
  bool expired = false;
  GSource* timer = g_timeout_source_new(static_cast<guint>(limit.count()));
  g_source_set_callback(
      timer,
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &expired, nullptr);
  g_source_attach(timer, context);
  while (!done() && !expired) g_main_context_iteration(context, TRUE);
  g_source_destroy(timer);
  g_source_unref(timer);
  return done();
}

}  // namespace

PrivateBus::PrivateBus(const std::string& service_dir) {
  std::string dir = scratch() + "/" + next_name("bus-");
  fs::create_directories(dir);
  address_ = "unix:abstract=vexa-test-" + next_name("") + "-" + std::to_string(time(nullptr));
  std::string listen = address_;
  std::string conf = dir + "/bus.conf";
  std::ostringstream text;
  text << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
       << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n<busconfig>\n"
       << "  <type>session</type>\n  <listen>" << listen << "</listen>\n"
       << "  <auth>EXTERNAL</auth>\n";
  if (!service_dir.empty()) text << "  <servicedir>" << service_dir << "</servicedir>\n";
  text << "  <policy context=\"default\">\n    <allow user=\"*\"/>\n"
       << "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
       << "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  vexa::test_files::write_file(conf, text.str());
  setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  pid_ =
      spawn({"/usr/bin/dbus-daemon", "--nofork", "--config-file=" + conf}, {}, dir + "/daemon.log");
  // Ready when a connection succeeds (the daemon listens before it serves); the
  // safety net leaves a busy machine time to start it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < end) {
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (c != nullptr) {
      g_dbus_connection_close_sync(c, nullptr, nullptr);
      g_object_unref(c);
      return;
    }
    std::this_thread::sleep_for(25ms);
  }
}

PrivateBus::~PrivateBus() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string signed_identity(const std::string& identity) {
  std::string signed_form = identity;
  (void)vexa::helper::signature_uid_with_comment(signed_form);
  return signed_form;
}

Background::Background(std::vector<std::string> args) { pid_ = spawn(std::move(args), {}, ""); }

Background::~Background() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

std::string run_program(std::vector<std::string> args) {
  std::string output = scratch() + "/" + next_name("program-") + ".log";
  pid_t pid = spawn(std::move(args), {}, output);
  if (pid > 0) waitpid(pid, nullptr, 0);
  return vexa::test_files::read_file(output);
}

std::string record_path() { return scratch() + "/scripted_panel.log"; }

std::vector<std::string> record_lines() {
  std::vector<std::string> lines;
  std::istringstream in(vexa::test_files::read_file(record_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

size_t count_records(const std::string& part) {
  size_t n = 0;
  for (const auto& line : record_lines()) n += line.find(part) != std::string::npos;
  return n;
}

std::string stage_application(const std::string& inner_library) {
  std::string app = getenv("VEXA_APP_DIR");
  auto paths = build_paths();
  std::string lib = app + "/lib/x86_64-linux-gnu";
  fs::create_directories(lib);
  for (const char* plugin : {"libvexa-panel-service-gdbus.so", "libvexa-panel-service-qdbus.so",
                             "libvexa-panel-service-lws.so"}) {
    fs::path target = fs::path(paths.library_dir) / plugin;
    fs::path link = fs::path(lib) / plugin;
    if (fs::exists(target) && !fs::exists(link)) fs::create_symlink(target, link);
  }
  fs::create_directories(app + "/bin");
  if (!fs::exists(app + "/bin/vexa-panel-service")) {
    fs::create_symlink(paths.host, app + "/bin/vexa-panel-service");
  }
  // The service INI: the UI INI (a plug-in folder is enough to set the UI
  // up) and the loader's sections.
  std::string ini = app + "/etc/ui.ini";
  vexa::test_files::write_file(ini, "[plugin]\nfolder=" + lib + "\n[runtime]\ntype=inner\n" +
                                        "[client]\ninner=" + inner_library + "\n");
  return ini;
}

std::string stage_typing_application(const std::string& inner_library) {
  (void)stage_application(inner_library);
  return vexa::test_files::stage_typing_app(
      "[runtime]\ntype=gdbus\n[client]\ninner=" + inner_library + "\n",
      {{"default.mode", "kb_zh_cn_pc_pinyin_26key"}, {"default.language", "zh_cn"}});
}

ServiceProcess::ServiceProcess(const std::string& plugin, const std::string& ini,
                               const std::map<std::string, std::string>& env) {
  output_path_ = scratch() + "/" + next_name("service-") + ".log";
  std::map<std::string, std::string> extra = {{"QT_QPA_PLATFORM", "offscreen"},
                                              {"VEXA_SCRIPTED_PANEL_LOG", record_path()}};
  for (const auto& [k, v] : env) extra[k] = v;
  pid_ = spawn({build_paths().host, plugin, ini}, extra, output_path_);
}

ServiceProcess::~ServiceProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

void ServiceProcess::signal(int sig) const { kill(pid_, sig); }

int ServiceProcess::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) return -1;  // the destructor kills it
    std::this_thread::sleep_for(10ms);
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return 128 + WTERMSIG(status);
}

std::string ServiceProcess::output() const { return vexa::test_files::read_file(output_path_); }

BusCaller::BusCaller() {
  context_ = g_main_context_new();
  g_main_context_push_thread_default(context_);
  connection_ = g_dbus_connection_new_for_address_sync(
      getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ != nullptr) {
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, nullptr, "com.vexa.panel", nullptr, "/com/vexa/panel", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_signal, this, nullptr);
  }
  g_main_context_pop_thread_default(context_);
}

BusCaller::~BusCaller() {
  if (connection_ != nullptr) {
    g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

void BusCaller::on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* name, GVariant* params, gpointer self) {
  tagSignal s;
  s.sender = sender != nullptr ? sender : "";
  s.name = name;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sayu)"))) return;
  const gchar* uid = nullptr;
  GVariant* data = nullptr;
  g_variant_get(params, "(&s@ayu)", &uid, &data, &s.size);
  s.uid = uid;
  gsize n = 0;
  const void* bytes = g_variant_get_fixed_array(data, &n, 1);
  s.data.assign(static_cast<const char*>(bytes), n);
  g_variant_unref(data);
  static_cast<BusCaller*>(self)->signals_.push_back(std::move(s));
}

GVariant* BusCaller::call(const char* method, GVariant* args, std::string* error, int timeout_ms) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "com.vexa.panel", "/com/vexa/panel",
                                                "com.vexa.panel", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (reply == nullptr) {
    if (error != nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(err);
      *error = std::string(remote != nullptr ? remote : "") + ": " + err->message;
      g_free(remote);
    }
    g_error_free(err);
  }
  return reply;
}

int BusCaller::call_ret(const char* method, GVariant* args, std::string* error) {
  GVariant* reply = call(method, args, error);
  if (reply == nullptr) return INT_MIN;
  gsize n = g_variant_n_children(reply);
  GVariant* last = g_variant_get_child_value(reply, n - 1);
  int ret = g_variant_get_int32(last);
  g_variant_unref(last);
  g_variant_unref(reply);
  return ret;
}

bool BusCaller::wait_for_service(std::chrono::milliseconds limit) {
  bool owned = false;
  g_main_context_push_thread_default(context_);
  guint watch = g_bus_watch_name_on_connection(
      connection_, "com.vexa.panel", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
      },
      nullptr, &owned, nullptr);
  bool ok = iterate_until(context_, limit, [&] { return owned; });
  g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context_);
  return ok;
}

bool BusCaller::wait_for_no_service(std::chrono::milliseconds limit) {
  bool vanished = false;
  g_main_context_push_thread_default(context_);
  guint watch = g_bus_watch_name_on_connection(
      connection_, "com.vexa.panel", G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
      [](GDBusConnection*, const gchar*, gpointer flag) { *static_cast<bool*>(flag) = true; },
      &vanished, nullptr);
  bool ok = iterate_until(context_, limit, [&] { return vanished; });
  g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context_);
  return ok;
}

bool BusCaller::wait_signals(size_t count, std::chrono::milliseconds limit) {
  return iterate_until(context_, limit, [&] { return signals_.size() >= count; });
}

void BusCaller::pump(std::chrono::milliseconds span) {
  iterate_until(context_, span, [] { return false; });
}

}  // namespace vexa::test_panel

namespace vexa::test_panel {
tagBuildPaths build_paths() {
  return {VEXA_TEST_HOST, VEXA_TEST_LIBRARY_DIR, VEXA_TEST_SCRIPTED_PANEL};
}
}  // namespace vexa::test_panel
