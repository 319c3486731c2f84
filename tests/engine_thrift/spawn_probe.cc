// A supervisor stand-in: starts one engine processor (host ini uid), prints
// its pid and waits to be killed.
#include <unistd.h>

#include <cstdio>

#include "vexa/utility/engine_processor.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  vexa::helper::SpawnOptions options;
  options.executable = argv[1];
  options.ready_ms = 60000;  // a wide net for loaded and sanitizer runs
  vexa::helper::SpawnedProcessor processor;
  if (vexa::helper::spawn_engine_processor(argv[2], argv[3], processor, options) != 0) return 1;
  std::printf("%d\n", static_cast<int>(processor.pid));
  std::fflush(stdout);
  for (;;) pause();
}
