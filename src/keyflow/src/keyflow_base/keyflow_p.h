// The private core of CBaseKeyFlow: the key flow's state, caches, feature objects and
// the helpers its operations share. Only the key flow's own sources, its feature adapters
// and white-box tests include this header; the stages see StageContext
// (stages/stage_context.h) instead.
//
// Helpers call the key flow's operations through q_, so that a derived key flow that
// replaces a virtual operation is honoured everywhere.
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

#include "keyflow_base/builtin_stages.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/keyflow/features/convert.h"
#include "vexa/keyflow/features/umode.h"
#include "vexa/keyflow/features/vmode.h"
#include "vexa/keyflow/url_mail_store.h"

namespace vexa::keyflow {

class StageContext;

class KeyFlowPrivate {
 public:
  using t_key_action = IKeyFlow::t_key_action;
  using t_key_from = IKeyFlow::t_key_from;
  using t_keyflow_state = IKeyFlow::t_keyflow_state;
  using t_mode_from = IKeyFlow::t_mode_from;
  using EventCode = IKeyFlow::EventCode;
  using t_key_flow_entry = IKeyFlow::t_key_flow_entry;
  using CandidateSourceInfo = CBaseKeyFlow::CandidateSourceInfo;
  static constexpr uint32_t kShiftMask = vk::kShiftMask;
  static constexpr uint32_t kControlMask = vk::kControlMask;
  static constexpr uint32_t kAltMask = vk::kAltMask;

  KeyFlowPrivate(CBaseKeyFlow* q, is::engine::IEngine* engine, size_t n_down, size_t n_up);
  ~KeyFlowPrivate();
  KeyFlowPrivate(const KeyFlowPrivate&) = delete;
  KeyFlowPrivate& operator=(const KeyFlowPrivate&) = delete;

  // The private core of a key flow.
  static KeyFlowPrivate& Of(CBaseKeyFlow& flow) { return *flow.d_; }
  // The stages' view of the key flow (stage_context_).
  std::unique_ptr<StageContext> MakeStageContext();
  // What the built-in stages of this key flow are handed. Never null.
  StageContext* stage_context() const { return stage_context_.get(); }

  // The command kInterruptCommitCommand, written through
  // SetContextValueByContextIDString by a front-end whose framework switches to
  // another input method: the composition is committed (result_commit) when
  // config_interrupt_commit_on_disable_ime is true, and result_commit is empty
  // otherwise.
  void InterruptCommitOnDisable();
  // The command "urlmail.user.clear"; false for any other name.
  bool UrlMailSetCommand(const char* name);
  // True while a commit that must keep its characters as typed is published.
  bool full_width_suppressed() const { return full_width_suppressed_; }
  // The phrase commands ("phrases.user.import", ".enable", ".disable", ".remove";
  // "phrases.user.export", "phrases.sstm.export"); false when `name` is none of them.
  bool CustomPhraseSetCommand(const char* name, const std::string& payload);
  bool CustomPhraseGetCommand(const char* name, std::string& out);

  CKeyFlowContext& context() { return context_; }
  // The prediction library's predictor; null when none is loaded.
  IPrediction* predictor() const { return predictor_; }
  // The held-modifier bits (kShiftMask, kControlMask, kAltMask) as the dispatch sees them.
  uint32_t held_modifiers() const { return flag_keys_down; }

