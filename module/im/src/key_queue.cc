// The front-ends' key queue (key_queue.h has its rules).
#include "vexa/im/key_queue.h"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "vexa/panel/ipanel.h"
#include "vexa/utility/key.h"

namespace vexa::im {
namespace {

using Kind = KeyEntryKind;
using State = KeyEntryState;
using vexa::helper::WordKey;

constexpr uint32_t kEscapeSym = 0xff1b;
constexpr uint32_t kBackSpaceSym = 0xff08;

bool ModifierSym(uint32_t sym) { return sym >= 0xffe1 && sym <= 0xffee; }

// A press that goes on a word being typed (a modifier alone types nothing
// and goes on it too); any other ends it.
bool InWord(const tagQueuedKey& key) {
  return ModifierSym(key.sym) || vexa::helper::word_key_role(key.code) != WordKey::kEnds;
}

bool EndsComposition(Kind kind) {
  return kind == Kind::kReset || kind == Kind::kStep || kind == Kind::kCommit;
}

// How a press changes the number of letters the service composes, `composed`
// before it: a letter adds one, but a capital with nothing composed is passed
// on; a BackSpace takes one.
int ComposedStep(int composed, const tagQueuedKey& key) {
  if (key.release) return 0;
  if (key.sym == kBackSpaceSym) return composed > 0 ? -1 : 0;
  const bool lower = key.sym >= 'a' && key.sym <= 'z';
  const bool capital = key.sym >= 'A' && key.sym <= 'Z';
  if (vexa::helper::is_ctrl_down(key.code) || vexa::helper::is_alt_down(key.code)) return 0;
  if (lower || (capital && composed > 0)) return 1;
  return 0;
}

// A call to the service that waits for its answer: a key or a mark.
bool IsCall(const tagKeyEntry& e) { return e.kind == Kind::kKey || e.kind == Kind::kMark; }

// A key of the composition of `context`: not one held for another input
// method.
bool OwnKey(const tagKeyEntry& e, KeyContext context) {
  return e.kind == Kind::kKey && !e.held && e.context == context;
}

}  // namespace

tagKeyEntry& CKeyQueue::Append(Kind kind, KeyContext context) {
  tagKeyEntry& e = entries_.emplace_back();
  e.id = next_id_++;
  e.kind = kind;
  e.context = context;
  return e;
}

uint64_t CKeyQueue::AddKey(KeyContext context, const tagQueuedKey& key, bool no_answer) {
  tagKeyEntry& e = Append(Kind::kKey, context);
  e.key = key;
  e.no_answer = no_answer;
  return e.id;
}

uint64_t CKeyQueue::AddAnswered(KeyContext context, const tagQueuedKey& key, bool taken) {
  tagKeyEntry& e = Append(Kind::kKey, context);
  e.key = key;
  e.state = State::kAnswered;
  e.taken = taken;
  return e.id;
}

uint64_t CKeyQueue::AddMark(KeyContext context) { return Append(Kind::kMark, context).id; }

uint64_t CKeyQueue::AddHeld(KeyContext context, const tagQueuedKey& key) {
  tagKeyEntry& e = Append(Kind::kKey, context);
  e.key = key;
  e.state = State::kAnswered;
  e.held = true;
  return e.id;
}

uint64_t CKeyQueue::AddReset(KeyContext context, bool when_sent) {
  tagKeyEntry& e = Append(Kind::kReset, context);
  raw_word_ = 0;  // what comes after it makes a word of its own
  e.when_sent = when_sent;
  return e.id;
}

uint64_t CKeyQueue::AddSwitch(KeyContext context) {
  tagKeyEntry& e = Append(Kind::kCommit, context);
  e.when_sent = true;
  raw_word_ = 0;
  return e.id;
}

void CKeyQueue::EndWhenSent(tagKeyEntry& e) {
  e.composing = service_raw_ == 0 && (!composition_.empty() || letters_ != 0);
  composition_.clear();
  word_run_keys_ = 0;
  service_raw_ = 0;
  raw_word_ = 0;
  // What the service commits next is the switch's.
  if (e.kind == Kind::kCommit) word_run_ = false;
}

void CKeyQueue::Ran(uint64_t id, const std::string& text) {
  tagKeyEntry* e = Find(id);
  if (e == nullptr || !e->when_sent || e->state == State::kAnswered) return;
  if (e->state == State::kWaiting) EndWhenSent(*e);  // run by the front-end itself
  e->state = State::kAnswered;
  if (e->kind == Kind::kCommit) e->text = text;
}

void CKeyQueue::AddStep(KeyContext context, int step) {
  Append(Kind::kStep, context).step = step;
  raw_word_ = 0;
}

void CKeyQueue::AddCommit(KeyContext context, const std::string& text) {
  if (text.empty()) return;
  Append(Kind::kCommit, context).text = text;
  raw_word_ = 0;
}

void CKeyQueue::SendWaiting() {
  for (tagKeyEntry& e : entries_) {
    if (e.when_sent) {
      // In its place among the keys; those behind it go out past it.
      if (e.state != State::kWaiting) continue;
      e.state = State::kSent;
      EndWhenSent(e);
      Emit(KeyActionKind::kRunStep, e.context, e.id).step_kind = e.kind;
      continue;
    }
    if (e.kind == Kind::kReset || e.kind == Kind::kStep) break;  // keys behind wait for it
    if (!IsCall(e) || e.state != State::kWaiting) continue;
    {
      tagKeyAction& a = Emit(KeyActionKind::kSend, e.context, e.id);
      a.key = e.key;
    }
  }
}

tagKeyEntry* CKeyQueue::Find(uint64_t id) {
  for (tagKeyEntry& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

void CKeyQueue::Sent(uint64_t id, int64_t now_ms) {
  tagKeyEntry* e = Find(id);
  if (e == nullptr || e->state != State::kWaiting) return;
  if (e->no_answer) {
    e->state = State::kAnswered;
    e->taken = true;
    return;
  }
  e->state = State::kSent;
  e->due_ms = now_ms + WaitMs(e->key.release);
}

void CKeyQueue::SendFailed(uint64_t id) {
  tagKeyEntry* e = Find(id);
  if (e == nullptr || e->state != State::kWaiting) return;
  e->state = State::kAnswered;
  e->taken = false;
  // The service does not get the press: what it composed of the word must
  // not stay composed beside it.
  if (e->kind == Kind::kKey && !e->key.release) GiveUp(*e);
}

void CKeyQueue::Answered(uint64_t id, bool taken, int64_t now_ms) {
  Settle(id);
  tagKeyEntry* e = Find(id);
  if (e == nullptr || (e->state != State::kSent && e->state != State::kDropping)) return;
  e->state = State::kAnswered;
  e->taken = taken;
  // The service answers again: the keys behind count from its answer.
  RestartBehind(id, now_ms);
  if (e->kind != Kind::kKey) return;
  // The service answers in order: a press taken on its word before this key
  // ran by now, and what it commits next is of the keys it answers now.
  word_run_ = false;
  if (e->key.release) return;
  if (!taken && e->expired) {
    // "Not taken" past the key's wait is the service's late-key answer: it
    // did not run the key, and its composition is given up.
    GiveUp(*e);
    return;
  }
  NoteComposed(*e);
}

void CKeyQueue::Failed(uint64_t id, bool no_reply) {
  // A call that failed outright ran nothing; one without a reply may run
  // still, and stays owed until a later answer.
  if (!no_reply) std::erase_if(owed_, [id](const tagOwed& o) { return o.entry == id; });
  tagKeyEntry* e = Find(id);
  if (e == nullptr || e->state != State::kSent) return;
  if (no_reply || e->kind == Kind::kMark) {
    e->expired = true;  // asked about when it is the front
    return;
  }
  e->state = State::kAnswered;
  e->taken = false;
  if (e->kind == Kind::kKey && !e->key.release) GiveUp(*e);
}

void CKeyQueue::Ignored(uint64_t id, int64_t now_ms) {
  tagKeyEntry* e = Find(id);
  if (e != nullptr && e->state == State::kSent) Settle(id);  // the service's answer
  if (e == nullptr || e->kind != Kind::kKey ||
      (e->state != State::kWaiting && e->state != State::kSent)) {
    return;
  }
  const bool sent = e->state == State::kSent;
  e->state = State::kAnswered;
  e->taken = false;
  e->ignored = true;
  if (!sent) return;
  RestartBehind(id, now_ms);
  word_run_ = false;  // answered in order: what ran before it is done
}

void CKeyQueue::TimedOut(uint64_t id) {
  tagKeyEntry* e = Find(id);
  if (e == nullptr || e->state != State::kSent) return;
  if (e->kind != Kind::kKey || e->key.release) {
    // Nothing to ask about: a round trip or a release, which no word
    // follows, goes on not taken.
    e->state = State::kAnswered;
    e->taken = false;
    return;
  }
  e->expired = true;
  e->state = State::kDropping;
  Emit(KeyActionKind::kAskDropped, e->context, e->id).key = e->key;
}

void CKeyQueue::Tick(int64_t now_ms) {
  // A press run on the service's word holds the keys behind it until the
  // service answers again (it commits before it answers); a service alive
  // but silent that long holds them no longer.
  for (tagOwed& o : owed_) {
    if (now_ms >= o.due_ms) o.holds = false;
  }
  // A key behind one the service has not answered yet does not run out: the
  // service gets to it only after that one (invariant 5).
  bool behind = false;
  for (tagKeyEntry& e : entries_) {
    if (IsCall(e) && e.state == State::kSent && !e.expired && !behind && now_ms >= e.due_ms) {
      e.expired = true;
    }
    behind = behind || Awaits(e);
  }
}

bool CKeyQueue::Awaits(const tagKeyEntry& e) {
  return (e.kind == Kind::kKey || e.kind == Kind::kMark) &&
         (e.state == State::kSent || e.state == State::kDropping);
}

void CKeyQueue::RestartBehind(uint64_t id, int64_t now_ms) {
  bool behind = false;
  for (tagKeyEntry& e : entries_) {
    if (behind && IsCall(e) && e.state == State::kSent && !e.expired) {
      e.due_ms = std::max(e.due_ms, now_ms + WaitMs(e.key.release));
    }
    behind = behind || e.id == id;
  }
}

void CKeyQueue::DropAnswered(uint64_t id, bool applied, int64_t now_ms) {
  tagKeyEntry* e = Find(id);
  if (e == nullptr || e->state != State::kDropping) return;
  e->state = State::kAnswered;
  e->taken = applied;
  // The service works on it: the keys behind it count from its word.
  if (applied) RestartBehind(id, now_ms);
  if (e->key.release) return;
  if (applied) {
    // An Escape of a composition: it goes with the composition it clears.
    const bool clears = e->key.sym == kEscapeSym && Composing(e->context);
    // A capital or a BackSpace with nothing composed the service passes on
    // even now, committed as typed: it joins no composition.
    const bool passes = e->context != 0 &&
                        ComposedStep(ComposedBefore(e->context, entries_.end()), e->key) == 0 &&
                        (e->key.sym == kBackSpaceSym || (e->key.sym >= 'A' && e->key.sym <= 'Z'));
    if (passes) {
      NoteComposed(e->context, e->key, e->id, true, e->committed, false);
    } else {
      NoteComposed(*e);
    }
    OpenWordRun(e->context, e->key, e->committed);
    // It runs now: the presses before it are done there.
    Settle(id);
    if (owed_.size() >= kMaxKeys) owed_.pop_front();
    // Its commit came already: nothing of it to wait for.
    owed_.push_back({e->id, e->context, now_ms + kOwedHoldMs, !e->committed, e->key, clears});
  } else {
    GiveUp(*e);
  }
}

int CKeyQueue::DropWaitMs() const { return vexa::panel::DropAnswerPart(bounds_.call_ms); }

bool CKeyQueue::AnsweredNow(KeyContext context, const tagQueuedKey& key, bool taken, bool given_up,
                            bool on_word) {
  if (!given_up) owed_.clear();  // the service answered a later key: those before it are done
  const bool committed = committed_now_ || (run_committed_now_ && !InWord(key));
  committed_now_ = false;
  run_committed_now_ = false;
  if (key.release) return taken;
  if (!given_up) {
    NoteComposed(context, key, 0, taken, committed);
    if (on_word && taken) {
      OpenWordRun(context, key, committed);
    } else {
      word_run_ = false;  // answered in order: what ran before it is done
    }
    return taken;
  }
  // An Escape of a composition: the clear empties it, as the Escape asked.
  const bool escaped = key.sym == kEscapeSym && Composing(context) && service_raw_ != context;
  std::vector<tagQueuedKey> raw = TakeComposition(context);
  if (!escaped && context != 0 && !raw.empty()) {
    {
      tagKeyAction& a = Emit(KeyActionKind::kTypeRaw, context, 0);
      a.keys = std::move(raw);
    }
  }
  raw_word_ = !escaped && context != 0 && InWord(key) ? context : 0;
  SendClear(context);
  return escaped;
}

bool CKeyQueue::AnsweredInPlace(uint64_t id, bool taken, bool given_up, bool on_word) {
  tagKeyEntry* e = Find(id);
  if (e == nullptr || e->state != State::kWaiting || !IsCall(*e)) return false;
  const bool committed = committed_now_ || (run_committed_now_ && !InWord(e->key));
  committed_now_ = false;
  run_committed_now_ = false;
  e->state = State::kAnswered;
  e->taken = taken && !given_up;
  if (e->kind != Kind::kKey || e->key.release) return e->taken;
  if (given_up) {
    GiveUp(*e);  // an Escape of a composition is taken: the clear does what it asked for
    return e->taken;
  }
  e->committed = committed;
  NoteComposed(*e);
  if (on_word && taken) {
    OpenWordRun(e->context, e->key, committed);
  } else {
    word_run_ = false;  // answered in order: what ran before it is done
  }
  return taken;
}

tagKeyEntry* CKeyQueue::NextToAnswer() {
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->state == State::kAnswered) continue;
    // A step that runs at the front runs once the entries before it left.
    if (!IsCall(*it) && !it->when_sent) return nullptr;
    if (it->state == State::kWaiting) return &*it;
    if (it->when_sent) {
      it->state = State::kAnswered;  // gone out: nothing to wait for
      continue;
    }
    // On its way: no answer wanted any more. A press gives its composition
    // up, which may answer more of the entries; look again from the front.
    Cancel(*it);
    it->state = State::kAnswered;
    it->taken = false;
    if (it->kind == Kind::kKey && !it->key.release && !it->held) {
      GiveUp(*it);
      return NextToAnswer();
    }
  }
  return nullptr;
}

bool CKeyQueue::ServiceCommit() {
  if (!owed_.empty()) {
    // Of a press run on the service's word: once it is committed the keys
    // behind it may follow.
    owed_.front().holds = false;
    if (clearing_) return true;  // run ahead of the clear
  }
  if (clearing_) return false;
  const bool run = word_run_;
  if (run) {
    // Of the press taken on the service's word (invariant 4), which the
    // service ran late: the presses composed since are not of it, nor is a
    // letter awaited now (its own commits come later). A press awaited that
    // ends a word may be what committed (the press on the word ran on
    // without one): it ends the composition either way.
    word_run_ = false;
    const size_t n = std::min(word_run_keys_, composition_.size());
    composition_.erase(composition_.begin(), composition_.begin() + static_cast<std::ptrdiff_t>(n));
    if (word_run_letter_ && word_run_context_ != 0) {
      // A letter of a word commits only when the engine failed it: the
      // service then types the rest of that word as typed (its letters are
      // not composed, an Escape there clears nothing).
      service_raw_ = word_run_context_;
      letters_ = 0;
    }
  } else {
    // A letter answered with this commit made it while composing: the
    // engine failed it (NoteComposed).
    committed_composing_ = composition_.empty() ? 0 : composition_context_;
    composition_.clear();
  }
  // It belongs to the press run on the service's word, if one is owed;
  // else to the oldest press still awaiting its answer (the service
  // commits before it answers), unless a mark stands before it: then it is
  // of a key answered before.
  if (!owed_.empty()) return true;
  for (tagKeyEntry& e : entries_) {
    if (e.state == State::kAnswered || (e.kind == Kind::kKey && e.key.release)) continue;
    if (e.kind == Kind::kKey && (e.state == State::kSent || e.state == State::kDropping)) {
      if (!run || !InWord(e.key)) e.committed = true;
      return true;
    }
    break;
  }
  if (run) {
    run_committed_now_ = true;
  } else {
    committed_now_ = true;
  }
  return true;
}

bool CKeyQueue::OnRawWord(KeyContext context, const tagQueuedKey& key) {
  if (raw_word_ == 0 || raw_word_ != context) return false;
  if (!key.release && !InWord(key)) raw_word_ = 0;
  return true;
}

void CKeyQueue::ServiceGone() {
  // A press the service ran on its word but had not committed yet is typed
  // raw in its place (one of the composition goes raw with it below); their
  // answers never come.
  for (const tagOwed& o : owed_) {
    const bool composed = o.context == composition_context_ &&
                          std::any_of(composition_.begin(), composition_.end(),
                                      [&o](const tagComposed& c) { return c.entry == o.entry; });
    if (!o.holds || o.context == 0 || composed || o.clears) continue;
    // The composition before it is of its word (it ended or joined it).
    std::vector<tagQueuedKey> keys = TakeComposition(o.context);
    if (tagKeyEntry* e = Find(o.entry); e != nullptr) {
      e->taken = false;
      e->raw = true;
      e->raw_before = std::move(keys);
    } else {
      keys.push_back(o.key);
      Emit(KeyActionKind::kTypeRaw, o.context, 0).keys = std::move(keys);
    }
  }
  owed_.clear();
  bool failed = false;
  for (uint64_t id : [this] {
         std::vector<uint64_t> ids;
         for (const tagKeyEntry& e : entries_) {
           if (IsCall(e) && (e.state == State::kSent || e.state == State::kDropping)) {
             ids.push_back(e.id);
           }
         }
         return ids;
       }()) {
    tagKeyEntry* e = Find(id);
    if (e == nullptr || e->state == State::kAnswered) continue;  // given up with another
    // A press given up takes the composition with it; a release or a round
    // trip leaves it.
    if (e->kind == Kind::kKey && !e->key.release) failed = true;
    Cancel(*e);  // no answer of the service that went is wanted
    if (e->state == State::kDropping) {
      DropAnswered(id, false, 0);
    } else {
      Failed(id, false);
    }
  }
  clearing_ = false;  // the new service has nothing of it to clear
  word_run_ = false;
  service_raw_ = 0;
  if (failed || composition_.empty() || composition_context_ == 0) return;
  // Nothing on its way: the composition goes raw in its place among the keys
  // (with its newest press, when that is still queued; else at once, before
  // the keys of its context behind it), and the word goes on raw.
  const KeyContext ctx = composition_context_;
  const bool open = InWord(composition_.back().key);
  const uint64_t newest = composition_.back().entry;
  std::vector<tagQueuedKey> keys = TakeComposition(ctx);
  if (tagKeyEntry* e = newest != 0 ? Find(newest) : nullptr; e != nullptr && !keys.empty()) {
    keys.pop_back();  // its own key, passed on in its turn
    e->taken = false;
    e->raw = true;
    e->raw_before = std::move(keys);
  } else {
    Emit(KeyActionKind::kTypeRaw, ctx, 0).keys = std::move(keys);
  }
  if (open) raw_word_ = ctx;
  Deliver();
}

void CKeyQueue::EndComposition() {
  composition_.clear();
  word_run_ = false;
  service_raw_ = 0;
  raw_word_ = 0;
}

void CKeyQueue::RefuseWaiting() {
  for (tagKeyEntry& e : entries_) {
    if ((IsCall(e) || e.when_sent) && e.state == State::kWaiting) {
      e.state = State::kAnswered;
      e.taken = false;
    }
  }
}

void CKeyQueue::ForgetContext(KeyContext context) {
  if (context == 0) return;
  for (tagKeyEntry& e : entries_) {
    if (e.context == context) e.context = 0;
  }
  for (tagOwed& o : owed_) {
    if (o.context == context) o.context = 0;
  }
  if (composition_context_ == context) {
    composition_.clear();
    composition_context_ = 0;
    word_run_ = false;
  }
  if (raw_word_ == context) raw_word_ = 0;
  if (letters_ == context) letters_ = 0;
  if (service_raw_ == context) service_raw_ = 0;
}

void CKeyQueue::Clear() {
  owed_.clear();
  committed_composing_ = 0;
  entries_.clear();
  actions_.clear();
  composition_.clear();
  composition_context_ = 0;
  raw_word_ = 0;
  letters_ = 0;
  clearing_ = false;
  committed_now_ = false;
  run_committed_now_ = false;
  word_run_ = false;
  service_raw_ = 0;
}

bool CKeyQueue::Deliver(bool steps_now) {
  if (delivering_) return false;
  delivering_ = true;
  bool blocked = false;
  bool ran_step = false;
  while (!entries_.empty()) {
    tagKeyEntry& front = entries_.front();
    // What a press the service still runs on its word commits reaches the
    // application before anything of its context behind it.
    const bool held = std::any_of(owed_.begin(), owed_.end(), [&front](const tagOwed& o) {
      return o.holds && o.context != 0 && o.context == front.context && o.entry < front.id;
    });
    if (front.kind == Kind::kKey || front.kind == Kind::kMark) {
      if (front.state == State::kWaiting || front.state == State::kDropping) break;
      if (front.state == State::kSent) {
        if (!front.expired) break;
        if (front.kind == Kind::kMark) {
          front.state = State::kAnswered;  // a round trip that failed: nothing to wait for
        } else {
          front.state = State::kDropping;
          {
            tagKeyAction& a = Emit(KeyActionKind::kAskDropped, front.context, front.id);
            a.key = front.key;
          }
          break;
        }
      }
      if (held) break;
      if (front.kind == Kind::kKey && !front.taken && front.context != 0) {
        if (!front.raw_before.empty()) {
          {
            tagKeyAction& a = Emit(KeyActionKind::kTypeRaw, front.context, 0);
            a.keys = std::move(front.raw_before);
          }
        }
        if (front.key.sym != 0) {
          {
            tagKeyAction& a = Emit(KeyActionKind::kPassOn, front.context, front.id);
            a.key = front.key;
          }
        }
      }
      entries_.pop_front();
      continue;
    }
    if (held) break;
    if (front.when_sent) {
      // It went out in its place and ended the composition then.
      if (front.state != State::kAnswered) break;
      tagKeyEntry entry = std::move(front);
      entries_.pop_front();
      if (entry.kind == Kind::kCommit && entry.context != 0 && !entry.text.empty()) {
        Emit(KeyActionKind::kCommit, entry.context, 0).text = entry.text;
      }
      continue;
    }
    if (!steps_now && front.kind != Kind::kCommit) {
      blocked = true;
      break;
    }
    tagKeyEntry entry = std::move(front);
    entries_.pop_front();
    composition_.clear();  // a reset, a step or a commit ends it
    word_run_keys_ = 0;
    if (service_raw_ == entry.context) service_raw_ = 0;
    if (raw_word_ == entry.context) raw_word_ = 0;
    if (entry.kind == Kind::kCommit) {
      if (entry.context != 0) {
        {
          tagKeyAction& a = Emit(KeyActionKind::kCommit, entry.context, 0);
          a.text = entry.text;
        }
      }
    } else {
      {
        tagKeyAction& a = Emit(KeyActionKind::kRunStep, entry.context, 0);
        a.step_kind = entry.kind;
        a.step = entry.step;
      }
      ran_step = true;
    }
  }
  delivering_ = false;
  if (ran_step) SendWaiting();  // keys behind the step may go now
  return blocked;
}

std::vector<tagKeyAction> CKeyQueue::TakeActions() { return std::exchange(actions_, {}); }

size_t CKeyQueue::KeyCount() const {
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(),
                                           [](const auto& e) { return e.kind == Kind::kKey; }));
}

