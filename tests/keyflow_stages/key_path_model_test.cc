// The whole key path in one process over virtual time: the front-ends' key
// queue, a scripted panel-service lane that runs every key on the real key
// flow (every stage) and hands on its result as the in-process panel does,
// and a scripted engine that answers as the engine clients do (a call late
// past their bound fails, and the engine applies it when it runs again; a
// clear owed meanwhile goes before the next call; no service: every call
// fails at once). Generated typing (letters, capitals, BackSpace, digits,
// punctuation, space, Return, Escape, Shift taps, Ctrl+Space, focus moves,
// resets, a minute idle) is crossed with generated faults (the engine or
// the panel service stopped up to 20 s at any key, either killed and back
// after up to 5 s, a failed call or mode question). Each word must reach
// its field once, in order and case, as the same typing gives it without
// faults, or, where a fault came while it was on its way, raw whole with
// the key that ended it (an Escaped word raw only so); the words before
// and after it untouched.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "fake_engine.h"
#include "fakes.h"
#include "keyflow_base/keyflow_p.h"
#include "vexa/im/key_queue.h"
#include "vexa/keyflow/base_keyflow.h"
#include "vexa/utility/key.h"

namespace vexa::keyflow::testing {
namespace {

using vexa::im::CKeyQueue;
using vexa::im::KeyActionKind;
using vexa::im::KeyContext;
using vexa::im::KeyEntryState;
using vexa::im::tagKeyAction;
using vexa::im::tagQueuedKey;
using ctx = t_context_id;

constexpr uint32_t kBackSpace = 0xff08, kReturn = 0xff0d, kEscape = 0xff1b, kShift = 0xffe1;
constexpr uint32_t kCtrlSpace = 0x10020;  // the generator's own name for Ctrl+Space
constexpr int64_t kEngineBoundMs = 5000;  // the engine clients' bound on a call
constexpr int64_t kClockBase = 1000000;
// A stop shorter than this keeps every word, however many faults add up (at
// most four a case, while a key waits 4 s).
constexpr int64_t kStopThresholdMs = 1000;

// Set KEY_PATH_TRACE to see a case's events (with RC_PARAMS=reproduce=...).
bool Tracing() {
  static const bool on = std::getenv("KEY_PATH_TRACE") != nullptr;
  return on;
}

// ---- the script -----------------------------------------------------------

enum class End { kSpace, kDigit, kPunct, kReturn, kEscape, kFocus, kReset };
struct Word {
  std::vector<uint32_t> keys;  // letters and BackSpace
  End end = End::kSpace;
  int gap_ms = 50;          // before each key
  uint32_t switch_key = 0;  // kShift or kCtrlSpace typed before the word
  bool idle = false;        // a minute and more of nothing before the word
};

struct Fault {
  enum Kind { kEngineStop, kEngineKill, kEngineFail, kModeFail, kPanelStop, kPanelKill } kind;
  int at_key = 0;
  int length = 0;  // ms
};

void showValue(const Word& w, std::ostream& os) {
  static const char* const kEnds[] = {"space",  "digit", "punct", "Return",
                                      "Escape", "focus", "reset"};
  os << "{" << (w.idle ? "idle " : "") << (w.switch_key == kShift ? "Shift-tap " : "")
     << (w.switch_key == kCtrlSpace ? "Ctrl+Space " : "");
  for (uint32_t k : w.keys) os << (k == kBackSpace ? std::string("{BS}") : std::string(1, char(k)));
  os << " +" << kEnds[static_cast<int>(w.end)] << " gap " << w.gap_ms << "}";
}

void showValue(const Fault& f, std::ostream& os) {
  static const char* const kKinds[] = {"engine stop",         "engine kill", "engine call fails",
                                       "mode question fails", "panel stop",  "panel kill"};
  os << "{" << kKinds[f.kind] << " at press " << f.at_key << " for " << f.length << "ms}";
}

uint32_t EndSym(End end, size_t variant) {
  switch (end) {
    case End::kSpace:
      return ' ';
    case End::kDigit:
      return static_cast<uint32_t>('1' + variant % 3);
    case End::kPunct:
      return variant % 2 == 0 ? ',' : '.';
    case End::kReturn:
      return kReturn;
    case End::kEscape:
      return kEscape;
    case End::kFocus:
    case End::kReset:
      return 0;
  }
  return ' ';
}

tagQueuedKey Key(uint32_t sym, bool release) {
  tagQueuedKey key;
  key.release = release;
  if (sym == kCtrlSpace) {
    key.sym = ' ';
    key.code = vexa::helper::set_ctrl_down(vexa::helper::key_symbol_to_vkey(' '));
    return key;
  }
  key.sym = sym;
  key.code = vexa::helper::key_symbol_to_vkey(static_cast<int>(sym));
  if (sym >= 'A' && sym <= 'Z') key.code = vexa::helper::set_shift_down(key.code);
  if (sym == kShift && !release) key.code = vexa::helper::set_shift_down(key.code);
  return key;
}

// What a key typed raw leaves in a field.
void TypeInto(std::string& field, const tagQueuedKey& key) {
  if (key.release || key.sym == kShift || key.sym == 0) return;
  if (vexa::helper::is_ctrl_down(key.code)) return;  // a chord types nothing
  if (key.sym == kBackSpace) {
    if (!field.empty()) field.pop_back();
  } else if (key.sym == kReturn) {
    field += '\n';
  } else if (key.sym == kEscape) {
    field += '\x1b';
  } else {
    field += static_cast<char>(key.sym);
  }
}

// ---- the engine, as its client answers --------------------------------------

class ScriptedEngine : public FakeEngine {
 public:
  int64_t* now = nullptr;  // the panel service's clock: a late call costs it time
  int64_t stop_from = -1, stop_to = -1;
  int64_t down_until = -1;
  bool fail_next = false;       // the next step fails at once
  bool fail_next_mode = false;  // the next mode question fails
  bool late = false;            // the last call got no answer in time
  bool clear_owed = false;
  std::vector<int64_t> failures;  // when an injected failure came

