// vexa-uinput: a root service that types keys through a uinput virtual
// keyboard for callers on the system bus (see docs/uinput.md).
#include <glib-unix.h>
#include <glib.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>

#include "device.h"
#include "log.h"
#include "secret.h"
#include "service.h"

namespace {

using namespace vexa::uinput;

struct SignalWatch {
  GMainLoop* loop;
  int signal_number;
};

// Runs on the main loop's thread (a GLib Unix signal source): the handler
// itself only records the signal. A signal that arrives before the loop runs
// is handled as soon as it does.
gboolean OnSignal(gpointer data) {
  auto* watch = static_cast<SignalWatch*>(data);
  g_message("Received signal %d, shutting down...", watch->signal_number);
  g_main_loop_quit(watch->loop);
  return G_SOURCE_CONTINUE;
}

std::string ReadSecret() {
  const std::string path = SecretFilePath();
  SecretLoad load = LoadSecret(path);
  if (load.status == SecretLoad::Status::kRefused)
    Fatal("Refusing the secret file %s: %s", path.c_str(), load.problem.c_str());
  if (load.status == SecretLoad::Status::kAbsent)
    g_warning("No secret file %s: using the built-in default secret", path.c_str());
  return std::move(load.secret);
}

// The setting VEXA_UINPUT_ALLOW_CHORDS=1 lets callers type Control+Alt+Delete
// and its kin.
bool AllowChords() {
  const char* value = g_getenv("VEXA_UINPUT_ALLOW_CHORDS");
  const bool allow = value != nullptr && std::strcmp(value, "1") == 0;
  if (allow) g_message("Key chords such as Control+Alt+Delete are allowed");
  return allow;
}

}  // namespace

int main() {
  if (getuid() != 0) Fatal("This service must be run as root");
  const std::string secret = ReadSecret();

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  SignalWatch watches[] = {{loop, SIGINT}, {loop, SIGTERM}};
  guint sources[G_N_ELEMENTS(watches)];
  for (size_t i = 0; i < G_N_ELEMENTS(watches); ++i)
    sources[i] = g_unix_signal_add(watches[i].signal_number, &OnSignal, &watches[i]);

  VirtualKeyboard keyboard;
  keyboard.Create();
  {
    Service service(keyboard, secret, AllowChords());
    service.Start();
    g_message("VEXA UInput Service started");
    g_main_loop_run(loop);
    // Leaving the scope stops owning the name and releases every held key
    // before the device is destroyed.
  }
  for (guint source : sources) g_source_remove(source);
  g_main_loop_unref(loop);
  keyboard.Destroy();
  g_message("VEXA UInput Service stopped");
  return EXIT_SUCCESS;
}
