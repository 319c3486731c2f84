// The key-flow object of one input session: stage dispatch, context, results and
// paging, key input and selection, modes, and the input features it owns.
//
// Return codes follow the key flow's conventions: 0 success; -1 refused or nothing
// changed; 1 a stage consumed the key or a repeated push was dropped; -99 a missing
// value or a bad context id or type. Engine return codes are not examined.
//
// Thread safety: no lock. One thread at a time drives a key flow (the host serialises);
// events are raised on that thread. Only the hotkey queue is shared with the binding
// thread, under its own mutex.
//
// The object's state and helpers live in a private class (keyflow_p.h of the library's
// sources); this header holds the operations only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/keyflow/direct_commit.h"
#include "vexa/keyflow/export.h"
#include "vexa/keyflow/features/shuangpin.h"
#include "vexa/keyflow/ikeyflow.h"
#include "vexa/keyflow/plugins.h"
#include "vexa/keyflow/vkeys.h"

// SimpleIni's ANSI document (SimpleIni.h), named without its header.
template <class SI_CHAR, class SI_STRLESS, class SI_CONVERTER>
class CSimpleIniTempl;
template <class SI_CHAR>
struct SI_NoCase;
template <class SI_CHAR>
class SI_ConvertA;
typedef CSimpleIniTempl<char, SI_NoCase<char>, SI_ConvertA<char>> CSimpleIniA;

namespace vexa::keyflow {

class KeyFlowPrivate;

class VEXA_KEYFLOW_EXPORT CBaseKeyFlow : public IKeyFlow {
 public:
  // Where a cached candidate came from; one per cache position.
  struct CandidateSourceInfo {
    uint8_t kind = 0;          // 0 engine (or feature list), 1 inserted custom candidate
    int32_t engine_index = 0;  // position in the engine's list; -1 for an inserted one
    uint8_t modified = 0;      // 1 when ModifyCandidate replaced an engine candidate's text
    uint8_t custom_flag = 0;   // flag byte given with the insertion or modification
  };

  // Held-modifier bits (CheckKeyDown; both sides of a pair set both bits).
  static constexpr uint32_t kShiftMask = vk::kShiftMask;
  static constexpr uint32_t kControlMask = vk::kControlMask;
  static constexpr uint32_t kAltMask = vk::kAltMask;

  // `engine` is not owned. Room for n_down / n_up installed stages.
  CBaseKeyFlow(is::engine::IEngine* engine, size_t n_down, size_t n_up);
  ~CBaseKeyFlow() override;

  // --- IKeyFlow ---
  int OnKeyAction(int vkey, t_key_action::e_type action, t_key_from::e_type from) override;
  int OnTouch(int x, int y) override;
  int SelectCandidate(is::engine::t_candidate_type::e_type type, int index) override;
  int AcquireResult(is::engine::tagResult& result) override;
  int PageUp() override;
  int PageDown() override;
  int ResetKeyStatus(int key_state) override;
  int Reset(bool restore_defaults, bool sync_modal) override;
  int Reload(const char* ini, const char* uid, const char* comment) override;
  int SetMode(std::string mode, std::string language, t_mode_from::e_type from) override;
  int SetKeyStatus(int vkey, t_key_action::e_type action,
                   bool do_not_clear_on_reset_key_status) override;
  bool CheckKeyDown(unsigned mask) override;
  void GetContextValueStringByContextIDString(const char* name, std::string& out) override;
  const char* GetContextStringValue(t_context_id::e_type id) override;
  int GetContextInt32Value(t_context_id::e_type id) override;
  long GetContextInt64Value(t_context_id::e_type id) override;
  bool GetContextBooleanValue(t_context_id::e_type id) override;
  t_context_id::e_type GetContextIDValue(t_context_id::e_type id) override;
  int GetContextInt32sValue(t_context_id::e_type id, std::vector<int>& out) override;
  int GetContextStringsValue(t_context_id::e_type id, std::vector<std::string>& out) override;
  int GetContextIDType(t_context_id::e_type id) override;
  int SetContextValueByContextIDString(const char* name, const std::string& value,
                                       bool notify) override;
  void SetContextStringValue(t_context_id::e_type id, const char* value, bool notify) override;
  void SetContextInt32Value(t_context_id::e_type id, const int& value, bool notify) override;
  void SetContextInt64Value(t_context_id::e_type id, const long& value, bool notify) override;
  void SetContextBooleanValue(t_context_id::e_type id, const bool& value, bool notify) override;
  void SetContextIDValue(t_context_id::e_type id, const t_context_id::e_type& value,
                         bool notify) override;
  void SetContextInt32sValue(t_context_id::e_type id, const std::vector<int>& value,
                             bool notify) override;
  void SetContextStringsValue(t_context_id::e_type id, const std::vector<std::string>& value,
                              bool notify) override;
  void PushBackContextInt32sValue(t_context_id::e_type id, const int& value, bool notify) override;
  void PushBackContextStringsValue(t_context_id::e_type id, const char* value,
                                   bool notify) override;
  bool HasContextValue(t_context_id::e_type id) override;
  void DeleteContextValue(t_context_id::e_type id) override;
  // Appends to the list of the entry's action; refused (error line) when full.
  void InstallBack(t_key_flow_entry* entry) override;