  // 0: go on; else the call's answer. `applies`: the engine still runs the
  // call when it is late.
  int Gate(bool step, bool& applies) {
    applies = false;
    if (*now < down_until) {
      late = false;
      return -1;
    }
    if (clear_owed) {
      clear_owed = false;
      FakeEngine::clear();
    }
    if (step && fail_next) {
      fail_next = false;
      failures.push_back(*now);
      return -1;
    }
    if (*now >= stop_from && *now < stop_to) {
      if (stop_to - *now <= kEngineBoundMs) {
        *now = stop_to;
      } else {
        *now += kEngineBoundMs;
        late = true;
        applies = true;
        return -1;
      }
    }
    late = false;
    return 0;
  }

  int acquire_result(is::engine::tagResult& result) override {
    bool applies = false;
    if (const int r = Gate(false, applies)) return r;
    return FakeEngine::acquire_result(result);
  }
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override {
    bool applies = false;
    if (const int r = Gate(false, applies)) return r;
    if (fail_next_mode && std::find(keys.begin(), keys.end(), "current_mode") != keys.end()) {
      fail_next_mode = false;
      failures.push_back(*now);
      return -1;
    }
    return FakeEngine::acquire_information(keys, values);
  }
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override {
    bool applies = false;
    if (const int r = Gate(true, applies)) {
      if (applies) (void)FakeEngine::push_chars(chars, out);
      out.clear();
      return r;
    }
    return FakeEngine::push_chars(chars, out);
  }
  int select_candidate(is::engine::t_candidate_type::e_type type, int index) override {
    bool applies = false;
    if (const int r = Gate(true, applies)) {
      if (applies) (void)FakeEngine::select_candidate(type, index);
      return r;
    }
    return FakeEngine::select_candidate(type, index);
  }
  int page_up() override {
    bool applies = false;
    if (const int r = Gate(true, applies)) return r;
    return FakeEngine::page_up();
  }
  int page_down() override {
    bool applies = false;
    if (const int r = Gate(true, applies)) return r;
    return FakeEngine::page_down();
  }
  int set_mode(std::string mode, std::string language) override {
    bool applies = false;
    if (const int r = Gate(false, applies)) return r;
    return FakeEngine::set_mode(std::move(mode), std::move(language));
  }
  int clear() override {
    if (*now < down_until || late) {
      clear_owed = true;  // not waited for
      return -1;
    }
    bool applies = false;
    if (const int r = Gate(false, applies)) {
      if (applies) (void)FakeEngine::clear();
      clear_owed = true;  // and sent again before the next call
      return r;
    }
    return FakeEngine::clear();
  }
};

// ---- the panel service's lane ---------------------------------------------

struct Session {
  ScriptedEngine engine;
  std::unique_ptr<CBaseKeyFlow> flow;

