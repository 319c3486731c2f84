/*
 * Drives a fake engine running in another process by D-Bus calls to its control object, so that a
 * test can script replies, errors and events and read back what was recorded. The constructor
 * needs the session bus address in the environment and a bus that uses activation_dir(); its first
 * call makes the bus start the program. Requests pass through control(), which blocks for the
 * reply, so a script step is in force when its method returns successfully. The destructor ends
 * the program.
 */
#include "fake_engine_service.h"

#include <gio/gio.h>

#include <filesystem>

#include "file_text.h"
#include "service_harness.h"

namespace vexa::test_service {
namespace {

constexpr char kControlName[] = "com.vexa.test.EngineScript";
constexpr char kControlPath[] = "/com/vexa/test/EngineScript";

// The result is a floating reference, which the D-Bus call it is passed to takes over. The bytes
// are copied, so `data` need not outlive this function.
GVariant* event_args(const std::string& uid, int code, const std::string& data, unsigned size) {
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data.data(), data.size(), 1);
  return g_variant_new("(si@ayu)", uid.c_str(), code, bytes, size);
}

}  // namespace

std::string FakeEngineService::activation_dir() {
  std::string dir = scratch() + "/fake-engine-activation";
  std::filesystem::create_directories(dir);
  test_files::write_file(dir + "/" + kControlName + ".service",
                         std::string("[D-BUS Service]\nName=") + kControlName +
                             "\nExec=" + VEXA_FAKE_ENGINE_SERVICE + "\n");
  return dir;
}

FakeEngineService::FakeEngineService() {
  const char* address = g_getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr) return;
  // A connection of its own, not GLib's shared session bus one, which could stay tied to an
  // earlier bus when the next test runs another.
  connection_ = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (connection_ == nullptr) return;
  // The first call starts the service and waits for it.
  GVariant* reply = control("TakeName", nullptr);
  if (reply == nullptr) return;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  ok_ = owned;
}

FakeEngineService::~FakeEngineService() {
  if (connection_ == nullptr) return;
  // Waits for the reply, which the service sends after giving up its names, so the next instance
  // can start afresh.
  control_void("Quit", nullptr);
  g_dbus_connection_close_sync(connection_, nullptr, nullptr);
  g_object_unref(connection_);
}

// The caller owns a non-null reply and must unref it. The 60 s limit exceeds the 30 s that the
// service waits in WaitCalls, so its own "false" arrives before this call times out.
GVariant* FakeEngineService::control(const char* method, GVariant* args) {
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(connection_, kControlName, kControlPath, kControlName, method,
                                  args, nullptr, G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
  if (reply == nullptr) {
    g_printerr("fake engine service: %s: %s\n", method, error->message);
    g_error_free(error);
  }
  return reply;
}

void FakeEngineService::control_void(const char* method, GVariant* args) {
  if (GVariant* reply = control(method, args)) g_variant_unref(reply);
}

void FakeEngineService::answer(const std::string& method, const std::string& reply) {
  control_void("Answer", g_variant_new("(ss)", method.c_str(), reply.c_str()));
}

// An error set here outranks a reply set by answer(), which is kept and applies again once the
// error is cleared.
void FakeEngineService::fail(const std::string& method, const std::string& name) {
  control_void("Fail", g_variant_new("(ss)", method.c_str(), name.c_str()));
}

void FakeEngineService::hold(const std::string& method) {
  control_void("Hold", g_variant_new("(s)", method.c_str()));
}

void FakeEngineService::release_held() { control_void("ReleaseHeld", nullptr); }

bool FakeEngineService::drop_name() {
  GVariant* reply = control("DropName", nullptr);
  if (reply == nullptr) return false;
  gboolean done = FALSE;
  g_variant_get(reply, "(b)", &done);
  g_variant_unref(reply);
  return done;
}

bool FakeEngineService::take_name() {
  GVariant* reply = control("TakeName", nullptr);
  if (reply == nullptr) return false;
  gboolean done = FALSE;
  g_variant_get(reply, "(b)", &done);
  g_variant_unref(reply);
  return done;
}

void FakeEngineService::emit(const std::string& uid, int code, const std::string& data,
                             unsigned size) {
  control_void("Emit", event_args(uid, code, data, size));
}

void FakeEngineService::emit_from_stranger(const std::string& uid, int code,
                                           const std::string& data, unsigned size) {
  control_void("EmitFromStranger", event_args(uid, code, data, size));
}

void FakeEngineService::stream(const std::string& uid, int code, int count) {
  control_void("Stream", g_variant_new("(sii)", uid.c_str(), code, count));
}

std::vector<FakeEngineService::tagCall> FakeEngineService::calls() {
  std::vector<tagCall> out;
  GVariant* reply = control("Calls", nullptr);
  if (reply == nullptr) return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(sss))", &iter);
  const gchar* method = nullptr;
  const gchar* uid = nullptr;
  const gchar* args = nullptr;
  // The "&s" strings point into the reply, so they are copied into `out` before it is released.
  while (g_variant_iter_next(iter, "(&s&s&s)", &method, &uid, &args)) {
    out.push_back({method, uid, args});
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

void FakeEngineService::clear_calls() { control_void("ClearCalls", nullptr); }

// `count` is the total since the last clear_calls(), not a number of further calls: with 3
// recorded, 5 waits for two more.
bool FakeEngineService::wait_calls(size_t count) {
  GVariant* reply = control("WaitCalls", g_variant_new("(u)", static_cast<guint32>(count)));
  if (reply == nullptr) return false;
  gboolean done = FALSE;
  g_variant_get(reply, "(b)", &done);
  g_variant_unref(reply);
  return done;
}

}  // namespace vexa::test_service