  // --- virtual operations added by the key flow, in this order ---
  // Candidate edits; index and position count from the start of the cache.
  virtual int InsertCustomCandidate(const std::string& text, int position, unsigned char flag);
  virtual int RemoveCandidate(int index);
  virtual int ModifyCandidate(int index, const std::string& text, unsigned char flag);
  virtual void ClearCustomAndModifiedCandidates();
  virtual int PageUpInternal();
  virtual int PageDownInternal();
  virtual bool IsFirstPage();
  virtual bool CheckContextMatch(int vkey, std::vector<t_context_entry>& conditions);
  // Brings the caches and the published values up to date; the result is left in `result`.
  virtual int AcquireResultInternal(is::engine::tagResult& result);
  virtual bool IsRepeatLimitedKey(int key, t_key_action::e_type action) const;
  // 0 may push, -1 composition full, 1 throttled; now_ms gets the steady-clock time
  // the throttle measured, or 0.
  virtual int CheckPushCharPreconditions(int vkey, int ch, t_key_action::e_type action,
                                         long& now_ms);
  virtual bool CapsLock();
  virtual bool CapsLock(bool on);
  virtual bool NumberLock();
  virtual bool NumberLock(bool on);
  virtual bool ScrollLock();
  virtual bool ScrollLock(bool on);
  virtual is::engine::IEngine* GetEngine();
  virtual int ShuangPinInit();
  virtual const std::string& ShuangPinDecode(const std::string& keys);

  // --- results and paging ---
  // Each publishes and raises ResultChanged; a vkey below 0 skips the key bookkeeping.
  int UpdateResult(int vkey, t_key_action::e_type action, const is::engine::tagResult& result);
  int UpdateResult(int vkey, t_key_action::e_type action);
  // REQUIRES: commit is not null.
  int UpdateResult(int vkey, t_key_action::e_type action, const char* commit);
  void reset_page_params();

  // --- key input and selection ---
  int PushCharAndUpdateResult(int vkey, int ch, t_key_action::e_type action);
  int PushVKAndUpdateResult(int vkey, t_key_action::e_type action);
  int SelectAndUpdateResult(int vkey, t_key_action::e_type action,
                            is::engine::t_candidate_type::e_type type, int index);
  int SelectCustomAndUpdateResult(int vkey, t_key_action::e_type action, int index,
                                  unsigned char flag);
  int InterruptConversionAndAppendCommit(bool select_first, bool unused, int vkey,
                                         t_key_action::e_type action, const char* text, int index);

  // --- modes ---
  int SyncCurrentModalByEngine(bool force, bool after_mode_change);
  int UpdateSupportedModals(bool force);

  // Runs after every context write made with notification.
  void context_setting_handler(t_context_id::e_type id);

  // --- settings ---
  // Applies one [KEYFLOW_SETTING] key to one context: user file, then the environment
  // (config_ contexts only), then the system file, then `default_value` (not for lists).
  void reload_helper(CSimpleIniA& system_ini, CSimpleIniA& user_ini, const std::string& key,
                     t_context_id::e_type id, const std::string& default_value, bool multi);
  // True when some entry of supported_modals has exactly this mode and language.
  bool is_supported_modal(const std::string& mode, const std::string& language);

  // --- direct-commit keyboards ---
  using tagDirectCommitValue = vexa::keyflow::tagDirectCommitValue;
  using tagConditionValue = vexa::keyflow::tagConditionValue;
  void load_modules_by_dir(const char* dir);
  void build_keyboard_mapping(std::string path);
  // 0 (commit holds the text, empty when the key is not defined), -1 not in "kb_direct",
  // -2 no keyboard for current_language.
  int ConvertVK2DirectCommit(int vkey, std::string& commit);
  void direct_value_condition_handler(const tagDirectCommitValue& definition, int vkey,
                                      std::string& commit);