  explicit Session(int64_t* now) {
    engine.now = now;
    engine.information["current_mode"] =
        "[current_mode]\ncurrent=kb_zh_cn_pc_pinyin_26key:m@zh_cn:l#page=26keyZhong|main=zh|"
        "category=pinyin\n";
    std::vector<std::string> names;
    IKeyFlow::AcquireAllStageNames(names);
    flow.reset(static_cast<CBaseKeyFlow*>(IKeyFlow::CreateKeyflowByNames(names, &engine)));
    KeyFlowPrivate::Of(*flow).steady_now_ms_ = &FakeClock::Now;
    KeyFlowPrivate::Of(*flow).ksm_ops = FakeKeyboardStatus::Ops();
    flow->SetContextBooleanValue(ctx::config_repeat_key_throttle_enable, false, true);
    // "," and "." end a word (they commit it) rather than turn its pages.
    flow->SetContextBooleanValue(ctx::config_shortcut_key_paging_angle_brackets, false, true);
    // A "v" or "u" typed first starts a word of the calculator and symbol
    // modes, whose own rules say where it ends.
    flow->SetContextBooleanValue(ctx::config_use_keyflow_vmode, false, true);
    flow->SetContextBooleanValue(ctx::config_use_keyflow_umode, false, true);
    for (auto [id, value] : {std::pair{ctx::current_mode, "kb_zh_cn_pc_pinyin_26key"},
                             {ctx::current_language, "zh_cn"},
                             {ctx::current_language_main, "zh"},
                             {ctx::current_modal_page, "26keyZhong"},
                             {ctx::current_category, "pinyin"},
                             {ctx::last_english_mode, "kb_en_26key"},
                             {ctx::last_english_language, "en_us"}})
      flow->SetContextStringValue(id, value, true);
  }
};

// The text the service commits for a key its front-end took on its word
// that the key flow did not take, as the in-process panel's commit_key makes
// it: as typed, control keys as the characters a commit carries as keys; a
// chord types nothing (and the service answers "not taken").
std::string AsTyped(const tagQueuedKey& key) {
  std::string text;
  TypeInto(text, key);
  return text;
}

vexa::im::tagKeyBounds Bounds() {
  vexa::im::tagKeyBounds bounds;
  bounds.engine_ms = kEngineBoundMs;  // the engine out of the service's process
  return bounds;
}

struct Sim {
  CKeyQueue q{Bounds()};
  int64_t now = 0;      // the front-end's clock
  int64_t svc_now = 0;  // the service's clock while it runs a key
  std::unique_ptr<Session> session;
  std::map<KeyContext, std::string> field;
  KeyContext focus = 1;

  // The panel service.
  struct Call {
    enum Kind { kKey, kClear, kReset } kind = kKey;
    uint64_t id = 0;
    KeyContext context = 0;
    tagQueuedKey key;
  };
  std::vector<Call> inbox;
  enum class Fate { kQueued, kDropped, kRunning, kOwned, kDone };
  std::map<uint64_t, Fate> fates;
  std::map<uint64_t, bool> applied;
  int64_t busy_until = 0;
  int64_t panel_stop_from = -1, panel_stop_to = -1;
  int64_t panel_back_at = -1;  // killed until then
  // What the key running now sends back when it ends.
  struct Reply {
    bool pending = false;
    int64_t at = 0;
    uint64_t id = 0;
    KeyContext context = 0;
    tagQueuedKey key;
    int handled = 0;
    std::string commit;
  } reply;

  // The key flow's steady clock never goes back, from one run to the next.
  static int64_t& Epoch() {
    static int64_t epoch = kClockBase;
    return epoch;
  }
  Sim() : session(std::make_unique<Session>(&svc_now)) {
    Epoch() += 10000000;
    FakeClock::now_ms = Epoch();
  }

