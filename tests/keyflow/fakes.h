// The predictor, keyboard status manager and key-flow access used by key-flow tests.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "keyflow_base/keyflow_p.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/keyflow/plugins.h"

namespace vexa::keyflow::testing {

// Predicts from a table keyed by the committed text ("" for no context).
class FakePredictor : public IPrediction {
 public:
  std::map<std::string, std::vector<std::string>> table;
  std::vector<std::string> last;
  std::vector<std::string> calls;

  std::vector<std::string> predict(const std::vector<std::string>& context, int max_size) override;
  std::string select(int index) override;
  void reset() override;
};

// The keyboard status manager's answers; one process-wide table as in a real plug-in.
struct FakeKeyboardStatus {
  static bool shift, ctrl, alt, caps, num;
  static t_keyboard_status_manage_ops* Ops();
};

// The steady clock the key flow reads, driven by hand.
struct FakeClock {
  static int64_t now_ms;
  static int64_t Now() { return now_ms; }
};

// A key flow whose plug-ins, tables and caches tests may reach.
class TestKeyFlow : public CBaseKeyFlow {
 public:
  explicit TestKeyFlow(is::engine::IEngine* engine, size_t n = 8) : CBaseKeyFlow(engine, n, n) {
    core.steady_now_ms_ = &FakeClock::Now;
  }
  // The private core, and the members of it that tests reach under their own names.
  KeyFlowPrivate& core = KeyFlowPrivate::Of(*this);
  decltype(KeyFlowPrivate::candidate_cache)& candidate_cache = core.candidate_cache;
  decltype(KeyFlowPrivate::candidate_sources)& candidate_sources = core.candidate_sources;
  decltype(KeyFlowPrivate::direct_commit_table_)& direct_commit_table_ = core.direct_commit_table_;
  decltype(KeyFlowPrivate::flag_keys_down)& flag_keys_down = core.flag_keys_down;
  decltype(KeyFlowPrivate::hotkey_queue_)& hotkey_queue_ = core.hotkey_queue_;
  decltype(KeyFlowPrivate::hotkey_thread_)& hotkey_thread_ = core.hotkey_thread_;
  decltype(KeyFlowPrivate::keyflow_ini_)& keyflow_ini_ = core.keyflow_ini_;
  decltype(KeyFlowPrivate::ksm_library_)& ksm_library_ = core.ksm_library_;
  decltype(KeyFlowPrivate::ksm_ops)& ksm_ops = core.ksm_ops;
  decltype(KeyFlowPrivate::language_modal_map_)& language_modal_map_ = core.language_modal_map_;
  decltype(KeyFlowPrivate::last_push_time_ms)& last_push_time_ms = core.last_push_time_ms;
  decltype(KeyFlowPrivate::page_index)& page_index = core.page_index;
  decltype(KeyFlowPrivate::pinyin_candidates)& pinyin_candidates = core.pinyin_candidates;
  decltype(KeyFlowPrivate::prediction_library_)& prediction_library_ = core.prediction_library_;
  decltype(KeyFlowPrivate::prediction_max_size_)& prediction_max_size_ = core.prediction_max_size_;
  decltype(KeyFlowPrivate::prediction_releaser_)& prediction_releaser_ = core.prediction_releaser_;
  decltype(KeyFlowPrivate::predictor_)& predictor_ = core.predictor_;
  decltype(KeyFlowPrivate::rare_fldb_path_)& rare_fldb_path_ = core.rare_fldb_path_;
  decltype(KeyFlowPrivate::shuangpin)& shuangpin = core.shuangpin;
  decltype(KeyFlowPrivate::time_base_ms)& time_base_ms = core.time_base_ms;
  decltype(KeyFlowPrivate::user_keyflow_ini_)& user_keyflow_ini_ = core.user_keyflow_ini_;

  // Counts ResultChanged events raised on this key flow.
  int events = 0;
  void CountEvents();

  std::string Str(t_context_id::e_type id) { return GetContextStringValue(id); }
  std::vector<std::string> Strs(t_context_id::e_type id) {
    std::vector<std::string> out;
    GetContextStringsValue(id, out);
    return out;
  }
};

}  // namespace vexa::keyflow::testing
