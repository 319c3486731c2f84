// What a stage sees of the key flow: the operations the stage handlers use, and nothing
// of the key flow's state. The key flow that installed a stage hands it its StageContext
// (see keyflow_base/builtin_stages.h); a stage never sees the key flow itself.
//
// Each operation forwards to the key flow's operation of the same name, through its
// virtual table where that operation is virtual, so a derived key flow is honoured; see
// base_keyflow.h and ikeyflow.h for what they do and answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/engine/iengine.h"
#include "vexa/keyflow/features/shuangpin.h"
#include "vexa/keyflow/ikeyflow.h"
#include "vexa/keyflow/plugins.h"

namespace vexa::keyflow {

class StageContext {
 public:
  using Action = IKeyFlow::t_key_action::e_type;
  using From = IKeyFlow::t_key_from::e_type;
  using CandidateType = is::engine::t_candidate_type::e_type;

  virtual ~StageContext() = default;

  // --- context values ---
  // "" when the value is unset or not a string.
  virtual const char* GetContextStringValue(t_context_id::e_type id) = 0;
  virtual int GetContextInt32Value(t_context_id::e_type id) = 0;
  virtual bool GetContextBooleanValue(t_context_id::e_type id) = 0;
  virtual int GetContextStringsValue(t_context_id::e_type id, std::vector<std::string>& out) = 0;
  virtual bool HasContextValue(t_context_id::e_type id) = 0;
  // `notify` runs the key flow's change handler for the context after the write.
  virtual void SetContextStringValue(t_context_id::e_type id, const char* value, bool notify) = 0;
  virtual void SetContextInt32Value(t_context_id::e_type id, const int& value, bool notify) = 0;
  virtual void SetContextBooleanValue(t_context_id::e_type id, const bool& value, bool notify) = 0;
  virtual void DeleteContextValue(t_context_id::e_type id) = 0;

  // --- keys, locks and modes ---
  // Offers a key to the whole stage table again (nested dispatch, bounded in depth).
  virtual int OnKeyAction(int vkey, Action action, From from) = 0;
  // Reads the held modifiers and locks again: from `key_state` (a key's state bits) when
  // above 0, from the keyboard status manager when -1.
  virtual int ResetKeyStatus(int key_state) = 0;
  virtual bool CapsLock() = 0;
  // Sets the key flow's Caps Lock state; answers the new state.
  virtual bool CapsLock(bool on) = 0;
  virtual bool NumberLock() = 0;
  virtual bool NumberLock(bool on) = 0;
  virtual int SetMode(std::string mode, std::string language,
                      IKeyFlow::t_mode_from::e_type from) = 0;
  // The text of the direct-commit keyboard for the key; 0 with `commit` empty when the
  // key is not defined, -1 outside "kb_direct", -2 without a keyboard for the language.
  virtual int ConvertVK2DirectCommit(int vkey, std::string& commit) = 0;
  // Drops the composition, the results and the feature inputs and returns to "idle";
  // `restore_defaults` also puts the configured default toggles back.
  virtual int Reset(bool restore_defaults, bool sync_modal) = 0;

  // --- results, input and selection ---
  // The published result (commit, composition, hint, candidate lists, page size).
  virtual int AcquireResult(is::engine::tagResult& result) = 0;
  // Each UpdateResult publishes and raises ResultChanged; a vkey below 0 skips the key
  // bookkeeping. This one publishes the engine's current result.
  virtual int UpdateResult(int vkey, Action action) = 0;
  virtual int UpdateResult(int vkey, Action action, const is::engine::tagResult& result) = 0;
  // Publishes `commit` as the text to commit. REQUIRES: commit is not null.
  virtual int UpdateResult(int vkey, Action action, const char* commit) = 0;
  // Move the shown page within the candidate cache (fetching engine pages when needed);
  // the caller publishes with UpdateResult.
  virtual int PageUpInternal() = 0;
  virtual int PageDownInternal() = 0;
  virtual bool IsFirstPage() = 0;
  // Pushes a character to the engine and publishes the result.
  virtual int PushCharAndUpdateResult(int vkey, int ch, Action action) = 0;
  // Pushes the key's own character (Backspace as 8) to the engine and publishes.
  virtual int PushVKAndUpdateResult(int vkey, Action action) = 0;
  // A selection as from the candidate window: goes to the URL/e-mail, V or U mode while
  // one is active; 1 when done.
  virtual int SelectCandidate(CandidateType type, int index) = 0;
  // Selects a candidate of the shown page (a result `index` of -1: the focused one) and
  // publishes.
  virtual int SelectAndUpdateResult(int vkey, Action action, CandidateType type, int index) = 0;
  // Ends the composition: commits the candidate `index` of the shown page (-1: the
  // focused one) when `select_first`, else the composition, followed by `text`.
  virtual int InterruptConversionAndAppendCommit(bool select_first, bool unused, int vkey,
                                                 Action action, const char* text, int index) = 0;

  // --- input features ---
  // The double-pinyin decoder (its scheme keys and the keys typed since its last clear).
  virtual CShuangPin& shuangpin_decoder() = 0;
  // The pinyin of typed double-pinyin keys.
  virtual const std::string& ShuangPinDecode(const std::string& keys) = 0;
  virtual int PushCharsAndUpdateResultShuangPinOnly(int vkey, const std::string& chars,
                                                    Action action, bool restart) = 0;
  virtual int PushCharsAndUpdateResultVModeOnly(int vkey, const std::string& chars,
                                                Action action) = 0;
  virtual int PushCharsAndUpdateResultUModeOnly(int vkey, const std::string& chars,
                                                Action action) = 0;
  virtual int SelectAndUpdateResultVModeOnly(int vkey, Action action, int index) = 0;
  virtual int SelectAndUpdateResultUModeOnly(int vkey, Action action, int index) = 0;
  virtual int InterruptConversionAndAppendCommitVModeOnly(bool select_first, bool unused, int vkey,
                                                          Action action, const char* append,
                                                          int index) = 0;
  virtual int InterruptConversionAndAppendCommitUModeOnly(bool select_first, bool unused, int vkey,
                                                          Action action, const char* append,
                                                          int index) = 0;
  // 0 after a published result (or the mode ended through Reset), -1 refused or failed.
  virtual int PushCharsAndUpdateResultUrlMailModeOnly(int vkey, const std::string& chars,
                                                      Action action) = 0;
  virtual int SelectAndUpdateResultUrlMailModeOnly(int vkey, Action action, int index) = 0;
  // Commits the typed address (learned) whatever the flags, text and index say.
  virtual int InterruptConversionAndAppendCommitUrlMailModeOnly(bool select_first, bool unused,
                                                                int vkey, Action action,
                                                                const char* append, int index) = 0;
  virtual const std::string& UrlMailModeGetComposition() = 0;

  // --- the key flow's own state ---
  // The held-modifier bits (vk::kShiftMask, kControlMask, kAltMask) as the dispatch sees them.
  virtual uint32_t held_modifiers() = 0;
  // The prediction library's predictor; null when none is loaded.
  virtual IPrediction* predictor() = 0;
  // Raises the key flow's ModeToggled event.
  virtual void RaiseModeToggled() = 0;
};

}  // namespace vexa::keyflow