  bool PanelUp() const { return now >= panel_back_at; }
  bool PanelRuns() const { return PanelUp() && !(now >= panel_stop_from && now < panel_stop_to); }

  void Act() {
    for (int guard = 0; guard < 1000; ++guard) {
      std::vector<tagKeyAction> actions = q.TakeActions();
      if (actions.empty()) return;
      for (const tagKeyAction& a : actions) Do(a);
      q.Deliver();
    }
    ADD_FAILURE() << "the queue does not settle";
  }

  void Do(const tagKeyAction& a) {
    if (Tracing()) {
      std::fprintf(stderr, "%lld action %d entry %llu ctx %llu sym %x%s text [%s] keys %zu\n",
                   static_cast<long long>(now), static_cast<int>(a.kind),
                   static_cast<unsigned long long>(a.entry),
                   static_cast<unsigned long long>(a.context), a.key.sym,
                   a.key.release ? " up" : "", a.text.c_str(), a.keys.size());
    }
    switch (a.kind) {
      case KeyActionKind::kSend:
        if (!PanelUp()) {
          q.SendFailed(a.entry);
          break;
        }
        q.Sent(a.entry, now);
        inbox.push_back({Call::kKey, a.entry, a.context, a.key});
        if (!a.key.release) fates[a.entry] = Fate::kQueued;
        break;
      case KeyActionKind::kAskDropped: {
        // Answered beside the lane; while the service is stopped the note
        // gets no answer (not applied) and the service reads it with the
        // key when it runs again: the key waits still, so it is dropped.
        bool answer = false;
        auto fate = fates.find(a.entry);
        if (fate != fates.end() && PanelUp()) {
          if (fate->second == Fate::kQueued) fate->second = Fate::kDropped;
          if (fate->second == Fate::kRunning && PanelRuns()) fate->second = Fate::kOwned;
          if (fate->second == Fate::kOwned) answer = PanelRuns();  // asked again: the same
          if (fate->second == Fate::kDone) answer = applied[a.entry];
        }
        if (Tracing()) {
          std::printf("%lld drop note entry %llu fate %d answer %d\n", static_cast<long long>(now),
                      static_cast<unsigned long long>(a.entry),
                      fate == fates.end() ? -1 : static_cast<int>(fate->second), answer);
        }
        q.DropAnswered(a.entry, answer, now);
        break;
      }
      case KeyActionKind::kCancelCall:
        break;
      case KeyActionKind::kPassOn:
        TypeInto(field[a.context], a.key);
        break;
      case KeyActionKind::kTypeRaw:
        for (const tagQueuedKey& k : a.keys) TypeInto(field[a.context], k);
        break;
      case KeyActionKind::kClearShown:
        break;
      case KeyActionKind::kSendClear:
        if (!PanelUp()) {
          q.ClearAnswered(a.entry);
        } else {
          inbox.push_back({Call::kClear, a.entry, a.context, {}});
        }
        break;
      case KeyActionKind::kCommit:
        field[a.context] += a.text;
        break;
      case KeyActionKind::kRunStep:
        if (PanelUp()) inbox.push_back({Call::kReset, 0, a.context, {}});
        break;
    }
  }

  void Commit(const std::string& text, KeyContext fallback) {
    if (text.empty() || !q.ServiceCommit()) return;
    const KeyContext to = q.AnsweringContext();
    field[to != 0 ? to : fallback] += text;
  }