bool CKeyQueue::StepPending() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const tagKeyEntry& e) {
    return (e.kind == Kind::kReset || e.kind == Kind::kStep) && !e.when_sent;
  });
}

bool CKeyQueue::Waiting() const {
  return std::any_of(entries_.begin(), entries_.end(), [](const tagKeyEntry& e) {
    return (IsCall(e) || e.when_sent) && e.state == State::kWaiting;
  });
}

bool CKeyQueue::Owes(KeyContext context) const {
  return context != 0 && std::any_of(entries_.begin(), entries_.end(),
                                     [context](const auto& e) { return e.context == context; });
}

bool CKeyQueue::Knows(KeyContext context) const {
  if (context == 0) return false;
  return Owes(context) || Composing(context) || raw_word_ == context || letters_ == context ||
         service_raw_ == context || (word_run_ && word_run_context_ == context);
}

bool CKeyQueue::Composing(KeyContext context) const {
  return context != 0 && composition_context_ == context && !composition_.empty();
}

KeyContext CKeyQueue::AnsweringContext() const {
  if (!owed_.empty()) return owed_.front().context;
  for (const tagKeyEntry& e : entries_) {
    if (e.kind == Kind::kKey && (e.state == State::kSent || e.state == State::kDropping)) {
      return e.context;
    }
  }
  return 0;
}

