// The key-flow object of one input session: stage dispatch, context, results and
// paging, key input and selection, modes, and the input features it owns.
//
// Return codes follow the key flow's conventions: 0 success; -1 refused or nothing
// changed; 1 a stage consumed the key or a repeated push was dropped; -99 a missing
// value or a bad context id or type. Engine return codes are not examined.
//
// Thread safety: no lock. One thread at a time drives a key flow (the host serialises);
// events are raised on that thread. Only the hotkey queue is shared with the binding
// thread, under hotkey_mutex_.
#pragma once

#include <SimpleIni.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/keyflow/direct_commit.h"
#include "vexa/keyflow/export.h"
#include "vexa/keyflow/features/convert.h"
#include "vexa/keyflow/features/shuangpin.h"
#include "vexa/keyflow/features/umode.h"
#include "vexa/keyflow/features/vmode.h"
#include "vexa/keyflow/ikeyflow.h"
#include "vexa/keyflow/plugins.h"
#include "vexa/keyflow/url_mail_store.h"
#include "vexa/keyflow/vkeys.h"

namespace vexa::keyflow {

class VEXA_KEYFLOW_EXPORT CBaseKeyFlow : public IKeyFlow {
 public:
  // Where a cached candidate came from; one per cache position.
  struct CandidateSourceInfo {
    uint8_t kind = 0;          // 0 engine (or feature list), 1 inserted custom candidate
    int32_t engine_index = 0;  // position in the engine's list; -1 for an inserted one
    uint8_t modified = 0;      // 1 when ModifyCandidate replaced an engine candidate's text
    uint8_t custom_flag = 0;   // flag byte given with the insertion or modification
  };

  // Held-modifier bits of flag_keys_down_ (both sides of a pair set both bits).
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
  // Body of the binding thread; returns when the key flow asks it to stop.
  static void bind_hotkey_thread_func(CBaseKeyFlow* flow);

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
  void InterruptCommitOnDisable();
  // The command "urlmail.user.clear"; false for any other name.
  bool UrlMailSetCommand(const char* name);
  // True while a commit that must keep its characters as typed is published.
  bool full_width_suppressed() const { return full_width_suppressed_; }
  bool CustomPhraseInit(const char* user_name, const char* uid, const char* home,
                        const std::map<std::string, std::string>& comment);
  // Inserts the custom phrases of the result's composition into the candidate list
  // and refreshes `result`; true when phrases were inserted.
  bool CustomPhraseQueryCandidates(is::engine::tagResult& result);
  int BuildCustomPhraseIni(const std::vector<CustomEntry>& entries, CSimpleIniA& ini) const;
  void CustomPhraseClear();
  void CustomPhrasePostProcess(const std::vector<CustomEntry>& list);
  // The phrase commands ("phrases.user.import", ".enable", ".disable", ".remove";
  // "phrases.user.export", "phrases.sstm.export"); false when `name` is none of them.
  bool CustomPhraseSetCommand(const char* name, const std::string& payload);
  bool CustomPhraseGetCommand(const char* name, std::string& out);
  std::string ConvertCommitToTraditionalIfEnabled(const std::string& text);

  CKeyFlowContext& context() { return context_; }
  // The prediction library's predictor; null when none is loaded.
  IPrediction* predictor() const { return predictor_; }
  // The held-modifier bits (kShiftMask, kControlMask, kAltMask) as the dispatch sees them.
  uint32_t held_modifiers() const { return flag_keys_down; }
  // The double-pinyin decoder (its scheme keys and the keys typed since its last clear).
  CShuangPin& shuangpin_decoder() { return shuangpin; }

 protected:
  // Page size P: config_pagesize, 5 when unset or below 1.
  int PageSize();
  // Look-ahead L: 24 with state_preload, else 9.
  int LookAhead();
  // Fetches engine pages into the cache until it holds `target` entries or the list
  // ends; returns the number of pages the engine was moved forward.
  int FetchUntil(int target, is::engine::tagResult& result, bool page_down_stops);
  void ExtendSources();
  void SlicePage(const std::string& composition, int target);
  void WritePageFlags();
  int MovePage(bool down);
  void PublishLists(const is::engine::tagResult& result);
  void WriteOrDelete(t_context_id::e_type id, const std::string& text);
  void RecordKey(int vkey, t_key_action::e_type action);
  void DeleteSelectionStates();
  void EndComposition();
  void RaiseResultChanged();
  void RefreshAfterEdit();
  // Dispatch helpers.
  int Dispatch(int vkey, t_key_action::e_type action, t_key_from::e_type from);
  int DispatchFromApplication(int vkey);
  int WalkStages(int key, t_key_action::e_type action, int64_t now);
  bool FlowStateMatches(t_keyflow_state::e_type filter);
  void RecordLastKey(int key, t_key_action::e_type action, int64_t now);
  int64_t NowSinceBase() const;
  // Mode helpers.
  void CopyCurrentToLast();
  void SetCurrentFromModal(const std::string& modal);
  void RemoveCurrentGroup();
  bool PassesSteadyGate(int64_t& stamp, bool force);
  bool ModeNeedsKeyboard();
  int SyncCurrentModalFromEngine();
  // V and U mode: publishes a mode's text and candidates (keyflow_modes.cc).
  int PublishModeCandidates(int vkey, t_key_action::e_type action, const std::string& text,
                            const std::vector<std::string>& candidates, const char* tag);
  // Prediction helpers.
  void FillFromPredictions(is::engine::tagResult& result, const std::vector<std::string>& list);
  void CheckSelectResult(const is::engine::tagResult& before, const std::string& selected,
                         is::engine::tagResult& result);
  // URL/e-mail mode helpers.
  int UrlMailTakeBytes(const std::string& chars, std::string* taken);
  void UrlMailPublishCandidates(const std::vector<std::string>& texts);
  int UrlMailCommit(int vkey, t_key_action::e_type action, const std::string& text);
  // Custom-phrase helpers.
  bool CustomPhraseOpen(const std::string& dir);
  CustomPhraseStore::Options CustomPhraseOptions(const std::string& dir);
  // Settings helpers.
  int ApplySettingText(t_context_id::e_type id, const std::vector<std::string>& values);
  void ApplyKeyTable(CSimpleIniA& system_ini, CSimpleIniA& user_ini);
  void LoadKeyboardStatusManager(CSimpleIniA& system_ini);
  void LoadPrediction(CSimpleIniA& system_ini);
  // Hands the predictor back to its library's releaser and forgets it.
  void DropPredictor();
  void ApplyModalFilters(CSimpleIniA& system_ini);
  void RecheckStartPair(CSimpleIniA& system_ini, const char* mode_key, t_context_id::e_type mode,
                        const char* language_key, t_context_id::e_type language);
  void ApplyLastModeIfDistinct();
  void RestoreStartMode(CSimpleIniA& system_ini);
  void InitFeatures(const std::string& user_name, const char* uid, const char* home,
                    const std::map<std::string, std::string>& comment);
  // Change-handler helpers.
  void WriteBackSetting(t_context_id::e_type id);
  std::vector<std::string> ListItems(t_context_id::e_type id);
  void ApplyDependentValues(t_context_id::e_type id);
  // Command helpers.
  void RunWriteCommand(const std::string& name, const std::string& value);
  void RunReadCommand(const std::string& name, std::string& out);
  // Hotkey helpers. Thread safety: each takes hotkey_mutex_ itself.
  void StartHotkeyThread();
  void StopHotkeyThread();
  void RequestHotkeyRebind();
  bool WaitForHotkeyIdentity(std::string& identity);
  bool HotkeyStopRequested();

