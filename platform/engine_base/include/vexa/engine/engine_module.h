// What an engine module library exports for the in-process engine client
// (libvexa-engine-client-inner), which opens it with RTLD_NOW | RTLD_DEEPBIND
// when a mode it serves is chosen.
//
//   open_engine(ini, uid): the module's engine for the module INI and the
//     module identity (uid, then "#" and the comment when there is one); null
//     when it cannot give one. The module owns the engine.
//   close_engine(): releases the engine that open_engine gave; the client
//     makes no call on it afterwards. The client may open again later, and
//     may unload the library after close_engine.
#pragma once

// Marks open_engine and close_engine in a module built with hidden visibility.
#define VEXA_ENGINE_MODULE_EXPORT __attribute__((visibility("default")))

namespace is::engine {
class IEngine;
}

extern "C" {
typedef is::engine::IEngine* (*open_engine_t)(const char* ini, const char* uid);
typedef void (*close_engine_t)();
}
