// Opening and closing engine modules. Libraries are cached by path (after
// the caller-path substitution) only once they loaded: a failed load is tried
// again on the next attempt. A library is closed only when the entry it was
// opened for allows unloading, and never when the client is destroyed.
#include <dlfcn.h>

#include "inner_engine.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/strings.h"

namespace is::engine {

namespace {

constexpr char kCallerPathToken[] = "#DLOPEN_CALLER_PATH#";

// Modules bind their own symbols first. The sanitizers' run-time cannot live
// with RTLD_DEEPBIND, so sanitizer builds do without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kModuleFlags = RTLD_NOW;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kModuleFlags = RTLD_NOW;
#else
constexpr int kModuleFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif
#else
constexpr int kModuleFlags = RTLD_NOW | RTLD_DEEPBIND;
#endif

}  // namespace

vexa::helper::SharedLibrary* CInnerEngine::load_library(const std::string& file,
                                                        std::string& error) {
  VEXA_TRACE("before replace, this: [%p], str_module_file is: [%s], dlopen caller path is: [%s] ",
             static_cast<void*>(this), file.c_str(),
             m_b_has_caller_path ? m_str_dlopen_caller_path.c_str() : "(null)");
  std::string path = m_b_has_caller_path
                         ? vexa::helper::replace(file, kCallerPathToken, m_str_dlopen_caller_path)
                         : file;
  VEXA_TRACE("after replace, this: [%p], str_module_file is: [%s], dlopen caller path is: [%s] ",
             static_cast<void*>(this), path.c_str(),
             m_b_has_caller_path ? m_str_dlopen_caller_path.c_str() : "(null)");
  auto cached = m_map_module_library.find(path);
  if (cached != m_map_module_library.end()) return &cached->second;
  VEXA_TRACE("will call dlopen, this: [%p], dynamic library file: [%s] ", static_cast<void*>(this),
             path.c_str());
  vexa::helper::SharedLibrary library(path, kModuleFlags);
  VEXA_TRACE("call dlopen finished, this: [%p], dynamic library file: [%s], handler: [%p] ",
             static_cast<void*>(this), path.c_str(), library.handle());
  if (!library.loaded()) {
    error = library.error();
    return nullptr;
  }
  return &m_map_module_library.insert_or_assign(path, std::move(library)).first->second;
}

int CInnerEngine::open_module(const tagModeInformation& entry, const std::string& uid) {
  m_b_module_unload = entry.unload;
  std::string error;
  m_p_module_library = load_library(entry.module_file, error);
  if (m_p_module_library == nullptr) {
    VEXA_ERROR("open module error, module file: [%s], error: [%s] ", entry.module_file.c_str(),
               error.c_str());
    close_module();
    return 255;
  }
  VEXA_TRACE("open module successed, module file: [%s] ", entry.module_file.c_str());
  m_p_open = m_p_module_library->symbol_as<open_engine_t>("open_engine");
  if (m_p_open == nullptr) {
    VEXA_ERROR("open symbol open_engine error: [%s] ", m_p_module_library->error().c_str());
    close_module(true);  // nothing of the library is alive
    return 254;
  }
  m_p_close = m_p_module_library->symbol_as<close_engine_t>("close_engine");
  if (m_p_close == nullptr) {
    VEXA_ERROR("open symbol close_engine error: [%s] ", m_p_module_library->error().c_str());
    close_module(true);
    return 253;
  }
  VEXA_TRACE("will call open_engine, ini: [%s], uid: [%s] ", entry.module_ini.c_str(), uid.c_str());
  m_p_module_engine = m_p_open(entry.module_ini.c_str(), uid.c_str());
  if (m_p_module_engine == nullptr) {
    VEXA_ERROR("open engine error. ");
    close_module();
    return 253;
  }
  return 0;
}

// Every cache entry of the module's library holds a reference of its own, so
// all of them are closed: the library really goes away.
void CInnerEngine::unload_module_library() {
  void* const handle = m_p_module_library->handle();
  std::string error;
  for (auto it = m_map_module_library.begin(); it != m_map_module_library.end();) {
    if (it->second.handle() != handle) {
      ++it;
      continue;
    }
    if (it->second.close() != 0 && error.empty()) error = it->second.error();
    it = m_map_module_library.erase(it);
  }
  if (!error.empty()) {
    VEXA_ERROR("release dynamic module: [%s]@[%p] error: [%s] ", m_str_module_name.c_str(), handle,
               error.c_str());
  }
}

int CInnerEngine::close_module(bool may_unload) {
  if (m_p_close != nullptr) m_p_close();
  if (m_p_module_library != nullptr && may_unload) unload_module_library();
  m_str_mode = m_str_language = "invalid";
  m_str_module_mode.clear();
  m_p_module_engine = nullptr;
  m_p_module_library = nullptr;
  m_p_open = nullptr;
  m_p_close = nullptr;
  m_b_module_unload = false;
  return 0;
}

}  // namespace is::engine
