// The front-ends' key queue against a scripted panel service over generated
// typing and generated faults (the service stopped for up to 20 s at any
// key, killed and back after up to 5 s, a call that fails, its engine late
// up to 10 s at a letter while the service runs it, pauses past a key's
// wait between keys, focus moves): every word reaches its field once,
// in order and case, all composed or all raw with the key that ended it; a
// word Escaped or cut by a focus move is never typed in part.
#include <gtest/gtest.h>
#include <rapidcheck/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "vexa/im/key_queue.h"
#include "vexa/utility/key.h"

namespace vexa::im {
namespace {

constexpr uint32_t kEscape = 0xff1b;
// How long after its caller's deadline the service judges a key late.
constexpr int64_t kLateMarginMs = 1000;
// The engine client's bound: an engine later than this at a letter fails it,
// and the key flow commits the word as typed with that letter.
constexpr int64_t kEngineBoundMs = 5000;
constexpr uint32_t kBackSpace = 0xff08;
constexpr uint32_t kReturn = 0xff0d;
constexpr uint32_t kShift = 0xffe1;

// What a typed key looks like in a field: its character ("\b", "\r", "\x1b"
// for the keys without one); a commit of the service is "[letters]".
std::string Token(uint32_t sym) {
  if (sym == kBackSpace) return "\b";
  if (sym == kReturn) return "\r";
  if (sym == kEscape) return "\x1b";
  return std::string(1, static_cast<char>(sym));
}

tagQueuedKey Key(uint32_t sym, bool release) {
  tagQueuedKey key;
  key.sym = sym;
  key.code = vexa::helper::key_symbol_to_vkey(static_cast<int>(sym));
  if (sym >= 'A' && sym <= 'Z') key.code = vexa::helper::set_shift_down(key.code);
  key.release = release;
  return key;
}

// One word as typed: its keys and the key or move that ended it.
enum class End { kSpace, kDigit, kPunct, kReturn, kEscape, kFocus };
struct Word {
  std::vector<uint32_t> keys;  // letters and BackSpace; empty: a lone end key
  End end = End::kSpace;
  int gap_ms = 50;         // before each key
  bool shift_tap = false;  // a lone Shift tap before it switches the mode
};

struct Fault {
  enum Kind { kStop, kKill, kFail, kSlow } kind = kStop;
  int at_key = 0;  // the n-th press typed
  int length = 0;  // ms: a stop's length, or a kill's time until the service is back
};

struct Scenario {
  std::vector<Word> words;
  std::vector<Fault> faults;
};

void showValue(const Word& w, std::ostream& os) {
  static const char* const kEnds[] = {"space", "digit", "punct", "Return", "Escape", "focus"};
  os << "{";
  for (uint32_t k : w.keys)
    os << (k == 0xff08 ? std::string("{BS}") : std::string(1, static_cast<char>(k)));
  os << " +" << kEnds[static_cast<int>(w.end)] << " gap " << w.gap_ms << "ms"
     << (w.shift_tap ? " after a Shift tap}" : "}");
}

void showValue(const Fault& f, std::ostream& os) {
  static const char* const kKinds[] = {"stop", "kill", "fail", "slow engine"};
  os << "{" << kKinds[f.kind] << " at press " << f.at_key << " for " << f.length << "ms}";
}

uint32_t EndSym(End end, int variant) {
  switch (end) {
    case End::kSpace:
      return ' ';
    case End::kDigit:
      return static_cast<uint32_t>('1' + variant % 9);
    case End::kPunct:
      return variant % 2 == 0 ? ',' : '.';
    case End::kReturn:
      return kReturn;
    case End::kEscape:
      return kEscape;
    case End::kFocus:
      return 0;
  }
  return ' ';
}

// The panel service: a composition per context, keys run in the order sent
// while it runs, a key run past the deadline its caller gave it not run at
// all (answered "not taken", as it answers the drop note for it).
struct Service {
  struct Call {
    enum Kind { kKey, kClear, kReset } kind = kKey;
    uint64_t id = 0;
    KeyContext ctx = 0;
    tagQueuedKey key;
    int64_t deadline = 0;
  };
  std::deque<Call> inbox;
  std::map<KeyContext, std::string> comp;
  std::set<uint32_t> taken_presses;
  std::map<uint64_t, bool> ran;  // id -> taken
  std::set<uint64_t> dropped;
  int64_t last_end = -1;  // when its last key ended (run, late or given up)
  bool up = true;
  bool english = false;  // letters pass, nothing is composed
  bool shift_alone = false;
  int64_t stopped_until = -1;
  int64_t back_at = -1;
  std::set<uint64_t> fail_ids;
  std::map<uint64_t, int64_t> failed_at;
  // Keys whose engine call is late (by ms), and the one that runs now: the
  // drop note for it says "applied", and it runs on to its end.
  std::map<uint64_t, int64_t> slow_ids;
  bool busy = false;
  Call busy_call;
  int64_t busy_until = 0;
  // The keys typed in each composition, as typed (what a word the engine
  // failed on is committed as).
  std::map<KeyContext, std::vector<std::string>> typed;
  // The contexts whose word the engine failed on: the rest of that word is
  // not taken, up to and with the key that ends it.
  std::set<KeyContext> raw_word;
};

struct Sim {
  CKeyQueue q;
  Service svc;
  std::map<KeyContext, std::vector<std::string>> field;
  int64_t now = 0;
  int clears = 0;  // compositions given up