  // The lane: one call at a time, while the service runs.
  void Serve() {
    while (PanelRuns()) {
      if (reply.pending) {
        if (now < reply.at) return;
        Finish();
        continue;
      }
      if (inbox.empty() || now < busy_until) return;
      const Call call = inbox.front();
      inbox.erase(inbox.begin());
      svc_now = now;
      FakeClock::now_ms = Epoch() + svc_now;
      CBaseKeyFlow& flow = *session->flow;
      if (call.kind == Call::kClear) {
        (void)flow.Reset(false, false);
        q.ClearAnswered(call.id);
        Act();
        continue;
      }
      if (call.kind == Call::kReset) {
        (void)flow.Reset(false, false);
        continue;
      }
      if (!call.key.release) {
        if (fates[call.id] == Fate::kDropped) continue;  // its caller passed it on
        fates[call.id] = Fate::kRunning;
      }
      FakeKeyboardStatus::shift = vexa::helper::is_shift_down(call.key.code);
      FakeKeyboardStatus::ctrl = vexa::helper::is_ctrl_down(call.key.code);
      FakeKeyboardStatus::alt = FakeKeyboardStatus::caps = FakeKeyboardStatus::num = false;
      const bool down = !call.key.release;
      int handled =
          flow.OnKeyAction(call.key.code,
                           down ? IKeyFlow::t_key_action::down : IKeyFlow::t_key_action::up,
                           IKeyFlow::t_key_from::system) == 1;
      // What the in-process panel hands on: the result of every key but a
      // letter, and of a letter taken that changed it.
      const int raw = vexa::helper::raw_vkey_code(call.key.code);
      const bool letter = raw >= 'A' && raw <= 'Z';
      std::string commit;
      if (down &&
          (!letter || (handled == 1 && flow.GetContextBooleanValue(ctx::state_result_changed)))) {
        is::engine::tagResult result{};
        if (flow.AcquireResult(result) == 0) commit = result.commit.c_str();
      }
      reply = {true, svc_now, call.id, call.context, call.key, handled, commit};
      busy_until = svc_now;
    }
  }

  void Finish() {
    reply.pending = false;
    if (Tracing()) {
      std::fprintf(stderr, "%lld reply entry %llu sym %x%s handled %d commit [%s]\n",
                   static_cast<long long>(now), static_cast<unsigned long long>(reply.id),
                   reply.key.sym, reply.key.release ? " up" : "", reply.handled,
                   reply.commit.c_str());
    }
    Commit(reply.commit, reply.context);
    bool handled = reply.handled == 1;
    if (!reply.key.release) {
      if (fates[reply.id] == Fate::kOwned && !handled) {
        // Taken on the service's word: committed as typed, never lost.
        const std::string typed = AsTyped(reply.key);
        Commit(typed, reply.context);
        handled = !typed.empty();
      }
      fates[reply.id] = Fate::kDone;
      applied[reply.id] = handled;
    }
    q.Answered(reply.id, handled, now);
    q.Deliver();
    Act();
  }

  void KillPanel(int64_t back) {
    panel_back_at = now + back;
    inbox.clear();
    reply.pending = false;
    fates.clear();
    busy_until = 0;
    // What the service composed goes with it: the one that comes back starts
    // with a new key flow.
    NewService();
    q.ServiceGone();
    Act();
  }

  // A new panel service process: a new key flow over the same engine service,
  // whose state (stopped, down, a failure owed) it keeps.
  void NewService() {
    auto next = std::make_unique<Session>(&svc_now);
    const ScriptedEngine& old = session->engine;
    ScriptedEngine& engine = next->engine;
    engine.stop_from = old.stop_from;
    engine.stop_to = old.stop_to;
    engine.down_until = old.down_until;
    engine.fail_next = old.fail_next;
    engine.fail_next_mode = old.fail_next_mode;
    engine.failures = std::move(session->engine.failures);
    session = std::move(next);
  }

  void Step() {
    Serve();
    q.Tick(now);
    q.Deliver();
    Act();
    Serve();
  }

  // Time passes to `until`, stopping wherever something happens.
  void RunUntil(int64_t until) {
    while (true) {
      Step();
      int64_t next = until;
      auto consider = [&](int64_t t) {
        if (t > now) next = std::min(next, t);
      };
      consider(q.NextDue());
      consider(panel_stop_to);
      consider(panel_back_at);
      consider(busy_until);
      if (reply.pending) consider(reply.at);
      if (next <= now) break;
      const bool was_up = PanelUp();
      now = next;
      if (!was_up && PanelUp()) {
        NewService();
        q.ServiceGone();
        Act();
      }
    }
  }

