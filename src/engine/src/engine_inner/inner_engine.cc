/*
 * Serves engine operations by passing them to a module engine loaded into this process. The
 * constructor reads the map from language and mode to module, and set_mode() uses it to choose,
 * open, keep or replace the module. The other operations here only forward, and give -2 while no
 * module is open. Events take the opposite way, from the module through
 * direct_call_event_handler() to this engine's own handler. The recorded mode, language and module
 * mode change together, so that a later set_mode() can tell whether the module must be asked at
 * all.
 */
#include "inner_engine.h"

#include <dlfcn.h>
#include <libgen.h>

#include <cstring>
#include <vector>

#include "engine_inner_exports.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/strings.h"

namespace is::engine {

namespace {

constexpr char kInvalid[] = "invalid";

}  // namespace

CInnerEngine::CInnerEngine(const char* ini, const char* uid, const std::string& engine_ini)
    : CBaseEngine(uid) {
  VEXA_TRACE("CInnerEngine::CInnerEngine, ini: [%s], uid: [%s], sid: [%s] ", ini, uid,
             m_str_sid.c_str());
  VEXA_TRACE("CInnerEngine::CInnerEngine, ini: [%s], uid: [%s], sid: [%s] ", engine_ini.c_str(),
             uid, m_str_sid.c_str());
  CBaseEngine::create_module_map(engine_ini, "module.d", "module.d", map_mode_information);
  Dl_info info{};
  // The address of a function in this library makes dladdr() name the library's own file, so
  // "/a/b.so" gives the directory "/a". On failure m_b_has_caller_path stays false.
  if (dladdr(reinterpret_cast<void*>(&acquire_inner_engine), &info) != 0 &&
      info.dli_fname != nullptr) {
    // dirname() may write to its argument, so it gets a copy, with the + 1 for the terminator.
    std::vector<char> file(info.dli_fname, info.dli_fname + std::strlen(info.dli_fname) + 1);
    m_str_dlopen_caller_path = dirname(file.data());
    m_b_has_caller_path = true;
    VEXA_TRACE("dladdr successed, dlopen caller path: [%s], current executable file path: [%s] ",
               m_str_dlopen_caller_path.c_str(), info.dli_fname);
  } else {
    VEXA_TRACE("dladdr error, can not set dlopen caller path ");
  }
}

// Libraries still loaded stay loaded: objects of a module may outlive us.
CInnerEngine::~CInnerEngine() {
  // Closed before the members go, since the module holds `this` as its event context.
  close_module(false);
  for (auto& [path, library] : m_map_module_library) (void)library.release();
  m_map_module_library.clear();
}

// Returns 0 when the mode is in force or the module was closed on request, -2 for a pair that is
// half invalid or not in the map, -3 when the module cannot be opened, and otherwise what the
// module's own set_mode() returned.
int CInnerEngine::set_mode(std::string mode, std::string language) {
  // Both values start as "invalid", so asking a fresh engine for invalid/invalid ends here with
  // nothing to close.
  if (language == m_str_language && mode == m_str_mode) {
    VEXA_TRACE(
        "is engine mode not changed will return successed, language: [%s], is engine mode: "
        "[%s]. ",
        language.c_str(), mode.c_str());
    return 0;
  }
  if (mode == kInvalid && language == kInvalid) {
    VEXA_TRACE("will close module, current moduel name: [%s], called mode and language is invalid ",
               m_str_module_name.c_str());
    close_module();
    return 0;
  }
  if (mode == kInvalid || language == kInvalid) {
    VEXA_ERROR_LIMITED("mode and language are invalid and non-invalid, mode: [%s], language: [%s] ",
                       mode.c_str(), language.c_str());
    return -2;
  }
  auto found = map_mode_information.find({language, mode});
  if (found == map_mode_information.end()) {
    VEXA_ERROR_LIMITED("no module find by parameters, language: [%s], mode: [%s] ",
                       language.c_str(), mode.c_str());
    return -2;
  }
  const tagModeInformation& entry = found->second;
  // Modes that share a module mode switch without the module; the pair is
  // still recorded so that "current_mode" tells the truth.
  if (m_p_module_engine != nullptr && !m_str_module_mode.empty() &&
      entry.module_mode == m_str_module_mode && entry.module_name == m_str_module_name) {
    VEXA_TRACE(
        "module mode not changed will return successed, language: [%s], is engine mode: "
        "[%s], module mode: [%s]. ",
        language.c_str(), mode.c_str(), m_str_module_mode.c_str());
    m_str_mode = mode;
    m_str_language = language;
    return 0;
  }
  // m_str_module_name outlives a close, so reopening the same module skips this branch and goes
  // straight to the open below.
  if (entry.module_name != m_str_module_name) {
    VEXA_TRACE(
        "will change module and close first, current moduel name: [%s], called module name: "
        "[%s] ",
        m_str_module_name.c_str(), entry.module_name.c_str());
    close_module();
  }
  if (m_p_module_engine == nullptr) {
    VEXA_TRACE("will open module. ");
    // The module's identity carries the comment after a "#": uid "a" with comment "b" gives "a#b",
    // and without a comment just "a".
    std::string module_uid = m_str_uid;
    if (!m_str_comment.empty()) module_uid += "#" + m_str_comment;
    if (open_module(entry, module_uid) != 0) {
      VEXA_ERROR_LIMITED("open module error, module: [%s], file: [%s], ini: [%s] ",
                         entry.module_name.c_str(), entry.module_file.c_str(),
                         entry.module_ini.c_str());
      return -3;
    }
    m_str_module_name = entry.module_name;
    // Installed before the module's set_mode() below, so that events raised during that call
    // already reach this engine.
    m_p_module_engine->install(0, &CInnerEngine::direct_call_event_handler, this);
    VEXA_TRACE("open module: [%s] successed. ", entry.module_name.c_str());
  }
  VEXA_TRACE("will call real engine's set mode, mode: [%s], language: [%s], engine: [%p] ",
             mode.c_str(), language.c_str(), static_cast<void*>(m_p_module_engine));
  int ret = m_p_module_engine->set_mode(mode, language);
  if (ret == 0) {
    VEXA_TRACE("call real engine's set mode successed, mode: [%s], language: [%s] ", mode.c_str(),
               language.c_str());
    m_str_language = language;
    m_str_mode = mode;
    m_str_module_mode = entry.module_mode;
  } else if (ret == -4) {
    VEXA_TRACE("call real engine's set mode failed, ret: [%d], mode: [%s], language: [%s] ", ret,
               mode.c_str(), language.c_str());
    m_str_language = m_str_mode = kInvalid;
    m_str_module_mode.clear();
  }
  VEXA_TRACE("will return, ret: [%d] ", ret);
  return ret;
}

// Static, so that it fits a plain function pointer; `context` is the `this` given to install().
void CInnerEngine::direct_call_event_handler(int event, void* context, const char* data,
                                             unsigned long size) {
  static_cast<CInnerEngine*>(context)->call(event, data, size);
}

// With no module open this gives -2 and leaves `result` as it was; the forwards below follow the
// same rule.
int CInnerEngine::acquire_result(tagResult& result) {
  return m_p_module_engine ? m_p_module_engine->acquire_result(result) : -2;
}

int CInnerEngine::push_chars(const std::vector<int>& chars, std::vector<int>& out) {
  return m_p_module_engine ? m_p_module_engine->push_chars(chars, out) : -2;
}

int CInnerEngine::push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                                   std::vector<int>& out) {
  return m_p_module_engine ? m_p_module_engine->push_coordinates(coordinates, out) : -2;
}

int CInnerEngine::push_voice_data(const unsigned char* data, int size, bool last) {
  return m_p_module_engine ? m_p_module_engine->push_voice_data(data, size, last) : -2;
}

int CInnerEngine::select_candidate(t_candidate_type::e_type type, int index) {
  return m_p_module_engine ? m_p_module_engine->select_candidate(type, index) : -2;
}

int CInnerEngine::page_up() { return m_p_module_engine ? m_p_module_engine->page_up() : -2; }

int CInnerEngine::page_down() { return m_p_module_engine ? m_p_module_engine->page_down() : -2; }

int CInnerEngine::set_values(const std::map<std::string, std::string>& kvs) {
  return m_p_module_engine ? m_p_module_engine->set_values(kvs) : -2;
}

int CInnerEngine::clear() { return m_p_module_engine ? m_p_module_engine->clear() : -2; }

// Only forwards the operation. The module itself is closed by set_mode() or the destructor.
int CInnerEngine::destroy() { return m_p_module_engine ? m_p_module_engine->destroy() : -2; }

}  // namespace is::engine