  bool Running() const { return svc.up && now >= svc.stopped_until; }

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
    switch (a.kind) {
      case KeyActionKind::kSend:
        if (!svc.up) {
          q.SendFailed(a.entry);
          break;
        }
        q.Sent(a.entry, now);
        if (const tagKeyEntry* e = q.Find(a.entry); e != nullptr) {
          svc.inbox.push_back({Service::Call::kKey, a.entry, a.context, a.key, e->due_ms});
        }
        break;
      case KeyActionKind::kAskDropped: {
        // The note names the call; the service answers it at once when it
        // runs, beside the key, and never runs the key after it.
        const auto ran = svc.ran.find(a.entry);
        svc.dropped.insert(a.entry);
        const bool runs = svc.busy && svc.busy_call.id == a.entry;
        q.DropAnswered(a.entry, Running() && (runs || (ran != svc.ran.end() && ran->second)), now);
        break;
      }
      case KeyActionKind::kCancelCall:
        break;  // only the answer is dropped: the service still runs the key
      case KeyActionKind::kPassOn:
        if (!a.key.release && a.key.sym != kShift) field[a.context].push_back(Token(a.key.sym));
        break;
      case KeyActionKind::kTypeRaw:
        for (const tagQueuedKey& k : a.keys) {
          if (k.sym != kShift) field[a.context].push_back(Token(k.sym));
        }
        break;
      case KeyActionKind::kClearShown:
        break;
      case KeyActionKind::kSendClear:
        ++clears;
        if (!svc.up) {
          q.ClearAnswered(a.entry);
        } else {
          svc.inbox.push_back({Service::Call::kClear, a.entry, a.context, {}, 0});
        }
        break;
      case KeyActionKind::kCommit:
        field[a.context].push_back(a.text);
        break;
      case KeyActionKind::kRunStep:
        if (svc.up) svc.inbox.push_back({Service::Call::kReset, 0, a.context, {}, 0});
        break;
    }
  }

