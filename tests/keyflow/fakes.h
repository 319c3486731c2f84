// The predictor, keyboard status manager and key-flow access used by key-flow tests.
#pragma once

#include <map>
#include <string>
#include <vector>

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
    steady_now_ms_ = &FakeClock::Now;
  }
  using CBaseKeyFlow::candidate_cache;
  using CBaseKeyFlow::candidate_sources;
  using CBaseKeyFlow::direct_commit_table_;
  using CBaseKeyFlow::flag_keys_down;
  using CBaseKeyFlow::hotkey_queue_;
  using CBaseKeyFlow::hotkey_thread_;
  using CBaseKeyFlow::keyflow_ini_;
  using CBaseKeyFlow::ksm_library_;
  using CBaseKeyFlow::ksm_ops;
  using CBaseKeyFlow::language_modal_map_;
  using CBaseKeyFlow::last_push_time_ms;
  using CBaseKeyFlow::page_index;
  using CBaseKeyFlow::pinyin_candidates;
  using CBaseKeyFlow::prediction_library_;
  using CBaseKeyFlow::prediction_max_size_;
  using CBaseKeyFlow::prediction_releaser_;
  using CBaseKeyFlow::predictor_;
  using CBaseKeyFlow::rare_fldb_path_;
  using CBaseKeyFlow::shuangpin;
  using CBaseKeyFlow::time_base_ms;
  using CBaseKeyFlow::user_keyflow_ini_;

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