int64_t CKeyQueue::NextDue() const {
  int64_t due = -1;
  for (const tagKeyEntry& e : entries_) {
    if (IsCall(e) && e.state == State::kSent && !e.expired && (due < 0 || e.due_ms < due)) {
      due = e.due_ms;
    }
    // The keys behind one the service has not answered wait for its answer.
    if (Awaits(e)) break;
  }
  for (const tagOwed& o : owed_) {
    if (o.holds && (due < 0 || o.due_ms < due)) due = o.due_ms;
  }
  return due;
}

int CKeyQueue::WaitMs(bool release) const {
  (void)release;  // a release waits as long: no drop note shortens a press's wait here
  return std::max(bounds_.queued_ms, bounds_.call_ms);
}

void CKeyQueue::Cancel(tagKeyEntry& e) {
  if (e.state == State::kSent || e.state == State::kDropping) {
    Emit(KeyActionKind::kCancelCall, e.context, e.id);
  }
}

void CKeyQueue::NoteComposed(const tagKeyEntry& e) {
  // A reset or switch behind it that acts when sent ended its composition
  // already (the service clears after the key): it tells of the mode only.
  bool ended = false;
  bool behind = false;
  for (const tagKeyEntry& x : entries_) {
    if (behind && x.when_sent && x.state != State::kWaiting) {
      ended = true;
      break;
    }
    behind = behind || x.id == e.id;
  }
  NoteComposed(e.context, e.key, e.id, e.taken, e.committed, !ended);
}