  void Press(uint32_t sym) {
    for (bool release : {false, true}) {
      const tagQueuedKey key = Key(sym, release);
      if (q.OnRawWord(focus, key)) {
        q.AddAnswered(focus, key, false);
      } else {
        q.AddKey(focus, key);
        q.SendWaiting();
      }
      q.Deliver();
      Act();
      RunUntil(now + 2);
    }
  }
};

// ---- one run of a script ----------------------------------------------------

struct Run {
  std::map<KeyContext, std::string> field;
  struct Span {
    KeyContext context;
    int64_t begun, ended;
    size_t from = 0, to = 0;  // of the field
    bool open = false;        // the key flow still composes after it
  };
  std::vector<Span> spans;
  std::vector<std::pair<int64_t, int64_t>> windows;  // when a fault may make a word raw
  std::vector<int64_t> switches;                     // when each switch key was typed
  bool panel_killed = false;
  bool settled = true;
};

Run Play(const std::vector<Word>& words, const std::vector<Fault>& faults) {
  Sim sim;
  Run run;
  if (Tracing()) std::fprintf(stderr, "---- a run with %zu faults\n", faults.size());
  int press = 0;
  const int64_t wait = sim.q.WaitMs(false);
  int64_t engine_stop_began = 0, panel_stop_began = 0;
  const auto type = [&](uint32_t sym) {
    // The engine of the service that runs now (a kill brings a new one).
    const auto engine_of = [&sim]() -> ScriptedEngine& { return sim.session->engine; };
    // The keys still on their way when a fault comes meet it too.
    const auto oldest_on_its_way = [&](int64_t t) {
      for (const auto& e : sim.q.Entries()) {
        if (e.state == KeyEntryState::kSent || e.state == KeyEntryState::kDropping)
          t = std::min(t, e.due_ms - wait);
      }
      return t;
    };
    for (const Fault& f : faults) {
      if (f.at_key != press) continue;
      const int64_t t = sim.now;
      switch (f.kind) {
        case Fault::kEngineStop:
          if (engine_of().stop_to <= t) {
            engine_stop_began = oldest_on_its_way(t);
            engine_of().stop_from = t;
          }
          engine_of().stop_to = std::max(engine_of().stop_to, t + f.length);
          if (engine_of().stop_to - engine_stop_began >= kStopThresholdMs)
            run.windows.emplace_back(engine_stop_began, engine_of().stop_to + wait);
          break;
        case Fault::kEngineKill:
          engine_of().down_until = std::max(engine_of().down_until, t + f.length);
          run.windows.emplace_back(oldest_on_its_way(t), engine_of().down_until + 1);
          break;
        case Fault::kEngineFail:  // the next step the engine gets
          engine_of().fail_next = true;
          break;
        case Fault::kModeFail:  // the next mode question
          engine_of().fail_next_mode = true;
          break;
        case Fault::kPanelStop: {
          const int64_t from = std::max(t, sim.busy_until);
          if (sim.panel_stop_to <= from) {
            panel_stop_began = oldest_on_its_way(t);
            sim.panel_stop_from = from;
          }
          sim.panel_stop_to = std::max(sim.panel_stop_to, from + f.length);
          if (sim.panel_stop_to - panel_stop_began >= kStopThresholdMs)
            run.windows.emplace_back(panel_stop_began, sim.panel_stop_to + wait);
          break;
        }
        case Fault::kPanelKill:
          if (!sim.PanelUp()) break;
          run.windows.emplace_back(oldest_on_its_way(t), t + f.length + wait);
          run.panel_killed = true;
          sim.KillPanel(f.length);
          break;
      }
    }
    ++press;
    sim.Press(sym);
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const Word& w = words[i];
    if (w.idle) sim.RunUntil(sim.now + 61000);
    if (w.switch_key != 0) {
      sim.RunUntil(sim.now + w.gap_ms);
      run.switches.push_back(sim.now);
      type(w.switch_key);
    }
    Run::Span span{sim.focus, sim.now, 0};
    span.from = sim.field[sim.focus].size();
    for (uint32_t k : w.keys) {
      sim.RunUntil(sim.now + w.gap_ms);
      type(k);
    }
    sim.RunUntil(sim.now + w.gap_ms);
    if (w.end == End::kFocus || w.end == End::kReset) {
      sim.q.AddReset(sim.focus);
      sim.q.Deliver();
      sim.Act();
      sim.RunUntil(sim.now + 2);
      if (w.end == End::kFocus) sim.focus = sim.focus == 1 ? 2 : 1;
    } else {
      type(EndSym(w.end, i));
    }
    span.ended = sim.now;
    span.to = sim.field[span.context].size();
    const std::string state = sim.session->flow->GetContextStringValue(ctx::state_flow);
    span.open = !state.empty() && state != "idle";
    run.spans.push_back(span);
  }
  sim.RunUntil(sim.now + 30000);
  sim.panel_stop_to = -1;
  sim.session->engine.stop_to = -1;
  sim.RunUntil(sim.now + 30000);
  run.settled = sim.q.Empty() && sim.inbox.empty();
  if (Tracing()) {
    for (const auto& e : sim.q.Entries()) {
      std::fprintf(stderr, "left: entry %llu kind %d state %d sym %x taken %d raw %d\n",
                   static_cast<unsigned long long>(e.id), static_cast<int>(e.kind),
                   static_cast<int>(e.state), e.key.sym, e.taken, e.raw);
    }
  }
  // A failure injected makes the word typed then raw (the service ran it as
  // late as the key flow asked the engine).
  for (int64_t at : sim.session->engine.failures) run.windows.emplace_back(at - wait, at + 1);
  run.field = sim.field;
  return run;
}

// The word as typed; `chinese`: its punctuation as the Chinese punctuation
// the key flow makes of the key (what it commits with letters it could not
// compose).
std::string RawForm(const Word& w, size_t variant, bool chinese = false) {
  std::string text;
  for (uint32_t k : w.keys) TypeInto(text, Key(k, false));
  const uint32_t end = EndSym(w.end, variant);
  if (chinese && w.end == End::kPunct) {
    text += end == ',' ? "\xef\xbc\x8c" : "\xe3\x80\x82";
  } else if (end != 0) {
    TypeInto(text, Key(end, false));
  }
  return text;
}

bool Matches(const std::string& got, size_t at, const std::vector<std::vector<std::string>>& words,
             size_t word) {
  if (word == words.size()) return at == got.size();
  for (const std::string& form : words[word]) {
    if (got.compare(at, form.size(), form) != 0) continue;
    if (Matches(got, at + form.size(), words, word + 1)) return true;
  }
  return false;
}

std::string Show(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "{Ret}";
    } else if (c == '\x1b') {
      out += "{Esc}";
    } else {
      out += c;
    }
  }
  return out;
}