  // The service runs what it got, in order, while it runs.
  void Serve() {
    while (Running() && (svc.busy || !svc.inbox.empty())) {
      if (svc.busy) {
        if (now < svc.busy_until) return;
        svc.busy = false;
        const Service::Call call = svc.busy_call;
        bool taken = false;
        if (svc.slow_ids[call.id] > kEngineBoundMs) {
          // The engine failed the letter: the word goes as typed, the letter
          // with it, and the key counts as taken.
          std::vector<std::string> text;
          if (!svc.comp[call.ctx].empty()) text = svc.typed[call.ctx];
          text.push_back(Token(call.key.sym));
          svc.comp.erase(call.ctx);
          svc.typed.erase(call.ctx);
          svc.raw_word.insert(call.ctx);
          svc.taken_presses.insert(call.key.sym);
          if (q.ServiceCommit()) {
            for (const std::string& t : text) field[call.ctx].push_back(t);
          }
          taken = true;
        } else {
          taken = RunKey(call.ctx, call.key);
          if (!taken && svc.dropped.count(call.id) != 0) {
            // Its caller took it on the service's word while it ran: not
            // taken by the input method, it is committed as typed.
            if (q.ServiceCommit()) field[call.ctx].push_back(Token(call.key.sym));
            svc.taken_presses.insert(call.key.sym);
            taken = true;
          }
        }
        svc.ran[call.id] = taken;
        svc.last_end = now;
        if (svc.dropped.count(call.id) == 0) q.Answered(call.id, taken, now);
        q.Deliver();
        Act();
        continue;
      }
      const Service::Call call = svc.inbox.front();
      svc.inbox.pop_front();
      if (call.kind == Service::Call::kClear) {
        svc.comp.clear();
        svc.typed.clear();
        svc.raw_word.clear();
        q.ClearAnswered(call.id);
        continue;
      }
      if (call.kind == Service::Call::kReset) {
        svc.comp.erase(call.ctx);
        svc.raw_word.erase(call.ctx);
        continue;
      }
      if (svc.dropped.count(call.id) != 0) {
        svc.last_end = now;  // given up by its caller: it ends unrun
        continue;
      }
      if (svc.fail_ids.count(call.id) != 0) {
        svc.failed_at[call.id] = now;
        q.Failed(call.id, false);
        q.Deliver();
        Act();
        continue;
      }
      // Its wait counts from its arrival, or from the end of the key before
      // it, whichever is later (as its caller counts it).
      const int wait = q.WaitMs(call.key.release);
      const int64_t begins = std::max(call.deadline - wait, svc.last_end);
      if (now >= begins + wait + kLateMarginMs) {
        // Late past its caller's deadline: not run. Its caller has given up
        // on it by then and passes it on (the drop note said so).
        svc.ran[call.id] = false;
        svc.last_end = now;
        q.Answered(call.id, false, now);
        q.Deliver();
        Act();
        continue;
      }
      const auto slow = svc.slow_ids.find(call.id);
      const uint32_t sym = call.key.sym;
      if (slow != svc.slow_ids.end() && !call.key.release && !svc.english &&
          ((sym >= 'a' && sym <= 'z') || (sym >= 'A' && sym <= 'Z'))) {
        // The letter waits for the engine while the service runs it.
        svc.busy = true;
        svc.busy_call = call;
        svc.busy_until = now + std::min(slow->second, kEngineBoundMs);
        continue;
      }
      const bool taken = RunKey(call.ctx, call.key);
      svc.ran[call.id] = taken;
      svc.last_end = now;
      q.Answered(call.id, taken, now);
      q.Deliver();  // as the answer's completion does
      Act();
    }
  }

  bool RunKey(KeyContext ctx, const tagQueuedKey& key) {
    std::string& comp = svc.comp[ctx];
    // A lone Shift tap switches between composing letters and passing them.
    if (key.sym == kShift) {
      if (key.release && svc.shift_alone) svc.english = !svc.english;
      svc.shift_alone = !key.release;
      return false;
    }
    if (!key.release) svc.shift_alone = false;
    if (svc.english) return false;
    if (key.release) {
      const bool taken = svc.taken_presses.count(key.sym) != 0;
      svc.taken_presses.erase(key.sym);
      return taken;
    }
    bool taken = false;
    const uint32_t sym = key.sym;
    if (svc.raw_word.count(ctx) != 0) {
      // The word the engine failed on goes on as typed to its end: its keys
      // are not taken, the one that ends it neither.
      const bool letter = (sym >= 'a' && sym <= 'z') || (sym >= 'A' && sym <= 'Z');
      if (!letter && sym != kBackSpace) svc.raw_word.erase(ctx);
      return false;
    }
    std::vector<std::string>& typed = svc.typed[ctx];
    if (comp.empty()) typed.clear();
    if (sym >= 'A' && sym <= 'Z' && comp.empty()) {
      // A capital with nothing composed is passed on, as the key flow does.
    } else if ((sym >= 'a' && sym <= 'z') || (sym >= 'A' && sym <= 'Z')) {
      comp += static_cast<char>(sym);
      typed.push_back(Token(sym));
      taken = true;
    } else if (!comp.empty()) {
      typed.push_back(Token(sym));
      taken = true;
      if (sym == kBackSpace) {
        comp.pop_back();
      } else if (sym == kEscape) {
        comp.clear();
      } else {
        std::string text = "[" + comp + "]";
        if (sym != ' ' && !(sym >= '0' && sym <= '9')) text += Token(sym);
        comp.clear();
        if (q.ServiceCommit()) field[q.AnsweringContext()].push_back(text);
      }
    }
    if (taken) svc.taken_presses.insert(sym);
    return taken;
  }