void CKeyQueue::NoteComposed(KeyContext context, const tagQueuedKey& key, uint64_t entry,
                             bool taken, bool committed, bool compose) {
  const bool letter = ((key.sym >= 'a' && key.sym <= 'z') || (key.sym >= 'A' && key.sym <= 'Z')) &&
                      !vexa::helper::is_ctrl_down(key.code) && !vexa::helper::is_alt_down(key.code);
  const bool raw_there = context != 0 && service_raw_ == context;
  if (raw_there && !key.release && !InWord(key)) service_raw_ = 0;  // the word ended there
  // What the queue knows of the mode; a letter of the word the service types
  // as typed tells nothing of it.
  if (letter) letters_ = taken && !raw_there ? context : 0;
  if (ModifierSym(key.sym)) letters_ = 0;  // a Shift or Ctrl tap may switch it
  const bool lower = key.sym >= 'a' && key.sym <= 'z';
  const bool was_composing = Composing(context) || committed_composing_ == context;
  if (!key.release) committed_composing_ = 0;
  const bool backspace = key.sym == kBackSpaceSym && was_composing;
  if (((letter && (lower || was_composing)) || backspace) && taken && committed && context != 0 &&
      InWord(key)) {
    // A letter or BackSpace of a word commits only when the engine failed it
    // (a capital with nothing composed may be committed as it is): the
    // service types the rest of that word as typed (an Escape there clears
    // nothing).
    service_raw_ = context;
    letters_ = 0;
  }
  if (!compose) return;
  if (!taken || committed || key.sym == kEscapeSym || context == 0) {
    composition_.clear();
    return;
  }
  if (ModifierSym(key.sym) || vexa::helper::word_key_role(key.code) == WordKey::kNeutral) {
    return;  // types nothing
  }
  if (composition_context_ != context) {
    composition_.clear();
    composition_context_ = context;
  }
  if (composition_.size() >= kMaxComposedKeys) {
    composition_.erase(composition_.begin());
    if (word_run_keys_ > 0) --word_run_keys_;
  }
  composition_.push_back({key, entry});
}

