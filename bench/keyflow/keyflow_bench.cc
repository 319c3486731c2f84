// Key dispatch cost: OnKeyAction for a letter over a table of about 150 stages.
//
//   BM_DispatchUnhandledLetter  the letter is offered to every stage and none takes it
//   BM_TypeLetter               one stage pushes the letter to an instant engine; the
//                               composition is cleared every 8 letters
// Counters: allocs/key (global operator new calls per key) and engine_calls/key.
// Goal: under 20 us per key; the dispatch path allocates nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace {

std::atomic<long> g_allocations{0};

}  // namespace

// GCC pairs the replaced operator new with free() below and warns wrongly.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace vexa::keyflow {
namespace {

using Action = IKeyFlow::t_key_action;
using State = IKeyFlow::t_keyflow_state;

// Answers at once with a fixed page; counts calls.
class InstantEngine : public is::engine::IEngine {
 public:
  long calls = 0;
  std::string composition;
  int acquire_result(is::engine::tagResult& r) override {
    ++calls;
    r.composition = composition;
    r.commit.clear();
    r.hint.clear();
    auto& page = r.candidates[is::engine::t_candidate_type::result];
    page.clear();
    if (!composition.empty())
      for (int k = 0; k < 5; ++k) page.push_back(composition + std::to_string(k));
    r.candidates[is::engine::t_candidate_type::pinyin].clear();
    return 0;
  }
  int acquire_information(const std::vector<std::string>&,
                          std::map<std::string, std::string>&) override {
    ++calls;
    return 0;
  }
  int push_chars(const std::vector<int>& chars, std::vector<int>&) override {
    ++calls;
    for (int c : chars) composition.push_back(static_cast<char>(c));
    return 0;
  }
  int push_coordinates(const std::vector<std::pair<int, int>>&, std::vector<int>&) override {
    return 0;
  }
  int push_voice_data(const unsigned char*, int, bool) override { return 0; }
  int select_candidate(is::engine::t_candidate_type::e_type, int) override { return 0; }
  int page_up() override {
    ++calls;
    return 0;
  }
  int page_down() override {
    ++calls;
    return 0;
  }
  int set_values(const std::map<std::string, std::string>&) override { return 0; }
  int set_mode(std::string, std::string) override { return 0; }
  int clear() override {
    ++calls;
    composition.clear();
    return 0;
  }
  int destroy() override { return 0; }
};

int Decline(int, Action::e_type, IKeyFlow*) { return 0; }

bool g_letters_decline = false;  // makes the letter stage decline too

int PushLetter(int vkey, Action::e_type action, IKeyFlow* flow) {
  auto* base = static_cast<CBaseKeyFlow*>(flow);
  if (g_letters_decline) return 0;
  base->PushVKAndUpdateResult(vkey, action);
  return 1;
}

t_context_entry StringCondition(t_context_id::e_type id, const char* text, bool negate) {
  t_context_entry c;
  c.id = id;
  c.type = kContextString;
  c.has_value = true;
  c.is_not = negate;
  c.string_value = text;
  return c;
}

// A table shaped like the real one: many key sets, modifier masks, flow states and
// conditions; the letter stage comes last so that every other stage is looked at.
const bool g_registered = [] {
  std::set<int> letters;
  for (int k = 65; k <= 90; ++k) letters.insert(k);
  const std::set<int> digits = {48, 49, 50, 51, 52, 53, 54, 55, 56, 57};
  const std::set<int> punctuation = {186, 187, 188, 189, 190, 191, 192, 219, 220, 221, 222};
  const std::set<int> control = {8, 9, 13, 27, 32, 33, 34, 35, 36, 37, 38, 39, 40, 46};
  const std::set<int>* key_sets[] = {&letters, &digits, &punctuation, &control};
  const std::set<int> masks[] = {{}, {16}, {17}, {16, 17}, {18}};
  for (int i = 0; i < 149; ++i) {
    std::vector<t_context_entry> conditions;
    if (i % 3 == 0)
      conditions.push_back(StringCondition(t_context_id::current_mode, "kb_direct", true));
    if (i % 5 == 0)
      conditions.push_back(StringCondition(t_context_id::state_flow, "urlmail", false));
    const auto state = static_cast<State::e_type>(i % 12);
    IKeyFlow::RegisterStage("bench_" + std::to_string(i), *key_sets[i % 4], Action::down, state,
                            masks[i % 5], conditions, &Decline);
  }
  IKeyFlow::RegisterStage("bench_letter", letters, Action::down, State::any, {}, {}, &PushLetter);
  return true;
}();

struct Session {
  InstantEngine engine;
  std::unique_ptr<IKeyFlow> flow;
  Session() {
    std::vector<std::string> names;
    IKeyFlow::AcquireAllStageNames(names);
    flow.reset(IKeyFlow::CreateKeyflowByNames(names, &engine));
    flow->SetContextStringValue(t_context_id::current_mode, "kb_zh_cn_pc_pinyin_26key", false);
  }
  CBaseKeyFlow* base() { return static_cast<CBaseKeyFlow*>(flow.get()); }
};

void Report(benchmark::State& state, long allocations, long engine_calls) {
  const double keys = static_cast<double>(state.iterations());
  state.counters["allocs/key"] = allocations / keys;
  state.counters["engine_calls/key"] = engine_calls / keys;
}

void BM_DispatchUnhandledLetter(benchmark::State& state) {
  Session s;
  g_letters_decline = true;
  const int key = vexa::helper::kKeyStateValid | 65;
  s.flow->OnKeyAction(key, Action::down, IKeyFlow::t_key_from::system);  // warm the gates
  const long engine_before = s.engine.calls;
  const long allocs_before = g_allocations.load();
  for (auto _ : state)
    benchmark::DoNotOptimize(s.flow->OnKeyAction(key, Action::down, IKeyFlow::t_key_from::system));
  Report(state, g_allocations.load() - allocs_before, s.engine.calls - engine_before);
  g_letters_decline = false;
}
BENCHMARK(BM_DispatchUnhandledLetter);

void BM_TypeLetter(benchmark::State& state) {
  Session s;
  const int key = vexa::helper::kKeyStateValid | 65;
  s.flow->OnKeyAction(key, Action::down, IKeyFlow::t_key_from::system);
  const long engine_before = s.engine.calls;
  const long allocs_before = g_allocations.load();
  long typed = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.flow->OnKeyAction(key, Action::down, IKeyFlow::t_key_from::system));
    if (++typed % 8 == 0) {
      state.PauseTiming();
      s.base()->InterruptConversionAndAppendCommit(false, false, -1, Action::down, nullptr, -1);
      state.ResumeTiming();
    }
  }
  Report(state, g_allocations.load() - allocs_before, s.engine.calls - engine_before);
}
BENCHMARK(BM_TypeLetter);

}  // namespace
}  // namespace vexa::keyflow

BENCHMARK_MAIN();
