// vexa-hotkey-service: the host of the hotkey library.
//
//   vexa-hotkey-service
//
// Loads libvexa-hotkey from the application's library folder, calls its
// hotkey_init, waits for SIGINT or SIGTERM, calls hotkey_cleanup and exits 0.
// Exit status 2: the library cannot be loaded; 1: hotkey_init failed (no
// display, no session bus).
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <string>

#include "vexa/utility/app_dir.h"
#include "vexa/utility/shared_library.h"

namespace {

using HotkeyFunction = bool (*)();

constexpr const char kLibrary[] = "lib/x86_64-linux-gnu/libvexa-hotkey.so";
// vexa::helper::hotkey_init() and vexa::helper::hotkey_cleanup().
constexpr const char kInit[] = "_ZN4vexa6helper11hotkey_initEv";
constexpr const char kCleanup[] = "_ZN4vexa6helper14hotkey_cleanupEv";

}  // namespace

int main(int argc, char**) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: vexa-hotkey-service\n");
    return 2;
  }
  // Blocked before any thread starts, so that every thread inherits the mask
  // and the signals wait for sigwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  const std::string path = vexa::helper::application_path(kLibrary);
  // Kept loaded until exit: the library's threads and statics live that long.
  vexa::helper::SharedLibrary library(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!library.loaded()) {
    std::fprintf(stderr, "vexa-hotkey-service: cannot load %s: %s\n", path.c_str(),
                 library.error().c_str());
    return 2;
  }
  auto init = library.symbol_as<HotkeyFunction>(kInit);
  auto cleanup = library.symbol_as<HotkeyFunction>(kCleanup);
  if (init == nullptr || cleanup == nullptr) {
    std::fprintf(stderr, "vexa-hotkey-service: %s lacks the hotkey functions\n", path.c_str());
    return 2;
  }
  if (!init()) {
    std::fprintf(stderr, "vexa-hotkey-service: hotkey_init failed\n");
    return 1;
  }
  int received = 0;
  while (sigwait(&stop, &received) != 0) {
  }
  cleanup();
  return 0;
}