  // Time passes to `until`, stopping wherever something happens.
  void RunUntil(int64_t until) {
    while (true) {
      Serve();
      q.Tick(now);
      q.Deliver();
      Act();
      Serve();
      int64_t next = until;
      const int64_t due = q.NextDue();
      if (due >= 0 && due > now) next = std::min(next, due);
      if (svc.stopped_until > now) next = std::min(next, svc.stopped_until);
      if (svc.back_at > now) next = std::min(next, svc.back_at);
      if (svc.busy && svc.busy_until > now) next = std::min(next, svc.busy_until);
      if (next <= now) break;
      now = next;
      if (svc.back_at >= 0 && now >= svc.back_at) {
        svc.up = true;  // a new service: nothing composed
        svc.back_at = -1;
        svc.comp.clear();
        svc.typed.clear();
        svc.raw_word.clear();
        svc.busy = false;
        svc.taken_presses.clear();
        svc.english = false;  // a new service composes
        svc.shift_alone = false;
        q.ServiceGone();
        Act();
      }
    }
  }

  void Kill() {
    svc.up = false;
    svc.inbox.clear();
    svc.busy = false;
    svc.comp.clear();
    svc.typed.clear();
    svc.raw_word.clear();
    svc.taken_presses.clear();
    q.ServiceGone();
    Act();
  }
};

// What a word may look like in its field.
// `may_go_raw`: a fault came while the word was typed; `english`: the
// service passes letters (raw is the word's only form), `unsure`: a fault
// may have cost a mode switch (either mode's forms).
std::vector<std::vector<std::string>> Forms(const Word& w, int variant, bool may_go_raw,
                                            bool english = false, bool unsure = false) {
  std::vector<std::string> raw;
  // What the service passes on before the letters it composes: a capital
  // or a BackSpace with nothing composed.
  std::vector<std::string> passed;
  std::string letters;
  for (uint32_t k : w.keys) {
    raw.push_back(Token(k));
    if (letters.empty() && (k == kBackSpace || (k >= 'A' && k <= 'Z'))) {
      passed.push_back(Token(k));
    } else if (k == kBackSpace) {
      letters.pop_back();
    } else {
      letters += static_cast<char>(k);
    }
  }
  const uint32_t end = EndSym(w.end, variant);
  if (end != 0) raw.push_back(Token(end));
  std::vector<std::vector<std::string>> forms;
  if (english && !unsure) return {raw};
  if (unsure) may_go_raw = true;
  if (w.keys.empty()) {
    if (end != 0) forms.push_back({Token(end)});
    forms.push_back({});
    return forms;
  }
  std::vector<std::string> composed = passed;
  if (letters.empty()) {
    if (end != 0) composed.push_back(Token(end));  // nothing composed: passed on
  } else {
    switch (w.end) {
      case End::kSpace:
      case End::kDigit:
        composed.push_back("[" + letters + "]");
        break;
      case End::kPunct:
      case End::kReturn:
        composed.push_back("[" + letters + "]" + Token(end));
        break;
      case End::kEscape:
      case End::kFocus:
        break;  // cleared, never typed in part
    }
  }
  forms.push_back(composed);
  if (may_go_raw) forms.push_back(raw);
  return forms;
}

// Whether `got` is the words' forms one after the other.
bool Matches(const std::vector<std::string>& got, size_t at,
             const std::vector<std::vector<std::vector<std::string>>>& words, size_t word) {
  if (word == words.size()) return at == got.size();
  for (const auto& form : words[word]) {
    if (at + form.size() > got.size()) continue;
    if (!std::equal(form.begin(), form.end(), got.begin() + static_cast<long>(at))) continue;
    if (Matches(got, at + form.size(), words, word + 1)) return true;
  }
  return false;
}

// What tokens leave in a field: a BackSpace takes the character before it
// (one with nothing before it in the word stays, as "\b").
std::string Render(const std::vector<std::string>& tokens) {
  std::string text;
  for (const std::string& t : tokens) {
    if (t == "\b" && !text.empty() && text.back() != '\b') {
      text.pop_back();
    } else {
      text += t;
    }
  }
  return text;
}

// Whether `got` is the words' forms one after the other, as the field
// shows them (a key the service passed on before the word went raw and the
// same key typed raw leave the same text).
bool MatchesText(const std::string& got, size_t at,
                 const std::vector<std::vector<std::string>>& words, size_t word) {
  if (word == words.size()) return at == got.size();
  for (const std::string& form : words[word]) {
    if (got.compare(at, form.size(), form) != 0) continue;
    if (MatchesText(got, at + form.size(), words, word + 1)) return true;
  }
  return false;
}

std::string Show(const std::vector<std::string>& tokens) {
  std::string out;
  for (const std::string& t : tokens) {
    for (char c : t) {
      if (c == '\b') {
        out += "{BS}";
      } else if (c == '\r') {
        out += "{Ret}";
      } else if (c == '\x1b') {
        out += "{Esc}";
      } else {
        out += c;
      }
    }
    out += '|';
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
      const bool capital = *rc::gen::inRange(0, 6) == 0;
      const char c = static_cast<char>(*rc::gen::inRange(0, 26) + (capital ? 'A' : 'a'));
      w.keys.push_back(static_cast<uint32_t>(c));
      ++comp;
    }
    w.end = static_cast<End>(*rc::gen::inRange(0, 6));
    w.shift_tap = *rc::gen::inRange(0, 8) == 0;
    // Most keys come fast; now and then a pause past a key's wait.
    w.gap_ms = *rc::gen::weightedOneOf<int>(
        {{8, rc::gen::inRange(5, 200)}, {1, rc::gen::inRange(3000, 6000)}});
    return w;
  });
}