  // --- hotkey binding ---
  // Body of the binding thread; returns when no call is due or the key flow stops.
  static void bind_hotkey_thread_func(CBaseKeyFlow* flow);
  // For hosts whose sessions bind their hotkeys only once they are used (the
  // in-process panel: once a window shows): with `deferred` true, key flows
  // loaded afterwards in this process wait for StartHotkeyBinding instead of
  // binding at the end of Reload.
  static void DeferHotkeyBinding(bool deferred);
  // Binds this key flow's identity now (once; later calls change nothing) and
  // lets every later settings change bind again. Call after Reload.
  void StartHotkeyBinding();

  // --- input features ---
  int ShuangPinSaveSchema(const std::string& name, const std::string& text);
  int ShuangPinRemoveSchema(const std::string& name);
  int ShuangPinLoadSchema(const std::string& name, std::string& out);
  int ShuangPinLoadAllSchemas(std::vector<std::string>& names);
  void UModeInit();
  int SelectAndUpdateResultVModeOnly(int vkey, t_key_action::e_type action, int index);
  int SelectAndUpdateResultUModeOnly(int vkey, t_key_action::e_type action, int index);
  int PushCharsAndUpdateResultShuangPinOnly(int vkey, const std::string& chars,
                                            t_key_action::e_type action, bool restart);
  int PushCharsAndUpdateResultVModeOnly(int vkey, const std::string& chars,
                                        t_key_action::e_type action);
  int PushCharsAndUpdateResultUModeOnly(int vkey, const std::string& chars,
                                        t_key_action::e_type action);
  int InterruptConversionAndAppendCommitVModeOnly(bool select_first, bool unused, int vkey,
                                                  t_key_action::e_type action, const char* append,
                                                  int index);
  int InterruptConversionAndAppendCommitUModeOnly(bool select_first, bool unused, int vkey,
                                                  t_key_action::e_type action, const char* append,
                                                  int index);
  int SelectAndUpdateResultUrlMailModeOnly(int vkey, t_key_action::e_type action, int index);
  bool UrlMailModeInit(const char* user_name, const char* uid, const char* home,
                       const std::map<std::string, std::string>& comment);
  void UrlMailModeClear();
  int UrlMailModeClearUserDict();
  // 0 after a published result (or the mode ended through Reset), -1 refused or failed.
  int PushCharsAndUpdateResultUrlMailModeOnly(int vkey, const std::string& chars,
                                              t_key_action::e_type action);
  // Commits the typed composition (learned) whatever the flags, text and index say.
  int InterruptConversionAndAppendCommitUrlMailModeOnly(bool select, bool unused, int vkey,
                                                        t_key_action::e_type action,
                                                        const char* append, int index);
  const std::string& UrlMailModeGetComposition();
  size_t UrlMailModeGetCandidatesCount();
  // The command kInterruptCommitCommand, written through
  // SetContextValueByContextIDString by a front-end whose framework switches to
  // another input method: the composition is committed (result_commit) when
  // config_interrupt_commit_on_disable_ime is true, and result_commit is empty
  // otherwise.
  static constexpr const char* kInterruptCommitCommand = "conversion.interrupt_commit";
  bool CustomPhraseInit(const char* user_name, const char* uid, const char* home,
                        const std::map<std::string, std::string>& comment);
  // Inserts the custom phrases of the result's composition into the candidate list
  // and refreshes `result`; true when phrases were inserted.
  bool CustomPhraseQueryCandidates(is::engine::tagResult& result);
  int BuildCustomPhraseIni(const std::vector<CustomEntry>& entries, CSimpleIniA& ini) const;
  void CustomPhraseClear();
  void CustomPhrasePostProcess(const std::vector<CustomEntry>& list);
  std::string ConvertCommitToTraditionalIfEnabled(const std::string& text);

  // The double-pinyin decoder (its scheme keys and the keys typed since its last clear).
  CShuangPin& shuangpin_decoder();

 private:
  friend class KeyFlowPrivate;
  // Everything else of the key flow: its state, caches, feature objects and helpers
  // (src/keyflow/src/keyflow_base/keyflow_p.h). Never null.
  std::unique_ptr<KeyFlowPrivate> d_;
};

// The text with ASCII digits and letters in full width when state_fullshape is on and
// current_language_main is "zh", "en" or "invalid"; unchanged otherwise.
VEXA_KEYFLOW_EXPORT std::string ConvertToFullWidthIfEnabled(CBaseKeyFlow* flow,
                                                            const std::string& text);

}  // namespace vexa::keyflow
