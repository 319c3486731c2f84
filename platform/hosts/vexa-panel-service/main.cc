// vexa-panel-service: the host of the panel service plug-ins.
//
//   vexa-panel-service <plug-in> [<ini>]
//
// <plug-in> is the file name of a service plug-in in the application's library
// folder (a bare name: code is loaded only from the application folder);
// <ini> is handed to the plug-in's panel_service_main and defaults to the
// shipped service INI (etc/ui.ini: the UI INI with the loader's [runtime] and
// [client] inner). The exit status is what panel_service_main returns, or
// 2 when the plug-in cannot be loaded.
#include <dlfcn.h>

#include <cstdio>
#include <string>

#include "vexa/utility/app_dir.h"
#include "vexa/utility/shared_library.h"

namespace {

using PanelServiceMain = int (*)(int argc, char** argv, const char* ini);

constexpr const char kLibraryFolder[] = "lib/x86_64-linux-gnu";
constexpr const char kDefaultIni[] = "etc/ui.ini";

int usage() {
  std::fprintf(stderr, "usage: vexa-panel-service <plug-in> [<ini>]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) return usage();
  std::string plugin = argv[1];
  if (!vexa::helper::is_safe_path_component(plugin)) {
    std::fprintf(stderr, "vexa-panel-service: not a plug-in name: %s\n", plugin.c_str());
    return 2;
  }
  std::string path = vexa::helper::application_path(kLibraryFolder) + "/" + plugin;
  std::string ini = argc == 3 ? argv[2] : vexa::helper::application_path(kDefaultIni);
  // Kept loaded until exit: the plug-in's threads and statics live that long.
  vexa::helper::SharedLibrary library(path, RTLD_NOW | RTLD_GLOBAL | RTLD_NODELETE);
  if (!library.loaded()) {
    std::fprintf(stderr, "vexa-panel-service: cannot load %s: %s\n", path.c_str(),
                 library.error().c_str());
    return 2;
  }
  auto entry = library.symbol_as<PanelServiceMain>("panel_service_main");
  if (entry == nullptr) {
    std::fprintf(stderr, "vexa-panel-service: %s has no panel_service_main\n", path.c_str());
    return 2;
  }
  return entry(argc, argv, ini.c_str());
}
