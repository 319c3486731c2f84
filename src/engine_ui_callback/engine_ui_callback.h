// The in-process panel's UI callback: the only place where the IME windows
// reach the key flow and the engine. It owns the panel's key flow, obtains
// the engine through the engine loader, answers the windows' state and
// setting queries from key-flow contexts, and holds the result that the
// asynchronous key path leaves for the windows' timer.
//
// Thread safety: the windows call on the UI thread, except put_coordinates
// (handwriting worker) and push_voice_data (voice record thread); the panel
// uses the key flow from its caller's thread in the asynchronous key mode.
// One session mutex serialises every key-flow and engine call of this class
// and of the panel (lock_session). It is never held across a call that is
// carried to the UI thread or across a panel event, so neither the UI thread
// nor an event handler can wait on a thread that waits on it. The result
// lock guards only the last result and its flag.
#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include "vexa/ime_ui/ui_callback.h"
#include "vexa/keyflow/ikeyflow.h"

namespace is::engine {
class IEngine;
}

class CEngineUICallbackImpl : public CUICallback {
 public:
  // identity: the panel's full identity (uid, "#", comment). Obtains the
  // engine from the engine INI ("ini" runtime type), creates the key flow
  // with every registered stage and loads keyflow_ini for the identity.
  CEngineUICallbackImpl(const char* engine_ini, const char* keyflow_ini, const char* identity);
  ~CEngineUICallbackImpl() override;
  CEngineUICallbackImpl(const CEngineUICallbackImpl&) = delete;
  CEngineUICallbackImpl& operator=(const CEngineUICallbackImpl&) = delete;

  bool set_mode(std::string mode, std::string language, eModeFrom from) override;
  bool put_char(int vkey, bool down, int source) override;
  bool put_coordinates(int x, int y) override;
  int set_char_status(eStatusKeyCode key, bool down) override;
  bool select_cand(int index) override;
  bool select_py(int index) override;
  bool page_up() override;
  bool page_down() override;
  void clear() override;
  int get_results(tagResult& out) override;
  void get_supported_modals(std::map<std::string, std::vector<ModalItem>>& languages,
                            std::map<std::string, ModalPage>& pages,
                            std::vector<std::string>* modes) override;
  void get_current_mode(std::string& mode, std::string& language) override;
  int get_state(eInputState state) override;
  int set_state(eInputState state, int value) override;
  std::string get_current_page(bool& english_alphabet) override;
  void install_voice_callback(VoiceCallbackFn fn) override;
  bool push_voice_data(const unsigned char* data, int length, bool last) override;
  std::string get_modelanguage(const std::string& mode) override;
  void get_config_path(std::string& program, std::string& parameters) override;
  std::string get_config(eInputConfigType item) override;
  void set_config(eInputConfigType item, std::string& value) override;
  float get_config_float(eInputConfigType item) override;
  bool get_config_bool(eInputConfigType item) override;
  int get_config_int(eInputConfigType item) override;
  int push_last_result(tagResult& result) override;
  bool pop_last_result(tagResult& out) override;

  // The session lock every user of m_pKeyflow and m_pEngine takes.
  std::unique_lock<std::mutex> lock_session() { return std::unique_lock(m_mutexSession); }

  // Fills a UI result from the key flow's current result: 1 when filled, 0
  // when the key flow gave none (out untouched). prefix and cursor are kept.
  // REQUIRES: the session lock is held and m_pKeyflow is not null.
  int fill_result_locked(tagResult& out);

  // Null when its creation failed. Guarded by lock_session().
  vexa::keyflow::IKeyFlow* m_pKeyflow = nullptr;
  // Null when the loader gave none; handed back to its client library by the
  // destructor.
  is::engine::IEngine* m_pEngine = nullptr;

 private:
  std::string m_engine_type;  // the client type the loader resolved for m_pEngine
  int get_state_locked(eInputState state);
  void switch_language_locked();
  bool language_switchable_locked();
  std::string context_text(vexa::keyflow::t_context_id::e_type id);

  std::mutex m_mutexSession;
  std::mutex m_mutexResults;                  // guards m_lastResult and the flag's set/clear
  std::atomic<bool> m_bHasLastResult{false};  // read once without the lock by pop_last_result
  tagResult m_lastResult;
};