void CKeyQueue::Disown(KeyContext context, Iter first, Iter last) {
  const auto drop = [this](uint64_t id) {
    std::erase_if(owed_, [id](const tagOwed& o) { return o.entry == id; });
  };
  if (context != 0 && composition_context_ == context) {
    for (const tagComposed& c : composition_) drop(c.entry);
  }
  for (auto it = first; it != last; ++it) {
    if (OwnKey(*it, context)) drop(it->id);
  }
}

std::vector<tagQueuedKey> CKeyQueue::TakeComposition(KeyContext context) {
  Disown(context, entries_.end(), entries_.end());
  std::vector<tagQueuedKey> keys;
  if (context != 0 && composition_context_ == context) {
    for (const tagComposed& c : composition_) keys.push_back(c.key);
  }
  composition_.clear();
  return keys;
}

void CKeyQueue::OpenWordRun(KeyContext context, const tagQueuedKey& key, bool committed) {
  // Its commit already came: nothing of it to wait for.
  word_run_ = !committed;
  word_run_keys_ = composition_.size();
  word_run_context_ = context;
  word_run_letter_ = InWord(key) && !ModifierSym(key.sym);
}

void CKeyQueue::SendClear(KeyContext context) {
  clearing_ = true;
  word_run_ = false;  // what it commits now is dropped, up to the clear's answer
  service_raw_ = 0;   // the clear ends the word there
  composition_.clear();
  if (context != 0) Emit(KeyActionKind::kClearShown, context, 0);
  last_clear_ = next_id_++;
  Emit(KeyActionKind::kSendClear, context, last_clear_);
}

