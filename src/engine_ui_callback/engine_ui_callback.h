// The in-process panel's UI callback: the windows' face of the panel's input
// session (input_session.h). It answers the windows' keys, clicks, state and
// setting queries from the session's key flow and key-flow contexts, and
// hands over the result that the asynchronous key path leaves for the
// windows' timer.
//
// Thread safety: the windows call on the UI thread, except put_coordinates
// (handwriting worker) and push_voice_data (voice record thread); every
// key-flow and engine use takes the session lock.
#pragma once

#include <memory>
#include <string>

#include "input_session.h"
#include "vexa/ime_ui/ui_callback.h"

class CEngineUICallbackImpl : public CUICallback {
 public:
  // identity: the panel's full identity (uid, "#", comment). Makes a session
  // of its own for it (InputSession).
  CEngineUICallbackImpl(const char* engine_ini, const char* keyflow_ini, const char* identity);
  // The windows' face of a session that its owner keeps alive longer.
  explicit CEngineUICallbackImpl(vexa::panel::InputSession& session);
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

  vexa::panel::InputSession& session() { return *session_; }

 private:
  std::string context_text(vexa::keyflow::t_context_id::e_type id);

  std::unique_ptr<vexa::panel::InputSession> own_session_;  // null when the session is lent
  vexa::panel::InputSession* session_;
};