rc::Gen<Word> GenWord() {
  return rc::gen::exec([] {
    Word w;
    const int letters = *rc::gen::inRange(0, 6);
    int comp = 0;
    for (int i = 0; i < letters; ++i) {
      if (comp >= 2 && *rc::gen::inRange(0, 5) == 0) {
        w.keys.push_back(kBackSpace);
        --comp;
      }
      // Without "i", "u" and "v", which start words of the key flow's
      // special modes with rules of their own.
      static const char kLetters[] = "abcdefghjklmnopqrstwxyz";
      const bool capital = *rc::gen::inRange(0, 8) == 0;
      const char c = kLetters[*rc::gen::inRange<size_t>(0, sizeof kLetters - 1)];
      w.keys.push_back(static_cast<uint32_t>(capital ? c - 'a' + 'A' : c));
      ++comp;
    }
    w.end = static_cast<End>(*rc::gen::inRange(0, 7));
    const int sw = *rc::gen::inRange(0, 12);
    w.switch_key = sw == 0 ? kShift : sw == 1 ? kCtrlSpace : 0;
    w.idle = *rc::gen::inRange(0, 15) == 0;
    w.gap_ms = *rc::gen::weightedOneOf<int>(
        {{8, rc::gen::inRange(5, 200)}, {1, rc::gen::inRange(3000, 6000)}});
    return w;
  });
}

rc::Gen<Fault> GenFault(int presses) {
  return rc::gen::exec([presses] {
    Fault f{};
    f.kind = static_cast<Fault::Kind>(*rc::gen::inRange(0, 6));
    f.at_key = *rc::gen::inRange(0, std::max(presses, 1));
    switch (f.kind) {
      case Fault::kEngineStop:
      case Fault::kPanelStop:
        f.length = *rc::gen::inRange(0, 20001);
        break;
      case Fault::kEngineKill:
      case Fault::kPanelKill:
        f.length = *rc::gen::inRange(0, 5001);
        break;
      default:
        break;
    }
    return f;
  });
}

