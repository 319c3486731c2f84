// The fake engine module's exports. One engine per loaded module; the script
// is read from the environment at every open.
#include <memory>

#include "fake_engine.h"
#include "vexa/engine/engine_module.h"

namespace {

std::unique_ptr<vexa::fake_engine::FakeEngine> g_engine;

}  // namespace

extern "C" {

VEXA_ENGINE_MODULE_EXPORT is::engine::IEngine* open_engine(const char* ini, const char* uid) {
  if (g_engine) return g_engine.get();
  auto config = vexa::fake_engine::config_from_environment();
  if (config.open_fail) {
    vexa::fake_engine::log_line(config.log, "open refused");
    return nullptr;
  }
  g_engine = std::make_unique<vexa::fake_engine::FakeEngine>(std::move(config), ini ? ini : "",
                                                             uid ? uid : "");
  return g_engine.get();
}

VEXA_ENGINE_MODULE_EXPORT void close_engine() {
  if (!g_engine) return;
  vexa::fake_engine::log_line(g_engine->config().log, "close");
  g_engine.reset();
}
}
