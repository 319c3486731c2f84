// What a stage sees of the key flow: the operations the stage handlers use, and nothing
// of the key flow's state. The key flow hands itself to a handler as an IKeyFlow*;
// stage::Context turns that pointer into this interface.
//
// The listed operations forward to the key flow's operations of the same names (through
// its virtual table, so a derived key flow is honoured); see base_keyflow.h and ikeyflow.h.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/engine/iengine.h"
#include "vexa/keyflow/features/shuangpin.h"
#include "vexa/keyflow/ikeyflow.h"
#include "vexa/keyflow/plugins.h"

namespace vexa::keyflow {

// X(result, name, (parameters), (arguments)) for every operation of StageContext that
// forwards to the key flow's operation of that name.
#define VEXA_STAGE_CONTEXT_OPERATIONS(X)                                                           \
  /* context values */                                                                             \
  X(const char*, GetContextStringValue, (t_context_id::e_type id), (id))                           \
  X(int, GetContextInt32Value, (t_context_id::e_type id), (id))                                    \
  X(bool, GetContextBooleanValue, (t_context_id::e_type id), (id))                                 \
  X(int, GetContextStringsValue, (t_context_id::e_type id, std::vector<std::string> & out),        \
    (id, out))                                                                                     \
  X(bool, HasContextValue, (t_context_id::e_type id), (id))                                        \
  X(void, SetContextStringValue, (t_context_id::e_type id, const char* value, bool notify),        \
    (id, value, notify))                                                                           \
  X(void, SetContextInt32Value, (t_context_id::e_type id, const int& value, bool notify),          \
    (id, value, notify))                                                                           \
  X(void, SetContextBooleanValue, (t_context_id::e_type id, const bool& value, bool notify),       \
    (id, value, notify))                                                                           \
  X(void, DeleteContextValue, (t_context_id::e_type id), (id))                                     \
  /* keys, locks and modes */                                                                      \
  X(int, OnKeyAction,                                                                              \
    (int vkey, IKeyFlow::t_key_action::e_type action, IKeyFlow::t_key_from::e_type from),          \
    (vkey, action, from))                                                                          \
  X(int, ResetKeyStatus, (int key_state), (key_state))                                             \
  X(bool, CapsLock, (), ())                                                                        \
  X(bool, CapsLock, (bool on), (on))                                                               \
  X(bool, NumberLock, (), ())                                                                      \
  X(bool, NumberLock, (bool on), (on))                                                             \
  X(int, SetMode, (std::string mode, std::string language, IKeyFlow::t_mode_from::e_type from),    \
    (mode, language, from))                                                                        \
  X(int, ConvertVK2DirectCommit, (int vkey, std::string& commit), (vkey, commit))                  \
  /* results, input and selection */                                                               \
  X(int, Reset, (bool restore_defaults, bool sync_modal), (restore_defaults, sync_modal))          \
  X(int, AcquireResult, (is::engine::tagResult & result), (result))                                \
  X(int, UpdateResult, (int vkey, IKeyFlow::t_key_action::e_type action), (vkey, action))          \
  X(int, UpdateResult,                                                                             \
    (int vkey, IKeyFlow::t_key_action::e_type action, const is::engine::tagResult& result),        \
    (vkey, action, result))                                                                        \
  X(int, UpdateResult, (int vkey, IKeyFlow::t_key_action::e_type action, const char* commit),      \
    (vkey, action, commit))                                                                        \
  X(int, PageUpInternal, (), ())                                                                   \
  X(int, PageDownInternal, (), ())                                                                 \
  X(bool, IsFirstPage, (), ())                                                                     \
  X(int, PushCharAndUpdateResult, (int vkey, int ch, IKeyFlow::t_key_action::e_type action),       \
    (vkey, ch, action))                                                                            \
  X(int, PushVKAndUpdateResult, (int vkey, IKeyFlow::t_key_action::e_type action), (vkey, action)) \
  X(int, SelectCandidate, (is::engine::t_candidate_type::e_type type, int index), (type, index))   \
  X(int, SelectAndUpdateResult,                                                                    \
    (int vkey, IKeyFlow::t_key_action::e_type action, is::engine::t_candidate_type::e_type type,   \
     int index),                                                                                   \
    (vkey, action, type, index))                                                                   \
  X(int, InterruptConversionAndAppendCommit,                                                       \
    (bool select_first, bool unused, int vkey, IKeyFlow::t_key_action::e_type action,              \
     const char* text, int index),                                                                 \
    (select_first, unused, vkey, action, text, index))                                             \
  /* input features */                                                                             \
  X(CShuangPin&, shuangpin_decoder, (), ())                                                        \
  X(const std::string&, ShuangPinDecode, (const std::string& keys), (keys))                        \
  X(int, PushCharsAndUpdateResultShuangPinOnly,                                                    \
    (int vkey, const std::string& chars, IKeyFlow::t_key_action::e_type action, bool restart),     \
    (vkey, chars, action, restart))                                                                \
  X(int, PushCharsAndUpdateResultVModeOnly,                                                        \
    (int vkey, const std::string& chars, IKeyFlow::t_key_action::e_type action),                   \
    (vkey, chars, action))                                                                         \
  X(int, PushCharsAndUpdateResultUModeOnly,                                                        \
    (int vkey, const std::string& chars, IKeyFlow::t_key_action::e_type action),                   \
    (vkey, chars, action))                                                                         \
  X(int, SelectAndUpdateResultVModeOnly,                                                           \
    (int vkey, IKeyFlow::t_key_action::e_type action, int index), (vkey, action, index))           \
  X(int, SelectAndUpdateResultUModeOnly,                                                           \
    (int vkey, IKeyFlow::t_key_action::e_type action, int index), (vkey, action, index))           \
  X(int, InterruptConversionAndAppendCommitVModeOnly,                                              \
    (bool select_first, bool unused, int vkey, IKeyFlow::t_key_action::e_type action,              \
     const char* append, int index),                                                               \
    (select_first, unused, vkey, action, append, index))                                           \
  X(int, InterruptConversionAndAppendCommitUModeOnly,                                              \
    (bool select_first, bool unused, int vkey, IKeyFlow::t_key_action::e_type action,              \
     const char* append, int index),                                                               \
    (select_first, unused, vkey, action, append, index))                                           \
  X(int, PushCharsAndUpdateResultUrlMailModeOnly,                                                  \
    (int vkey, const std::string& chars, IKeyFlow::t_key_action::e_type action),                   \
    (vkey, chars, action))                                                                         \
  X(int, SelectAndUpdateResultUrlMailModeOnly,                                                     \
    (int vkey, IKeyFlow::t_key_action::e_type action, int index), (vkey, action, index))           \
  X(int, InterruptConversionAndAppendCommitUrlMailModeOnly,                                        \
    (bool select_first, bool unused, int vkey, IKeyFlow::t_key_action::e_type action,              \
     const char* append, int index),                                                               \
    (select_first, unused, vkey, action, append, index))                                           \
  X(const std::string&, UrlMailModeGetComposition, (), ())

class StageContext {
 public:
  virtual ~StageContext() = default;

#define VEXA_STAGE_CONTEXT_DECLARE(result, name, parameters, arguments) \
  virtual result name parameters = 0;
  VEXA_STAGE_CONTEXT_OPERATIONS(VEXA_STAGE_CONTEXT_DECLARE)
#undef VEXA_STAGE_CONTEXT_DECLARE

  // The held-modifier bits (vk::kShiftMask, kControlMask, kAltMask) as the dispatch sees them.
  virtual uint32_t held_modifiers() = 0;
  // The prediction library's predictor; null when none is loaded.
  virtual IPrediction* predictor() = 0;
  // Raises the key flow's ModeToggled event.
  virtual void RaiseModeToggled() = 0;
};

namespace stage {

// The stage view of the key flow a handler was given (the dispatching key flow always
// hands itself over).
StageContext* Context(IKeyFlow* flow);

}  // namespace stage
}  // namespace vexa::keyflow
