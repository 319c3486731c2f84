// The process-wide in-process engine and the library's exports. One instance
// per process, created by the first acquire and kept for exactly that ini and
// identity until it is destroyed.
#include <memory>
#include <string>

#include "engine_inner_exports.h"
#include "inner_engine.h"
#include "vexa/engine/remote_engine.h"
#include "vexa/trace/trace.h"

namespace {

// The instance and the arguments it was created with. Callers serialise.
// A plain pointer on purpose: an instance still alive at process exit is
// left alone, since its module may already be finalised by then.
is::engine::CInnerEngine* g_p_engine = nullptr;
std::string g_str_ini_filename;
std::string g_str_uid;

is::engine::IEngine* acquire_instance(const char* ini, const char* uid) {
  if (g_p_engine == nullptr) {
    std::string engine_ini;
    if (!is::engine::engine_ini_path(ini, uid, engine_ini)) return nullptr;
    g_p_engine = new is::engine::CInnerEngine(ini, uid, engine_ini);
    g_str_ini_filename = ini;
    g_str_uid = uid;
  }
  if (g_str_ini_filename == ini && g_str_uid == uid) {
    VEXA_TRACE("create_ime_engine: uid: [%s], ise handler: [%p] ", uid,
               static_cast<void*>(g_p_engine));
    return g_p_engine;
  }
  VEXA_ERROR(
      "parameters error, instance's ini: [%s], instance's uid: [%s], called ini: [%s], "
      "called uid: 【%s] ",
      g_str_ini_filename.c_str(), g_str_uid.c_str(), ini, uid);
  return nullptr;
}

void destroy_instance() {
  std::unique_ptr<is::engine::CInnerEngine> instance(g_p_engine);
  g_p_engine = nullptr;
  instance.reset();
  g_str_ini_filename.clear();
  g_str_uid.clear();
}

}  // namespace

extern "C" {

VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_inner_engine(const char* ini,
                                                                    const char* uid) {
  if (ini == nullptr || uid == nullptr) {
    VEXA_ERROR("parameters error, ini or uid is nullptr ");
    return nullptr;
  }
  if (g_p_engine != nullptr && (g_str_ini_filename != ini || g_str_uid != uid)) {
    VEXA_ERROR(
        "parameters error, engine's pointer: [%p], instance's ini: [%s], instance's uid: "
        "[%s], called ini: [%s], called uid: 【%s] ",
        static_cast<void*>(g_p_engine), g_str_ini_filename.c_str(), g_str_uid.c_str(), ini, uid);
    return nullptr;
  }
  return acquire_instance(ini, uid);
}

VEXA_ENGINE_CLIENT_EXPORT void destroy_inner_engine(is::engine::IEngine* engine) {
  if (engine != static_cast<is::engine::IEngine*>(g_p_engine)) {
    VEXA_ERROR("parameters error, instance engine's pointer: [%p], called engine's pointer: 【%p] ",
               static_cast<void*>(g_p_engine), static_cast<void*>(engine));
    return;
  }
  if (g_p_engine != nullptr) destroy_instance();
}

VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_engine_client(const char* ini,
                                                                     const char* uid) {
  return acquire_inner_engine(ini, uid);
}

VEXA_ENGINE_CLIENT_EXPORT void destroy_engine_client(is::engine::IEngine* engine) {
  destroy_inner_engine(engine);
}
}
