// A UI callback over a real key flow, for tests and benchmarks of the
// windows with the real key path: keys go to the key flow, results come
// from its contexts.
#pragma once

#include <memory>
#include <string>

#include "vexa/ime_ui/ui_callback.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::ime_ui::test {

// Each call from a window is translated into a call on one IKeyFlow: keys, touches, choices and
// paging go in, and results, modes and states are read back from the flow and its contexts. No
// input state is kept here, so the flow alone decides what the windows show. Settings, voice and
// the queue of last results are stubbed with fixed answers.
class KeyflowCallback : public CUICallback {
 public:
  explicit KeyflowCallback(vexa::keyflow::IKeyFlow* flow) : flow_(flow) {}
  using ctx = vexa::keyflow::t_context_id;

  bool set_mode(std::string mode, std::string language, eModeFrom) override {
    // The flow reports success as 0, which becomes true here; the origin given by the window is
    // ignored and stage is always passed.
    return flow_->SetMode(mode, language, vexa::keyflow::IKeyFlow::t_mode_from::stage) == 0;
  }
  bool put_char(int vkey, bool down, int source) override {
    using K = vexa::keyflow::IKeyFlow;
    // Here 1 means the key was handled, unlike the calls around it that succeed with 0. The source
    // number is cast unchanged, so it has to be a valid key origin of the flow.
    return flow_->OnKeyAction(vkey, down ? K::t_key_action::down : K::t_key_action::up,
                              static_cast<K::t_key_from::e_type>(source)) == 1;
  }
  bool put_coordinates(int x, int y) override { return flow_->OnTouch(x, y) == 0; }
  int set_char_status(eStatusKeyCode key, bool down) override {
    using K = vexa::keyflow::IKeyFlow;
    return flow_->SetKeyStatus(static_cast<int>(key),
                               down ? K::t_key_action::down : K::t_key_action::up, false);
  }
  bool select_cand(int index) override {
    // Type 0 is the list get_results hands out as candidates and type 1 the one it hands out as
    // pinyins, so an index refers to the list the window showed.
    return flow_->SelectCandidate(static_cast<is::engine::t_candidate_type::e_type>(0), index) == 0;
  }
  bool select_py(int index) override {
    return flow_->SelectCandidate(static_cast<is::engine::t_candidate_type::e_type>(1), index) == 0;
  }
  bool page_up() override { return flow_->PageUp() == 0; }
  bool page_down() override { return flow_->PageDown() == 0; }
  void clear() override { flow_->Reset(false, false); }
  int get_results(tagResult& out) override {
    is::engine::tagResult r;
    // On failure out is not touched, so a caller must check for 0 before using it.
    if (flow_->AcquireResult(r) != 0) return 0;
    out.composition = r.composition;
    out.commit = r.commit;
    out.hint = r.hint;
    out.candidates = r.candidates[static_cast<is::engine::t_candidate_type::e_type>(0)];
    out.pinyins = r.candidates[static_cast<is::engine::t_candidate_type::e_type>(1)];
    out.page_size = r.page_size;
    // The page flags are not taken from the result but read from the context, after AcquireResult
    // has succeeded.
    out.has_prev_page = flow_->GetContextBooleanValue(ctx::result_prevPageExists);
    out.has_next_page = flow_->GetContextBooleanValue(ctx::result_nextPageExists);
    return 1;
  }
  void get_supported_modals(std::map<std::string, std::vector<ModalItem>>&,
                            std::map<std::string, ModalPage>&, std::vector<std::string>*) override {
  }
  void get_current_mode(std::string& mode, std::string& language) override {
    mode = flow_->GetContextStringValue(ctx::current_mode);
    language = flow_->GetContextStringValue(ctx::current_language);
  }
  int get_state(eInputState state) override {
    // Flags come back as 0 or 1 and numbers as they are; a state with no case here reads as 0.
    switch (state) {
      case eInputState::result_changed:
        return flow_->GetContextBooleanValue(ctx::state_result_changed);
      case eInputState::candidate_focus:
        return flow_->GetContextInt32Value(ctx::result_candidate_focus);
      case eInputState::pc_composition_show_predict:
        return flow_->GetContextBooleanValue(ctx::config_composition_pc_show_predict);
      case eInputState::pc_cands_size:
        return flow_->GetContextInt32Value(ctx::config_pcstyle_cands_size);
      case eInputState::pc_comps_size:
        return flow_->GetContextInt32Value(ctx::config_pcstyle_comps_size);
      case eInputState::preedit_type:
        return flow_->GetContextInt32Value(ctx::config_preedit_type);
      default:
        return 0;
    }
  }
  // Accepts and drops the value, so get_state goes on reporting what the flow holds.
  int set_state(eInputState, int) override { return 0; }
  std::string get_current_page(bool& english) override {
    // Always false, whatever page the flow names.
    english = false;
    return flow_->GetContextStringValue(ctx::current_modal_page);
  }
  void install_voice_callback(VoiceCallbackFn) override {}
  bool push_voice_data(const unsigned char*, int, bool) override { return false; }
  std::string get_modelanguage(const std::string&) override { return ""; }
  void get_config_path(std::string&, std::string&) override {}
  std::string get_config(eInputConfigType) override { return ""; }
  void set_config(eInputConfigType, std::string&) override {}
  float get_config_float(eInputConfigType) override { return 1.0f; }
  bool get_config_bool(eInputConfigType) override { return false; }
  int get_config_int(eInputConfigType) override { return 0; }
  int push_last_result(tagResult&) override { return 0; }
  // Always reports an empty queue, in keeping with push_last_result, which drops what it is given.
  bool pop_last_result(tagResult&) override { return false; }

 private:
  // Not owned: the flow must outlive this callback and must not be null, as it is used without a
  // check.
  vexa::keyflow::IKeyFlow* flow_;
};

}  // namespace vexa::ime_ui::test
