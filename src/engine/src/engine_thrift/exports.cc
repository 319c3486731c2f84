// The entry points the engine loader binds by name.
#include <string>

#include "thrift_engine.h"
#include "vexa/engine/export.h"
#include "vexa/trace/trace.h"

extern "C" {

VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_engine_client(const char* ini,
                                                                     const char* uid) {
  // Null and empty strings are refused alike. The log call replaces null with an empty text
  // because printing a null pointer with %s is undefined.
  if (ini == nullptr || uid == nullptr || *ini == 0 || *uid == 0) {
    VEXA_ERROR("parameter error, ini filename: [%s], uid: [%s] ", ini ? ini : "", uid ? uid : "");
    return nullptr;
  }
  return is::engine::CThriftEngine::acquire_instance(ini, uid);
}

VEXA_ENGINE_CLIENT_EXPORT void destroy_engine_client(is::engine::IEngine* engine) {
  is::engine::IEngine* copy = engine;
  is::engine::CThriftEngine::destroy_instance(copy);
}

// An alias is a second symbol for the same function. Its target is given as a string and must be
// defined in this same source file, unmangled, which extern "C" ensures.
VEXA_ENGINE_CLIENT_EXPORT is::engine::IEngine* acquire_thrift_engine(const char* ini,
                                                                     const char* uid)
    __attribute__((alias("acquire_engine_client")));
VEXA_ENGINE_CLIENT_EXPORT void destroy_thrift_engine(is::engine::IEngine* engine)
    __attribute__((alias("destroy_engine_client")));
}