RC_GTEST_PROP(KeyPathModel, EveryWordWholeOnceInOrder, ()) {
  const std::vector<Word> words = *rc::gen::resize(
      100, rc::gen::container<std::vector<Word>>(*rc::gen::inRange<size_t>(1, 10), GenWord()));
  int presses = 0;
  for (const Word& w : words) presses += static_cast<int>(w.keys.size()) + 2;
  const std::vector<Fault> faults = *rc::gen::resize(
      100,
      rc::gen::container<std::vector<Fault>>(*rc::gen::inRange<size_t>(0, 4), GenFault(presses)));

  Run clean = Play(words, {});
  RC_ASSERT(clean.settled);
  Run run = Play(words, faults);
  RC_ASSERT(run.settled);
  const auto in_window = [&run](int64_t from, int64_t to) {
    return std::any_of(run.windows.begin(), run.windows.end(),
                       [&](const auto& w) { return from <= w.second && w.first <= to; });
  };
  // A switch a fault may have cost leaves the mode unknown from there on: the
  // words after it are not judged.
  size_t judged = words.size();
  for (size_t i = 0, sw = 0; i < words.size() && judged == words.size(); ++i) {
    if (words[i].switch_key == 0) continue;
    if (in_window(run.switches[sw] - 1, run.switches[sw] + 1) || run.panel_killed) judged = i;
    ++sw;
  }
  std::map<KeyContext, std::vector<std::vector<std::string>>> expected;
  // A word the key flow still composes after its end (a key that joined the
  // composition) makes one unit with the words after it, up to one that
  // leaves nothing composed.
  std::map<KeyContext, bool> went_raw;  // the last unit of the field may have
  for (size_t i = 0; i < judged;) {
    size_t last = i;
    while (last + 1 < judged && clean.spans[last].open &&
           clean.spans[last + 1].context == clean.spans[i].context)
      ++last;
    const Run::Span& first = clean.spans[i];
    std::string composed =
        clean.field[first.context].substr(first.from, clean.spans[last].to - first.from);
    std::string raw, raw_chinese;
    for (size_t k = i; k <= last; ++k) {
      raw += RawForm(words[k], k);
      raw_chinese += RawForm(words[k], k, true);
    }
    std::vector<std::string> forms{composed};
    // A lone key after a word that went raw goes as typed too (a period
    // after a digit typed raw is a decimal point).
    const bool after_raw = words[i].keys.empty() && i > 0 && went_raw[first.context];
    const bool raw_allowed = in_window(run.spans[i].begun, run.spans[last].ended);
    if (raw_allowed || after_raw) {
      forms.push_back(raw);
      forms.push_back(raw_chinese);
    }
    if (raw_allowed && (words[last].end == End::kFocus || words[last].end == End::kReset)) {
      // A late word the focus left or the application reset goes as the
      // reset leaves it: nothing of it.
      std::string before, before_chinese;
      for (size_t k = i; k < last; ++k) {
        before += RawForm(words[k], k);
        before_chinese += RawForm(words[k], k, true);
      }
      forms.push_back(before);
      forms.push_back(before_chinese);
    }
    went_raw[first.context] = raw_allowed;
    expected[first.context].push_back(forms);
    i = last + 1;
  }
  RC_CLASSIFY(!run.windows.empty(), "a fault that may make a word raw");
  RC_CLASSIFY(judged < words.size(), "a switch a fault may have cost");
  for (const auto& [context, forms] : expected) {
    const std::string got = run.field[context];
    RC_LOG() << "field " << context << ": [" << Show(got) << "] without faults: ["
             << Show(clean.field[context]) << "]\n";
    if (judged == words.size()) {
      RC_ASSERT(Matches(got, 0, forms, 0));
    } else {
      // Only the words before the switch: the start of the field.
      bool any = false;
      for (size_t n = 0; n <= got.size() && !any; ++n) any = Matches(got.substr(0, n), 0, forms, 0);
      RC_ASSERT(any);
    }
  }
}

}  // namespace
}  // namespace vexa::keyflow::testing