void CKeyQueue::GiveUp(tagKeyEntry& e) {
  const KeyContext ctx = e.context;
  // A press of the context before it, of the same composition, still
  // without its answer gets none either (the service answers in order): the
  // composition is given up from there, so that its keys go raw in the order
  // typed.
  tagKeyEntry* oldest = nullptr;
  for (tagKeyEntry& x : entries_) {
    if (&x == &e) break;
    if (EndsComposition(x.kind) || x.committed) {
      oldest = nullptr;  // the composition ended there
    } else if (oldest == nullptr && OwnKey(x, ctx) && !x.key.release &&
               (x.state == State::kSent || x.state == State::kDropping)) {
      oldest = &x;
    }
  }
  if (oldest != nullptr) {
    Cancel(*oldest);
    oldest->state = State::kAnswered;
    oldest->taken = false;
    GiveUp(*oldest);  // `e`, behind it, goes raw in its turn
    return;
  }
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&e](const tagKeyEntry& x) { return &x == &e; });
  if (first != entries_.end()) ++first;
  auto last = std::find_if(first, entries_.end(),
                           [](const tagKeyEntry& x) { return EndsComposition(x.kind); });
  // What the service still commits of the composition's presses and of the
  // keys behind it is dropped now (they go raw here, or the clear empties
  // them).
  Disown(ctx, first, last);
  // The rules for a reset or an Escape behind the key hold for a word the
  // service composes; letters it passes (another mode) were typed as they
  // came and go raw in their turn.
  bool composes = MayCompose(ctx);
  for (auto it = std::find_if(entries_.begin(), entries_.end(),
                              [&e](const tagKeyEntry& x) { return &x == &e; });
       it != last && composes; ++it) {
    // A modifier typed since may have switched the mode.
    if (OwnKey(*it, ctx) && ModifierSym(it->key.sym)) composes = false;
  }
  letters_ = 0;  // the service's mode is not known now
  // A reset that acted when sent ended the composition when it came: its
  // record says whether the service composed the word.
  const bool reset_behind = last != entries_.end() && last->kind == Kind::kReset;
  if (reset_behind && (composes || (last->when_sent && last->composing))) {
    // The composition was reset behind it (the focus left, the application
    // reset its input) with the keys of its last word, as the service does
    // in that place: none of them goes raw, nor does a part of the word.
    // Words ended before the reset go as below.
    // Of that word, what the service passes on before it composes (a
    // capital or a BackSpace with nothing composed) goes raw as well.
    auto cut = first;
    bool ended = !InWord(e.key);
    for (auto it = first; it != last; ++it) {
      if (OwnKey(*it, ctx) && !it->key.release && !InWord(it->key)) {
        cut = std::next(it);
        ended = true;
      }
    }
    int composed = ended ? 0 : ComposedBefore(ctx, first);
    const auto step = [&composed](const tagQueuedKey& k) {
      composed += ComposedStep(composed, k);
      return composed == 0;
    };
    const bool raw_e = !ended && step(e.key);
    auto split = cut;
    for (auto it = cut; it != last; ++it) {
      if (OwnKey(*it, ctx) && step(it->key)) split = std::next(it);
    }
    if (ended || raw_e || split != first) {
      GiveUpRaw(e, first, split, true);
    } else {
      e.taken = true;
      e.raw_before.clear();
    }
    // Those not sent yet go with it too: whatever the service makes of them
    // the reset clears, and a service that cannot take them now would have
    // them typed raw, a part of the word.
    for (auto it = split; it != last; ++it) {
      if (!OwnKey(*it, ctx)) continue;
      Cancel(*it);
      it->state = State::kAnswered;
      it->taken = true;
      it->raw = false;
    }
    composition_.clear();
    raw_word_ = 0;
  } else {
    GiveUpRaw(e, first, last, composes);
  }
  SendClear(ctx);
}

