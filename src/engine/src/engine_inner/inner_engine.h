// is::engine::CInnerEngine: the engine client of runtime type "inner". It runs
// the engine module that serves the current input mode and language inside
// the calling process and forwards every engine operation to it.
//
// State: Closed (no module engine, mode "invalid") -> Open with a mode ->
// Open with mode "invalid" (the module refused the mode with -4). A failed
// open always ends Closed.
//
// Thread safety: none. There is one instance per process (engine_inner.cc)
// and its callers serialise every call. Module events are passed on, on the
// thread that raised them.
#pragma once

#include <map>
#include <string>

#include "vexa/engine/base_engine.h"
#include "vexa/engine/engine_module.h"
#include "vexa/utility/shared_library.h"

namespace is::engine {

class CInnerEngine : public virtual CBaseEngine {
 public:
  // `ini`: the engine INI the client was configured with; `uid`: the full
  // identity. `engine_ini`: where the module map is read (ise.ini of the
  // identity's input method, or `ini`); see is::engine::engine_ini_path().
  CInnerEngine(const char* ini, const char* uid, const std::string& engine_ini);
  ~CInnerEngine() override;

  int acquire_result(tagResult& result) override;
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override;
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override;
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                       std::vector<int>& out) override;
  int push_voice_data(const unsigned char* data, int size, bool last) override;
  int select_candidate(t_candidate_type::e_type type, int index) override;
  int page_up() override;
  int page_down() override;
  int set_mode(std::string mode, std::string language) override;
  int set_values(const std::map<std::string, std::string>& kvs) override;
  int clear() override;
  int destroy() override;

 private:
  int open_module(const tagModeInformation& entry, const std::string& uid);
  // The library of `file` (cached by path), or null with `error` saying why.
  vexa::helper::SharedLibrary* load_library(const std::string& file, std::string& error);
  // Closes the module engine; unloads its library only when `may_unload`.
  int close_module(bool may_unload);
  int close_module() { return close_module(m_b_module_unload); }
  // Closes and forgets every cached reference to the current module's library.
  void unload_module_library();
  std::string modes_answer() const;
  std::string current_mode_answer() const;
  static void direct_call_event_handler(int event, void* context, const char* data,
                                        unsigned long size);

  t_map_mode_information map_mode_information;
  std::string m_str_module_name;  // kept after a close
  std::string m_str_module_mode;  // module mode of the last successful set_mode
  std::string m_str_mode = "invalid";
  std::string m_str_language = "invalid";
  // Loaded libraries by path; each entry owns one reference to its library.
  std::map<std::string, vexa::helper::SharedLibrary> m_map_module_library;
  std::string m_str_dlopen_caller_path;
  bool m_b_has_caller_path = false;
  IEngine* m_p_module_engine = nullptr;
  open_engine_t m_p_open = nullptr;
  close_engine_t m_p_close = nullptr;
  vexa::helper::SharedLibrary* m_p_module_library = nullptr;  // an entry of m_map_module_library
  bool m_b_module_unload = false;  // unload flag of the entry the module was opened for
};

}  // namespace is::engine
