// vexa-engine-service: the host of the engine service plug-ins.
//
//   vexa-engine-service --type=<thrift|gdbus|qdbus> [--ini=<ini>] [--uid=<uid>]
//   vexa-engine-service ISE_NODE --ini=<ini> --uid=<uid> --type=thrift
//
// The second form is how a supervisor starts an engine processor (the word
// ISE_NODE is ignored here; the environment's ISE_NODE selects the mode).
// The plug-in libvexa-engine-service-<type>.so is loaded from the
// application's library folder only; <ini> defaults to the shipped
// etc/engine.ini, <uid> to "". The exit status is what engine_service_main
// returns, or 2 when the arguments are wrong or the plug-in cannot be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "vexa/utility/app_dir.h"
#include "vexa/utility/shared_library.h"

namespace {

using EngineServiceMain = int (*)(int argc, char** argv, const char* ini, const char* uid);

constexpr const char kLibraryFolder[] = "lib/x86_64-linux-gnu";
constexpr const char kDefaultIni[] = "etc/engine.ini";

int usage() {
  std::fprintf(stderr,
               "usage: vexa-engine-service --type=<thrift|gdbus|qdbus> [--ini=<ini>] "
               "[--uid=<uid>]\n");
  return 2;
}

bool Option(const char* arg, const char* name, std::string& value, bool& seen) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0) return false;
  value = arg + n;
  seen = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string type, ini, uid;
  bool has_type = false, has_ini = false, has_uid = false;
  for (int i = 1; i < argc; ++i) {
    if (i == 1 && std::strcmp(argv[i], "ISE_NODE") == 0) continue;
    if (Option(argv[i], "--type=", type, has_type) || Option(argv[i], "--ini=", ini, has_ini) ||
        Option(argv[i], "--uid=", uid, has_uid))
      continue;
    return usage();
  }
  if (!has_type || (type != "thrift" && type != "gdbus" && type != "qdbus")) return usage();
  if (!has_ini) ini = vexa::helper::application_path(kDefaultIni);
  const std::string path =
      vexa::helper::application_path(kLibraryFolder) + "/libvexa-engine-service-" + type + ".so";
  // Kept loaded until exit: the plug-in's threads and statics live that long.
  vexa::helper::SharedLibrary library(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!library.loaded()) {
    std::fprintf(stderr, "vexa-engine-service: cannot load %s: %s\n", path.c_str(),
                 library.error().c_str());
    return 2;
  }
  auto entry = library.symbol_as<EngineServiceMain>("engine_service_main");
  if (entry == nullptr) {
    std::fprintf(stderr, "vexa-engine-service: %s has no engine_service_main\n", path.c_str());
    return 2;
  }
  return entry(argc, argv, ini.c_str(), uid.c_str());
}