  // Page size P: config_pagesize, 5 when unset or below 1.
  int PageSize();
  // Look-ahead L: 24 with state_preload, else 9.
  int LookAhead();
  // Fetches engine pages into the cache until it holds `target` entries or the list
  // ends; returns the number of pages the engine was moved forward.
  int FetchUntil(int target, is::engine::tagResult& result, bool page_down_stops);
  // The first failure FetchUntil's acquire_result answered since it was last reset.
  int fetch_status = 0;
  // The key flow's current mode into an engine that answered it has none (a
  // restarted engine); false when there is no engine mode to give or the
  // engine refused it.
  bool SetEngineModeAgain();
  // Set when an engine call of the key being dispatched failed (no service,
  // a failed push or result): the key goes to the application instead.
  bool engine_refused_key = false;
  // The answer of a key during which the engine failed (see dispatch.cc).
  int GiveKeyBack(int key, t_key_action::e_type action, std::string composed);
  // Set once the engine failed on a letter of a word: the rest of that word
  // goes to the application as typed, up to and with the key that ends it
  // (see RawWordKey). Cleared by Reset and a change of mode.
  bool raw_word = false;
  // The engine's last answer to "current_mode" was a call that failed (late
  // past its bound, a service gone): the last known mode is kept, and the
  // next key asks again.
  bool mode_call_failed = false;
  // True when `key` joins a word being typed (a letter or an apostrophe with
  // at most Shift held, Backspace).
  bool IsWordKey(int key) const;
  // The answer of a key while a word goes raw; false when the key is not
  // one the raw word decides (a modifier or lock key, the release of a key
  // that is no letter of a word).
  bool RawWordKey(int key, t_key_action::e_type action, int64_t now, int& answer);
  // The letters `typed` with character `ch` applied (Backspace drops the
  // last one, a printable character is appended, anything else changes
  // nothing).
  static std::string TypedWithKey(std::string typed, int ch);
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
  // Dispatch once the key status is reset from the key.
  int DispatchWithState(int vkey, t_key_action::e_type action, t_key_from::e_type from);
  int DispatchFromApplication(int vkey);
  int WalkStages(int key, t_key_action::e_type action, int64_t now);
  // Runs one installed stage: a built-in one with this key flow's StageContext, one
  // registered from outside with the key flow itself.
  int RunStage(t_key_flow_entry* entry, StageHandler built_in, int key,
               t_key_action::e_type action);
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
  // Prediction helpers.
  void FillFromPredictions(is::engine::tagResult& result, const std::vector<std::string>& list);
  void CheckSelectResult(const is::engine::tagResult& before, const std::string& selected,
                         is::engine::tagResult& result);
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
  // At the end of Reload (`now` false: not while binding is deferred) or when asked.
  void StartHotkeyThread(bool now = false);
  void StopHotkeyThread();
  void RequestHotkeyRebind();
  // A new owner of the hotkey service's name (a restarted service has no bindings): the
  // identity bound last goes again, unless `owner` answered the last call. Called from
  // the owner watch's thread.
  void RebindForNewOwner(const std::string& owner);
  // The unique name of the service that answered the last call (empty: none did).
  void NoteHotkeyAnswer(const std::string& owner);
  // The next identity due, or false (and the thread's end) when none is.
  bool TakeHotkeyIdentity(std::string& identity);
  bool HotkeyStopRequested();
  // Starts the binding thread when a call is due and none runs; needs hotkey_mutex_.
  void QueueHotkeyIdentityLocked(const std::string& identity);

  // The steady clock in milliseconds (repeat throttle, 60-second gates).
  static int64_t RealSteadyMs();

  // The key flow this core belongs to.
  CBaseKeyFlow* const q_;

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
  bool hotkey_stop_ = false;        // guarded by hotkey_mutex_
  bool hotkey_armed_ = false;       // guarded by hotkey_mutex_; settings loaded, calls may go
  bool hotkey_running_ = false;     // guarded by hotkey_mutex_; the thread takes from the queue
  std::thread hotkey_thread_;       // guarded by hotkey_mutex_
  std::string hotkey_identity_;     // guarded by hotkey_mutex_; the full identity bound last
  bool hotkey_watched_ = false;     // guarded by hotkey_mutex_; in the owner watch
  std::string hotkey_answered_by_;  // guarded by hotkey_mutex_
  std::unique_ptr<t_key_flow_entry*[]> down_stages;
  std::unique_ptr<t_key_flow_entry*[]> up_stages;
  // The built-in handler of each installed stage, at the same index; null for a stage
  // registered from outside.
  std::unique_ptr<StageHandler[]> down_built_in;
  std::unique_ptr<StageHandler[]> up_built_in;
  size_t n_down_ = 0;
  size_t n_up_ = 0;
  size_t down_stage_count = 0;
  size_t up_stage_count = 0;
  uint32_t flag_keys_down = 0;
  // Nesting of OnKeyAction calls (stages offer keys again); bounded by kMaxDispatchDepth.
  int dispatch_depth_ = 0;
  static constexpr int kMaxDispatchDepth = 8;
  // The modifier and lock state the key being dispatched came with, when its front-end knew
  // it (raw_key_state > 0); -1 otherwise and between keys.
  int dispatch_key_state_ = -1;
  // That key and its action, valid while dispatch_key_state_ > 0.
  int dispatch_key_ = 0;
  t_key_action::e_type dispatch_action_ = t_key_action::down;
  std::string keyflow_ini_;
  std::string user_keyflow_ini_;
  // Set when a setting could not be stored in user_keyflow_ini_; the call
  // that changed it answers the failure.
  bool write_back_failed_ = false;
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
  // UModeInit leaves the rare-character snapshot to the first U-mode decode:
  // most sessions never enter U mode.
  bool rare_pending_ = false;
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
  int64_t (*steady_now_ms_)() = &RealSteadyMs;
  // What the stages see of this key flow.
  std::unique_ptr<StageContext> stage_context_;
};

}  // namespace vexa::keyflow
