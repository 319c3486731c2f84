/*
 * Prepares the files a panel service needs, starts the service with a test environment and watches
 * it from outside. The staging functions write INI files and return their paths, which a test
 * passes to `ServiceProcess`. What the scripted panel did is read back from its record file, whose
 * path the child gets through the environment. `BusCaller` covers the D-Bus side with a connection
 * and main context of its own. Its signals are queued by GDBus and reach `signals_` only while one
 * of the wait methods or `pump` iterates that context.
 */
#include "harness.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "file_text.h"
#include "typing_app.h"

namespace vexa::test_panel {
namespace {

using vexa::test_service::scratch;

using vexa::test_service::iterate_until;

}  // namespace

std::string record_path() { return scratch() + "/scripted_panel.log"; }

std::vector<std::string> record_lines() {
  std::vector<std::string> lines;
  std::istringstream in(vexa::test_files::read_file(record_path()));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Counts lines, not occurrences: a line that holds `part` twice adds one.
size_t count_records(const std::string& part) {
  size_t n = 0;
  for (const auto& line : record_lines()) n += line.find(part) != std::string::npos;
  return n;
}

std::string stage_application(const std::string& inner_library) {
  auto paths = build_paths();
  // The service INI: the UI INI (a plug-in folder is enough to set the UI
  // up) and the loader's sections.
  return vexa::test_service::stage_application(
      paths.host, paths.library_dir,
      {"libvexa-panel-service-gdbus.so", "libvexa-panel-service-qdbus.so",
       "libvexa-panel-service-lws.so"},
      "ui.ini",
      "[plugin]\nfolder=" + vexa::test_service::staged_library_dir() +
          "\n[runtime]\ntype=inner\n[client]\ninner=" + inner_library + "\n");
}

// The first staging is called for its files alone; the INI returned is the one from
// `stage_typing_app`, with the runtime type "gdbus" instead of "inner".
std::string stage_typing_application(const std::string& inner_library) {
  (void)stage_application(inner_library);
  return vexa::test_files::stage_typing_app(
      "[runtime]\ntype=gdbus\n[client]\ninner=" + inner_library + "\n",
      {{"default.mode", "kb_zh_cn_pc_pinyin_26key"}, {"default.language", "zh_cn"}});
}

std::string stage_engine_activation(const std::string& engine_host, const std::string& plugin_dir,
                                    const std::string& type) {
  namespace fs = std::filesystem;
  const std::string engine_ini = vexa::test_service::stage_application(
      engine_host, plugin_dir,
      {"libvexa-engine-service-thrift.so", "libvexa-engine-service-" + type + ".so"}, "engine.ini",
      "[runtime]\ntype = inner\n[client]\ninner = libvexa-engine-client-inner.so\nthrift = "
      "libvexa-engine-client-thrift.so\n");
  // The type is part of the folder name, so the activation files for "gdbus" and "qdbus" stay
  // apart.
  const fs::path services = scratch() + "/engine-activation-" + type;
  fs::create_directories(services);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // its folder is returned. VEXA_APP_DIR must be set.
  std::ofstream(services / "com.vexa.engine.service")
      << "[D-BUS Service]\nName=com.vexa.engine\nExec=" << std::getenv("VEXA_APP_DIR")
      << "/bin/vexa-engine-service --type=" << type << " --ini=" << engine_ini << "\n";
  return services.string();
}

namespace {

std::map<std::string, std::string> panel_env(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> extra = {{"QT_QPA_PLATFORM", "offscreen"},
                                              {"VEXA_SCRIPTED_PANEL_LOG", record_path()}};
  // Entries of the caller win over the defaults: a QT_QPA_PLATFORM given in `env` replaces
  // "offscreen".
  for (const auto& [k, v] : env) extra[k] = v;
  return extra;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::string& plugin, const std::string& ini,
                               const std::map<std::string, std::string>& env)
    : vexa::test_service::ServiceProcess(build_paths().host, plugin, ini, panel_env(env)) {}

BusCaller::BusCaller() {
  context_ = g_main_context_new();
  // GDBus delivers signals to the context that is the thread's default at the time of subscribing.
  // The subscription must therefore stay between this push and the pop, or `on_signal` would wait
  // for a context that nobody here iterates.
  g_main_context_push_thread_default(context_);
  // A connection of its own, not the process's shared one, gives each `BusCaller` a separate
  // unique name on the bus.
  connection_ = g_dbus_connection_new_for_address_sync(
      getenv("DBUS_SESSION_BUS_ADDRESS"),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ != nullptr) {
    // The null sender and signal name match all, so `on_signal` notes both for the test to check.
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
  // Runs what unsubscribing and closing left queued, while the context still exists.
  while (g_main_context_iteration(context_, FALSE)) {
  }
  g_main_context_unref(context_);
}

void BusCaller::on_signal(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                          const gchar* name, GVariant* params, gpointer self) {
  tagSignal s;
  s.sender = sender != nullptr ? sender : "";
  s.name = name;
  // A signal with other argument types is dropped and does not count in `wait_signals`.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sayu)"))) return;
  const gchar* uid = nullptr;
  GVariant* data = nullptr;
  // "&s" borrows the string from `params`, while "@ay" gives a reference of our own, released once
  // the bytes are copied. `size` is the number the sender put in, not the length of `data`.
  g_variant_get(params, "(&s@ayu)", &uid, &data, &s.size);
  s.uid = uid;
  gsize n = 0;
  const void* bytes = g_variant_get_fixed_array(data, &n, 1);
  s.data.assign(static_cast<const char*>(bytes), n);
  g_variant_unref(data);
  static_cast<BusCaller*>(self)->signals_.push_back(std::move(s));
}

// A floating `args`, as `g_variant_new` returns it, is consumed by the call, so callers don't
// release it. They do own the reply.
GVariant* BusCaller::call(const char* method, GVariant* args, std::string* error, int timeout_ms) {
  GError* err = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection_, "com.vexa.panel", "/com/vexa/panel",
                                                "com.vexa.panel", method, args, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &err);
  if (reply == nullptr) {
    // The text is "<D-Bus error name>: <message>"; an error without a remote name starts with ":
    // ".
    if (error != nullptr) {
      gchar* remote = g_dbus_error_get_remote_error(err);
      *error = std::string(remote != nullptr ? remote : "") + ": " + err->message;
      g_free(remote);
    }
    g_error_free(err);
  }
  return reply;
}

// The reply needs at least one value and an int32 as its last: of "(si)" child 1 is taken. INT_MIN
// keeps a failed call apart from results such as 0 or -2.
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
  // The watch reports to the context pushed here, the one iterated below. It also reports a name
  // that already has an owner, so a service that started earlier is not missed.
  g_main_context_push_thread_default(context_);
  guint watch = g_bus_watch_name_on_connection(
      connection_, "com.vexa.panel", G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer flag) {
        *static_cast<bool*>(flag) = true;
      },
      nullptr, &owned, nullptr);
  bool ok = iterate_until(context_, limit, [&] { return owned; });
  // The watch holds a pointer to the local `owned`, so it must end before the function returns.
  g_bus_unwatch_name(watch);
  g_main_context_pop_thread_default(context_);
  return ok;
}

// The handler also runs when the name has no owner to begin with, so this returns soon if the
// service has already gone.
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

// Counts the signals held since the last `clear_signals`, earlier ones included.
bool BusCaller::wait_signals(size_t count, std::chrono::milliseconds limit) {
  return iterate_until(context_, limit, [&] { return signals_.size() >= count; });
}

void BusCaller::pump(std::chrono::milliseconds span) {
  // The condition never holds, so the whole span is used; signals that arrive are still recorded.
  iterate_until(context_, span, [] { return false; });
}

}  // namespace vexa::test_panel

namespace vexa::test_panel {
tagBuildPaths build_paths() {
  // Filled by position: the order must follow the fields of `tagBuildPaths`, as swapped strings
  // would still compile.
  return {VEXA_TEST_HOST, VEXA_TEST_LIBRARY_DIR, VEXA_TEST_SCRIPTED_PANEL};
}
}  // namespace vexa::test_panel