rc::Gen<Fault> GenFault(int presses) {
  return rc::gen::exec([presses] {
    Fault f;
    f.kind = static_cast<Fault::Kind>(*rc::gen::inRange(0, 4));
    f.at_key = *rc::gen::inRange(0, std::max(presses, 1));
    f.length = f.kind == Fault::kStop   ? *rc::gen::inRange(0, 20000)
               : f.kind == Fault::kKill ? *rc::gen::inRange(0, 5000)
               : f.kind == Fault::kSlow ? *rc::gen::inRange(0, 10000)
                                        : 0;
    return f;
  });
}

RC_GTEST_PROP(KeyQueueModel, EveryWordWholeOnceInOrder, ()) {
  // Values over their whole ranges whatever the size of the case: rapidcheck
  // shrinks them.
  const std::vector<Word> words = *rc::gen::resize(
      100, rc::gen::container<std::vector<Word>>(*rc::gen::inRange<size_t>(1, 13), GenWord()));
  int presses = 0;
  for (const Word& w : words) presses += static_cast<int>(w.keys.size()) + 1;
  const std::vector<Fault> faults = *rc::gen::resize(
      100,
      rc::gen::container<std::vector<Fault>>(*rc::gen::inRange<size_t>(0, 4), GenFault(presses)));

  Sim sim;
  KeyContext ctx = 1;
  std::map<KeyContext, std::vector<std::vector<std::vector<std::string>>>> expected;
  int press = 0;
  int variant = 0;
  // When a fault can make a word go raw: from its start to the end of its
  // effects (a stop's end, and the wait of the keys it held; a kill until
  // the service is back; a failed call at once).
  std::vector<std::pair<int64_t, int64_t>> windows;
  const int64_t wait = sim.q.WaitMs(false);
  int64_t stop_began = 0;
  std::vector<std::pair<uint64_t, int64_t>> failing;  // a failing call, when typed
  struct Typed {
    KeyContext ctx;
    int64_t begun, ended;
  };
  std::vector<int64_t> taps;  // when each Shift tap was typed
  std::vector<Typed> typed;
  const auto type = [&](uint32_t sym) {
    for (const Fault& f : faults) {
      if (f.at_key != press) continue;
      if (f.kind == Fault::kStop) {
        if (sim.svc.stopped_until <= sim.now) stop_began = sim.now;  // else it goes on
        sim.svc.stopped_until = std::max(sim.svc.stopped_until, sim.now + f.length);
        if (sim.svc.stopped_until - stop_began >= wait) {
          windows.emplace_back(stop_began, sim.svc.stopped_until + wait);
        }
      } else if (f.kind == Fault::kKill && sim.svc.up) {
        // The words of the calls on their way go raw too.
        int64_t oldest = sim.now;
        for (const tagKeyEntry& e : sim.q.Entries()) {
          if (e.state == KeyEntryState::kSent || e.state == KeyEntryState::kDropping) {
            oldest = std::min(oldest, e.due_ms - wait);
          }
        }
        sim.Kill();
        sim.svc.back_at = sim.now + f.length;
        windows.emplace_back(oldest, sim.now + f.length);
      }
    }
    ++press;
    for (bool release : {false, true}) {
      const tagQueuedKey key = Key(sym, release);
      if (sim.q.OnRawWord(ctx, key)) {
        sim.q.AddAnswered(ctx, key, false);
        sim.q.Deliver();
        sim.Act();
        continue;
      }
      const uint64_t id = sim.q.AddKey(ctx, key);
      if (!release && std::any_of(faults.begin(), faults.end(), [&](const Fault& f) {
            return f.kind == Fault::kFail && f.at_key == press - 1;
          })) {
        sim.svc.fail_ids.insert(id);
        failing.emplace_back(id, sim.now);
      }
      // The engine late at this letter (any number of slow calls a case).
      for (const Fault& f : faults) {
        if (f.kind != Fault::kSlow || release || f.at_key != press - 1) continue;
        sim.svc.slow_ids[id] = f.length;
        // The keys behind it wait as long (and what the service had before).
        int64_t backlog = 0;
        for (const tagKeyEntry& e : sim.q.Entries()) {
          if (e.state == KeyEntryState::kSent) backlog = std::max(backlog, e.due_ms - sim.now);
        }
        windows.emplace_back(sim.now, sim.now + backlog + f.length + 2 * wait);
      }
      sim.q.SendWaiting();
      sim.Act();
      sim.RunUntil(sim.now + 2);
    }
  };
  for (const Word& w : words) {
    if (w.shift_tap) {
      sim.RunUntil(sim.now + w.gap_ms);
      taps.push_back(sim.now);
      type(kShift);
    }
    const int64_t begun = sim.now;
    for (uint32_t k : w.keys) {
      sim.RunUntil(sim.now + w.gap_ms);
      type(k);
    }
    sim.RunUntil(sim.now + w.gap_ms);
    if (w.end == End::kFocus) {
      sim.q.AddReset(ctx);
      sim.q.Deliver();
      sim.Act();
    } else {
      type(EndSym(w.end, variant));
    }
    typed.push_back({ctx, begun, sim.now});
    if (w.end == End::kFocus) ctx = ctx == 1 ? 2 : 1;
    ++variant;
  }
  // Everything settles: the service back and running, every wait past.
  sim.RunUntil(sim.now + 30000);
  sim.svc.stopped_until = -1;
  sim.RunUntil(sim.now + 30000);
  RC_ASSERT(sim.q.Empty());
  // A failed call makes the words raw from its own to the one being typed
  // when the failure came.
  for (const auto& [id, at] : failing) {
    const auto served = sim.svc.failed_at.find(id);
    windows.emplace_back(at, served != sim.svc.failed_at.end() ? served->second : at);
  }
  // The mode each word was typed in; unsure from a tap a fault may have
  // cost on (or a kill: a new service composes).
  bool english = false;
  bool unsure = false;
  size_t tap = 0;
  const auto in_window = [&windows](int64_t from, int64_t to) {
    return std::any_of(windows.begin(), windows.end(), [&](const auto& window) {
      return from <= window.second && window.first <= to;
    });
  };
  for (size_t i = 0; i < words.size(); ++i) {
    if (words[i].shift_tap) {
      english = !english;
      unsure = unsure || in_window(taps[tap] - 1, taps[tap] + 1);
      ++tap;
    }
    if (english && std::any_of(faults.begin(), faults.end(),
                               [](const Fault& f) { return f.kind == Fault::kKill; })) {
      unsure = true;
    }
    const bool may_go_raw = in_window(typed[i].begun, typed[i].ended);
    expected[typed[i].ctx].push_back(
        Forms(words[i], static_cast<int>(i), may_go_raw, english, unsure));
  }
  RC_CLASSIFY(sim.clears > 0, "a composition given up");
  for (const auto& [context, forms] : expected) {
    const std::vector<std::string>& got = sim.field[context];
    RC_LOG() << "field " << context << ": " << Show(got) << "\n";
    if (Matches(got, 0, forms, 0)) continue;
    std::vector<std::vector<std::string>> texts;
    for (const auto& word : forms) {
      std::vector<std::string>& alternatives = texts.emplace_back();
      for (const auto& form : word) alternatives.push_back(Render(form));
    }
    RC_ASSERT(MatchesText(Render(got), 0, texts, 0));
  }
}

}  // namespace
}  // namespace vexa::im
