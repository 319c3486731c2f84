// The key-flow interface: the typing state machine of one input session, and the
// process-wide registry of its stages.
//
// The virtual operations keep this exact order: hosts and derived key flows rely on it.
//
// Thread safety: a key flow takes no lock; its caller serialises every call. The stage
// registry is filled during static initialisation and read-only afterwards.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "vexa/engine/iengine.h"
#include "vexa/keyflow/context.h"
#include "vexa/keyflow/export.h"
#include "vexa/utility/event.h"

namespace vexa::keyflow {

class VEXA_KEYFLOW_EXPORT IKeyFlow : public is::CEvent {
 public:
  struct t_key_action {
    enum e_type : int32_t { down = 0, up = 1 };
  };
  struct t_key_from {
    enum e_type : int32_t { system = 0, application = 1 };
  };
  // Flow-state filter of a stage: 0 any, 1..5 one state, 6..11 a group of states.
  struct t_keyflow_state {
    enum e_type : int32_t {
      any = 0,
      idle = 1,
      urlmail = 2,
      chinese = 3,
      handwriting = 4,
      multilingual = 5,
      idle_chinese_handwriting = 6,
      chinese_handwriting = 7,
      chinese_multilingual = 8,
      urlmail_chinese_multilingual = 9,
      chinese_handwriting_multilingual = 10,
      not_idle = 11,
    };
  };
  // Where a mode change came from; SetMode does not look at it. Stages pass 0.
  struct t_mode_from {
    enum e_type : int32_t { stage = 0 };
  };
  // Events raised through is::CEvent::call with the empty text and size 0.
  struct EventCode {
    enum e_type : int32_t { ModeToggled = 3, ResultChanged = 5 };
  };

  // Exactly 1 means the stage handled the key; anything else lets the walk go on.
  using t_stage_handler = int (*)(int vkey, t_key_action::e_type action, IKeyFlow* flow);

  // One registered stage; owned by the registry for the life of the process.
  struct t_key_flow_entry {
    std::string name;
    std::set<int> keys;  // raw virtual-key codes; an empty set never matches
    t_key_action::e_type key_action = t_key_action::down;
    t_keyflow_state::e_type flow_state = t_keyflow_state::any;
    uint32_t modifier_mask = 0;  // must equal the held-modifier mask exactly
    t_stage_handler handler = nullptr;
    std::vector<t_context_entry> conditions;
    bool no_conditions = true;
  };

  // Registers a stage (static initialisation of the stage table). A name registered
  // twice keeps its first record and is listed once. Returns 0.
  static int RegisterStage(const std::string& name, const std::set<int>& keys,
                           const t_key_action::e_type& action, const t_keyflow_state::e_type& state,
                           const std::set<int>& modifiers,
                           const std::vector<t_context_entry>& conditions, t_stage_handler handler);
  // Appends every registered name, in registration order, to `names`. Returns 0.
  static int AcquireAllStageNames(std::vector<std::string>& names);
  // A new key flow over `engine` (not owned) with the named stages installed in the
  // given order. Throws std::out_of_range for an unknown name (nothing is created); a
  // name given twice is installed once. The caller owns the result.
  static IKeyFlow* CreateKeyflowByNames(std::vector<std::string>& names,
                                        is::engine::IEngine* engine);

  ~IKeyFlow() override = default;

  virtual int OnKeyAction(int vkey, t_key_action::e_type action, t_key_from::e_type from) = 0;
  virtual int OnTouch(int x, int y) = 0;
  virtual int SelectCandidate(is::engine::t_candidate_type::e_type type, int index) = 0;
  virtual int AcquireResult(is::engine::tagResult& result) = 0;
  virtual int PageUp() = 0;
  virtual int PageDown() = 0;
  virtual int ResetKeyStatus(int key_state) = 0;
  virtual int Reset(bool restore_defaults, bool sync_modal) = 0;
  virtual int Reload(const char* ini, const char* uid, const char* comment) = 0;
  virtual int SetMode(std::string mode, std::string language, t_mode_from::e_type from) = 0;
  virtual int SetKeyStatus(int vkey, t_key_action::e_type action,
                           bool do_not_clear_on_reset_key_status) = 0;
  virtual bool CheckKeyDown(unsigned mask) = 0;
  virtual void GetContextValueStringByContextIDString(const char* name, std::string& out) = 0;
  virtual const char* GetContextStringValue(t_context_id::e_type id) = 0;
  virtual int GetContextInt32Value(t_context_id::e_type id) = 0;
  virtual long GetContextInt64Value(t_context_id::e_type id) = 0;
  virtual bool GetContextBooleanValue(t_context_id::e_type id) = 0;
  virtual t_context_id::e_type GetContextIDValue(t_context_id::e_type id) = 0;
  virtual int GetContextInt32sValue(t_context_id::e_type id, std::vector<int>& out) = 0;
  virtual int GetContextStringsValue(t_context_id::e_type id, std::vector<std::string>& out) = 0;
  virtual int GetContextIDType(t_context_id::e_type id) = 0;
  // 0 done (also for an unknown name or a command); -99 when a line does not convert to
  // the context's number type (the lines before it stay applied).
  virtual int SetContextValueByContextIDString(const char* name, const std::string& value,
                                               bool notify) = 0;
  virtual void SetContextStringValue(t_context_id::e_type id, const char* value, bool notify) = 0;
  virtual void SetContextInt32Value(t_context_id::e_type id, const int& value, bool notify) = 0;
  virtual void SetContextInt64Value(t_context_id::e_type id, const long& value, bool notify) = 0;
  virtual void SetContextBooleanValue(t_context_id::e_type id, const bool& value, bool notify) = 0;
  virtual void SetContextIDValue(t_context_id::e_type id, const t_context_id::e_type& value,
                                 bool notify) = 0;
  virtual void SetContextInt32sValue(t_context_id::e_type id, const std::vector<int>& value,
                                     bool notify) = 0;
  virtual void SetContextStringsValue(t_context_id::e_type id,
                                      const std::vector<std::string>& value, bool notify) = 0;
  virtual void PushBackContextInt32sValue(t_context_id::e_type id, const int& value,
                                          bool notify) = 0;
  virtual void PushBackContextStringsValue(t_context_id::e_type id, const char* value,
                                           bool notify) = 0;
  virtual bool HasContextValue(t_context_id::e_type id) = 0;
  virtual void DeleteContextValue(t_context_id::e_type id) = 0;
  virtual void InstallBack(t_key_flow_entry* entry) = 0;
};

}  // namespace vexa::keyflow