int CKeyQueue::ComposedBefore(KeyContext context, Iter first) {
  int composed = 0;
  if (context == 0 || composition_context_ != context) return 0;
  for (const tagComposed& c : composition_) {
    const bool behind =
        std::any_of(first, entries_.end(), [&c](const tagKeyEntry& x) { return x.id == c.entry; });
    if (behind) continue;
    // The service took each of them, or runs it still (a capital with
    // nothing composed it passes on even then).
    composed += ComposedStep(composed, c.key);
  }
  return composed;
}

void CKeyQueue::GiveUpRaw(tagKeyEntry& e, Iter first, Iter last, bool composes) {
  const KeyContext ctx = e.context;
  const auto own_key = [ctx](const tagKeyEntry& x) { return OwnKey(x, ctx); };
  const auto escape = [](const tagKeyEntry& x) {
    return !x.key.release && x.key.sym == kEscapeSym;
  };
  // An Escape typed in the context while the word was composed (the key
  // given up, or one of the same word behind it: no press between that
  // ends a word) asked for the composition to be cleared: the clear behind
  // them all does that, so nothing typed up to that Escape goes raw, and
  // the Escape is taken, as the service takes one that clears. Only the keys
  // after it go on as below. An Escape with nothing composed is passed on.
  //
  // What the service composes is followed key by key: a capital typed with
  // nothing composed, and a BackSpace there, are passed on by it in any
  // mode, so an Escape with nothing composed left clears nothing, and the
  // keys up to the last point where nothing was composed go raw before the
  // Escape clears the rest (the same keys the service would have left in
  // the application).
  std::vector<tagQueuedKey> before;
  if (ctx != 0 && composition_context_ == ctx) {
    for (const tagComposed& c : composition_) {
      const bool behind = std::any_of(first, entries_.end(),
                                      [&c](const tagKeyEntry& x) { return x.id == c.entry; });
      if (!behind) before.push_back(c.key);
    }
  }
  int composed = ComposedBefore(ctx, first);
  const auto step = [&composed](const tagQueuedKey& k) {
    composed += ComposedStep(composed, k);
    return composed == 0;
  };
  auto cleared = first;
  auto split = first;  // the keys before it (and `e`, when raw_e) go raw
  bool raw_e = false;
  bool escaped = escape(e) && Composing(ctx) && composed > 0 && service_raw_ != ctx;
  if (!escaped && composes && InWord(e.key)) {
    raw_e = step(e.key);
    for (auto it = first; it != last; ++it) {
      if (!own_key(*it) || it->key.release) continue;
      if (escape(*it)) {
        if (composed > 0) {
          cleared = std::next(it);
          escaped = true;
        }
        break;
      }
      if (!InWord(it->key)) break;  // the word ended before any Escape
      if (step(it->key)) split = std::next(it);
    }
  }
  if (escaped && (raw_e || split != first)) {
    e.taken = false;
    e.raw = true;
    e.raw_before = std::move(before);
    for (auto it = first; it != split; ++it) {
      if (!own_key(*it)) continue;
      Cancel(*it);
      it->state = State::kAnswered;
      it->taken = false;
      it->raw = !it->key.release;
    }
    first = split;
  }
  if (escaped) {
    composition_.clear();
    if (!e.raw) {
      e.taken = true;
      e.raw_before.clear();
    }
    for (auto it = first; it != cleared; ++it) {
      if (!own_key(*it)) continue;
      Cancel(*it);
      it->state = State::kAnswered;
      it->taken = true;
      it->raw = false;
    }
    first = cleared;
  } else {
    e.taken = false;
    e.raw = true;
    // The presses behind it that the service took were noted when their
    // answers came: they go raw in their own turn, not before it.
    e.raw_before = std::move(before);
    composition_.clear();
  }
  // The keys of the context already sent behind it, up to a reset, step or
  // commit, are of the same composition: typed raw in their turn, whatever
  // the service answers.
  for (auto it = first; it != last; ++it) {
    if (!own_key(*it) || it->state == State::kWaiting) continue;
    Cancel(*it);
    it->state = State::kAnswered;
    it->taken = false;
    it->raw = !it->key.release;
  }
  // The word goes on raw to its end: the keys of the context not sent yet go
  // raw too while they go on it, the press that ends it included; those
  // after it make a composition of their own, behind the clear. Later keys
  // of the word go raw as well (OnRawWord), unless it ended here.
  bool word_open = !escaped && InWord(e.key);
  for (auto it = first; it != last; ++it) {
    if (!own_key(*it)) continue;
    if (it->state == State::kWaiting) {
      if (!word_open) continue;
      it->state = State::kAnswered;
      it->taken = false;
      it->raw = !it->key.release;
    }
    if (it->raw) word_open = InWord(it->key);
  }
  raw_word_ = ctx != 0 && word_open && last == entries_.end() ? ctx : 0;
  if (!escaped) return;
  // The Escape's release, sent behind it, goes with its press.
  for (auto it = first; it != last; ++it) {
    if (!own_key(*it) || !it->key.release || it->key.sym != kEscapeSym) continue;
    if (it->state != State::kWaiting) {
      it->state = State::kAnswered;
      it->taken = true;
    }
    break;
  }
}

}  // namespace vexa::im