  // --- members, in declaration order ---
  int64_t last_modal_sync_time_ = 0;  // steady-clock seconds, 0 = never
  int64_t last_supported_modals_time_ = 0;
  int64_t time_base_ms = 0;       // wall-clock ms at the last settings load
  int64_t last_push_time_ms = 0;  // steady-clock ms of the last throttled-key push
  int32_t last_push_vkey = 0;
  // The key of the last throttled-key push was released since: the next press
  // of it is a new key press, never an auto-repeat, and is not throttled.
  bool last_push_released = false;
  void* prediction_library_ = nullptr;
  IPrediction* predictor_ = nullptr;
  t_prediction_creater prediction_creater_ = nullptr;
  t_prediction_releaser prediction_releaser_ = nullptr;
  int32_t prediction_max_size_ = 10;
  void* ksm_library_ = nullptr;
  t_keyboard_status_manage_ops* ksm_ops = nullptr;
  std::set<std::string> hotkey_queue_;  // guarded by hotkey_mutex_
  std::mutex hotkey_mutex_;
  std::condition_variable hotkey_cv_;
  bool hotkey_stop_ = false;           // guarded by hotkey_mutex_
  std::string hotkey_start_identity_;  // guarded by hotkey_mutex_; the first call's identity
  std::thread hotkey_thread_;
  std::unique_ptr<t_key_flow_entry*[]> down_stages;
  std::unique_ptr<t_key_flow_entry*[]> up_stages;
  size_t n_down_ = 0;
  size_t n_up_ = 0;
  size_t down_stage_count = 0;
  size_t up_stage_count = 0;
  uint32_t flag_keys_down = 0;
  // Nesting of OnKeyAction calls (stages offer keys again); bounded by kMaxDispatchDepth.
  int dispatch_depth_ = 0;
  static constexpr int kMaxDispatchDepth = 8;
  std::string keyflow_ini_;
  std::string user_keyflow_ini_;
  bool do_not_clear_on_reset_key_status = false;
  std::map<std::string, std::map<int, std::vector<std::pair<unsigned, tagDirectCommitValue>>>>
      direct_commit_table_;
  std::map<std::string, std::string> language_modal_map_;  // language -> modal string
  bool caps_lock = false;
  bool number_lock = false;
  bool scroll_lock = false;
  CKeyFlowContext context_;
  is::engine::IEngine* engine = nullptr;
  CShuangPin shuangpin;
  std::string shuangpin_schema_dir;
  VMode vmode;
  UMode umode;
  std::string rare_fldb_path_;
  ChineseConvert chinese_convert_;
  std::vector<std::string> candidate_cache;
  std::vector<std::string> page_candidates;
  std::vector<std::string> pinyin_candidates;
  std::vector<CandidateSourceInfo> candidate_sources;
  int32_t page_index = 0;
  // Replaced whole at every reload (CustomPhraseClear); never null.
  std::unique_ptr<CustomPhraseStore> custom_phrase_store_ = std::make_unique<CustomPhraseStore>();
  UrlMailStore url_mail_store_;
  bool full_width_suppressed_ = false;  // set only around a URL/e-mail commit
  // config_composition_wnd_virtualkeyboard_hide as the settings files or a notified
  // write set it; a forced composition bar hides the window only while it is forced.
  bool wnd_keyboard_hide_setting_ = false;

  // The steady clock in milliseconds (repeat throttle, 60-second gates); tests replace it.
  static int64_t RealSteadyMs();
  int64_t (*steady_now_ms_)() = &RealSteadyMs;
};

// The text with ASCII digits and letters in full width when state_fullshape is on and
// current_language_main is "zh", "en" or "invalid"; unchanged otherwise.
VEXA_KEYFLOW_EXPORT std::string ConvertToFullWidthIfEnabled(CBaseKeyFlow* flow,
                                                            const std::string& text);

}  // namespace vexa::keyflow
