// The front-ends' key queue on its own: events in, actions out, time passed
// by hand.
#include "vexa/im/key_queue.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "vexa/utility/key.h"

namespace vexa::im {
namespace {

constexpr KeyContext kField = 1;
constexpr KeyContext kOther = 2;

tagQueuedKey Key(uint32_t sym, bool release = false) {
  tagQueuedKey key;
  key.sym = sym;
  key.code = vexa::helper::key_symbol_to_vkey(static_cast<int>(sym));
  key.release = release;
  return key;
}

// What the application and the service saw, as one line: "a" a key passed
// on, "<ab>" keys typed raw, "{x}" a commit, "C" the clear sent, "R" a
// reset run, "?" a drop note asked, "S" a send.
std::string Out(CKeyQueue& q, uint64_t* clear = nullptr) {
  std::string out;
  for (const tagKeyAction& a : q.TakeActions()) {
    switch (a.kind) {
      case KeyActionKind::kSend:
        out += "S";
        break;
      case KeyActionKind::kAskDropped:
        out += "?";
        break;
      case KeyActionKind::kCancelCall:
      case KeyActionKind::kClearShown:
        break;
      case KeyActionKind::kPassOn:
        if (!a.key.release) out += static_cast<char>(a.key.sym & 0x7f);
        break;
      case KeyActionKind::kTypeRaw:
        out += "<";
        for (const tagQueuedKey& k : a.keys) out += static_cast<char>(k.sym & 0x7f);
        out += ">";
        break;
      case KeyActionKind::kSendClear:
        out += "C";
        if (clear != nullptr) *clear = a.entry;
        break;
      case KeyActionKind::kCommit:
        out += "{" + a.text + "}";
        break;
      case KeyActionKind::kRunStep:
        out += "R";
        break;
    }
  }
  return out;
}

// Sends every key asked for at `now`.
void SendAll(CKeyQueue& q, int64_t now) {
  q.SendWaiting();
  for (const tagKeyAction& a : q.TakeActions()) {
    if (a.kind == KeyActionKind::kSend) q.Sent(a.entry, now);
  }
}

// Types `text` (presses only) into `ctx`, each key sent at `now`; returns
// their ids.
std::vector<uint64_t> Type(CKeyQueue& q, KeyContext ctx, const std::string& text, int64_t now) {
  std::vector<uint64_t> ids;
  for (char c : text) {
    const uint32_t sym = c == '\x1b' ? 0xff1b : c == '\b' ? 0xff08 : static_cast<uint32_t>(c);
    ids.push_back(q.AddKey(ctx, Key(sym)));
  }
  SendAll(q, now);
  return ids;
}

TEST(KeyQueue, AnswersLeaveInOrder) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "ab1", 0);
  q.Answered(ids[1], false, 0);  // answered out of order: waits behind the first
  q.Deliver();
  EXPECT_EQ(Out(q), "");
  q.Answered(ids[0], true, 0);
  q.Answered(ids[2], false, 0);
  q.Deliver();
  EXPECT_EQ(Out(q), "b1");
  EXPECT_TRUE(q.Empty());
}

TEST(KeyQueue, LateAnswerWithinTheWaitKeepsTheWord) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "ni", 0);
  q.Tick(q.WaitMs(false) - 1);
  q.Deliver();
  EXPECT_EQ(Out(q), "");
  q.Answered(ids[0], true, q.WaitMs(false) - 1);
  q.Answered(ids[1], true, q.WaitMs(false) - 1);
  q.Deliver();
  EXPECT_EQ(Out(q), "");
  EXPECT_TRUE(q.Composing(kField));
}

// The service says nothing until the wait ends, then answers the drop note:
// the word is given up whole (typed raw, the clear behind it), or kept.
TEST(KeyQueue, DropNoteDecidesAWordPastItsWait) {
  struct Case {
    const char* name;
    bool applied;
    const char* out;
  };
  const Case cases[] = {
      {"not applied: the clear, then the word raw", false, "?C<n>i"},
      {"applied: kept", true, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const auto first = Type(q, kField, "n", 0);
    q.Answered(first[0], true, 0);
    q.Deliver();
    const auto late = Type(q, kField, "i", 10);
    q.Tick(10 + q.WaitMs(false));
    q.Deliver();
    std::string out = Out(q);
    q.DropAnswered(late[0], c.applied, 10 + q.WaitMs(false));
    q.Deliver();
    out += Out(q);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(q.Clearing(), !c.applied);
  }
}

TEST(KeyQueue, GivenUpWordGoesOnRawToItsEnd) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "ni", 0);
  q.Answered(ids[0], true, 0);
  q.Failed(ids[1], false);
  q.Deliver();
  uint64_t clear = 0;
  EXPECT_EQ(Out(q, &clear), "C<n>i");
  // The service's commits until the clear is answered are of the word.
  EXPECT_FALSE(q.ServiceCommit());
  q.ClearAnswered(clear + 1);  // not this clear's answer
  EXPECT_FALSE(q.ServiceCommit());
  q.ClearAnswered(clear);
  // "hao" and the space go raw; the space ends the word.
  for (char c : std::string("hao ")) {
    EXPECT_TRUE(q.OnRawWord(kField, Key(static_cast<uint32_t>(c)))) << c;
  }
  EXPECT_FALSE(q.OnRawWord(kField, Key('w')));
  EXPECT_TRUE(q.ServiceCommit());
}

// Keys typed behind a key given up, before its word ends, go raw in their
// turn; the word's end closes it; a reset behind it drops the whole word;
// an Escape of the word clears it without typing it.
TEST(KeyQueue, KeysBehindAGivenUpKey) {
  struct Case {
    const char* name;
    const char* behind;  // typed after "ni", before the failure
    bool reset;          // a focus move after them
    const char* out;
    bool raw_word_open;
  };
  const Case cases[] = {
      {"the word's letters follow raw", "ha", false, "C<n>iha", true},
      {"its end closes it", "h 1", false, "C<n>ih 1", false},
      {"a reset behind: nothing raw", "ha", true, "CR", false},
      {"an Escape of the word: nothing raw", "h\x1b", false, "C", false},
      {"keys after the Escape go raw", "\x1bx", false, "Cx", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const auto ids = Type(q, kField, "ni", 0);
    q.Answered(ids[0], true, 0);
    (void)Type(q, kField, c.behind, 5);
    if (c.reset) q.AddReset(kField);
    q.Failed(ids[1], false);
    q.Deliver();
    std::string out = Out(q);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(q.RawWordContext() == kField, c.raw_word_open);
  }
}

// A press of the same composition before the failing one, still without its
// answer, is given up with it: the word leaves raw in the order typed.
TEST(KeyQueue, OlderUnansweredPressGoesWithIt) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "nih", 0);
  q.Answered(ids[0], true, 0);
  q.Failed(ids[2], false);  // "i" still on its way
  q.Deliver();
  EXPECT_EQ(Out(q), "C<n>ih");
}

TEST(KeyQueue, ResetAndCommitRunInTheirPlace) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "a", 0);
  q.AddReset(kField);
  q.AddCommit(kOther, "x");
  const auto behind = Type(q, kOther, "b", 1);
  EXPECT_TRUE(behind.empty() || q.Find(behind[0])->state == KeyEntryState::kWaiting);
  EXPECT_FALSE(q.Deliver(false));  // the key still on its way
  q.Answered(ids[0], false, 0);
  EXPECT_TRUE(q.Deliver(false));  // the reset waits for a turn of its own
  EXPECT_EQ(Out(q), "a");
  q.Deliver(true);
  EXPECT_EQ(Out(q), "R{x}S");  // the key behind the reset goes out now
}

TEST(KeyQueue, ServiceCommitBelongsToTheOldestPressAwaitingItsAnswer) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "a ", 0);
  q.Answered(ids[0], true, 0);
  EXPECT_TRUE(q.ServiceCommit());  // of the space
  EXPECT_TRUE(q.Find(ids[1])->committed);
  q.Answered(ids[1], true, 0);
  q.Deliver();
  EXPECT_FALSE(q.Composing(kField));
}

// A press taken on the service's word while it still ran there commits
// later, maybe after the next keys went out: that commit is its own, and
// the presses the service took since stay composed (typed raw should their
// word be given up). A press answered in time leaves the commit to the
// press awaited.
TEST(KeyQueue, CommitOfAPressTakenOnTheServicesWord) {
  struct Case {
    const char* name;
    bool usual_route;  // "n" on the framework's own wait, else queued
    bool on_word;
    const char* out;
  };
  const Case cases[] = {
      {"on the usual route, on the service's word", true, true, "??C<i>hao "},
      {"queued, its drop note applied", false, true, "???C<i>hao "},
      {"on the usual route, answered in time", true, false, "??Chao "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    std::string out;
    if (c.usual_route) {
      q.BeginNow();
      EXPECT_TRUE(q.AnsweredNow(kField, Key('n'), true, false, c.on_word));
    } else {
      const auto n = Type(q, kField, "n", 0);
      q.Tick(q.WaitMs(false));
      q.Deliver();
      q.DropAnswered(n[0], true, q.WaitMs(false));
      q.Deliver();
    }
    out += Out(q);
    const int64_t sent = 5000;
    const auto ids = Type(q, kField, "ihao ", sent);
    (void)Out(q);
    // "n" ends in the service: it commits it as typed, then runs "i".
    EXPECT_TRUE(q.ServiceCommit());
    const int64_t asked = sent + q.WaitMs(false);
    q.Tick(asked);
    q.Deliver();
    out += Out(q);
    q.DropAnswered(ids[0], true, asked);  // "i" ran when asked
    q.Deliver();
    out += Out(q);
    q.Tick(asked + q.WaitMs(false));  // "h" waits from the answer ahead
    q.Deliver();
    q.DropAnswered(ids[1], false, asked + q.WaitMs(false));  // "h" had not begun
    q.Deliver();
    out += Out(q);
    EXPECT_EQ(out, c.out);
  }
}

// A commit while a press runs on the service's word and a press that ends
// a word awaits its answer: either may have committed, and the composition
// ends with that press, on both routes.
TEST(KeyQueue, WordEndAwaitedWhileAPressRunsOnTheWord) {
  CKeyQueue q;
  q.BeginNow();
  (void)q.AnsweredNow(kField, Key('n'), true, false, true);
  const auto ids = Type(q, kField, " ", 0);
  EXPECT_TRUE(q.ServiceCommit());
  EXPECT_TRUE(q.Find(ids[0])->committed);
  q.Answered(ids[0], true, 0);
  q.Deliver();
  EXPECT_FALSE(q.Composing(kField));

  CKeyQueue now;
  now.BeginNow();
  (void)now.AnsweredNow(kField, Key('n'), true, false, true);
  now.BeginNow();
  EXPECT_TRUE(now.ServiceCommit());  // during the space's own call
  (void)now.AnsweredNow(kField, Key(' '), true, false);
  EXPECT_FALSE(now.Composing(kField));
}

// The engine failed a letter taken on the service's word: the service
// committed the word so far as typed and types the rest as typed. An Escape
// given up there clears nothing: the letter it took on its word since, whose
// commit the clear drops, goes raw with the Escape.
TEST(KeyQueue, EscapeInAWordTheServiceTypesAsTyped) {
  CKeyQueue q;
  const auto n = Type(q, kField, "n", 0);
  q.Tick(q.WaitMs(false));
  q.Deliver();
  q.DropAnswered(n[0], true, q.WaitMs(false));  // "n" runs, the engine late
  const auto i = Type(q, kField, "i", 3000);
  EXPECT_TRUE(q.ServiceCommit());  // the engine failed "n": committed as typed
  q.Tick(3000 + q.WaitMs(false));
  q.Deliver();
  q.DropAnswered(i[0], true, 3000 + q.WaitMs(false));  // "i" runs in its turn
  const auto esc = Type(q, kField, "\x1b", 6000);
  (void)Out(q);
  q.Tick(6000 + q.WaitMs(false));
  q.Deliver();
  q.DropAnswered(esc[0], false, 6000 + q.WaitMs(false));
  q.Deliver();
  EXPECT_EQ(Out(q), "?C<i>\x1b");
  EXPECT_FALSE(q.ServiceCommit());  // "i" as typed, after the clear: dropped
}

// A press the service runs on its word commits before its own answer, even
// when a key behind it was given up meanwhile and the clear sent: that
// commit is of the press, not of the word the clear empties.
TEST(KeyQueue, PressRunAheadOfAClearOwnsItsCommit) {
  tagKeyBounds bounds;
  bounds.engine_ms = 5000;  // the engine out of the service's process
  CKeyQueue q(bounds);
  const auto esc = Type(q, kField, "\x1b", 0);
  q.Tick(q.WaitMs(false));
  q.Deliver();
  q.DropAnswered(esc[0], true, q.WaitMs(false));  // the Escape runs, the engine late
  const auto b = Type(q, kField, "b", 100);
  q.Tick(100 + 2 * q.WaitMs(false));
  q.Deliver();
  q.DropAnswered(b[0], false, 100 + 2 * q.WaitMs(false));
  q.Deliver();
  uint64_t clear = 0;
  EXPECT_EQ(Out(q, &clear), "?C");  // "b" raw once the Escape is answered
  EXPECT_TRUE(q.ServiceCommit());   // the Escape as typed: not lost
  q.Answered(esc[0], false, 100 + 2 * q.WaitMs(false));
  q.Deliver();
  EXPECT_EQ(Out(q), "b");
  EXPECT_FALSE(q.ServiceCommit());  // what the service still commits of "b"
  q.ClearAnswered(clear);
  EXPECT_TRUE(q.ServiceCommit());
}

// A word given up with an Escape or a reset behind it: what the service
// passes on before it composes (a capital or a BackSpace with nothing
// composed) is typed raw, the letters composed after it are cleared.
TEST(KeyQueue, KeysPassedBeforeTheCompositionGoRawWithAGivenUpWord) {
  struct Case {
    const char* typed;
    bool reset;
    const char* out;
  };
  const Case cases[] = {
      {"Ab\x1b", false, "?CA"}, {"AA\x1b", false, "?CAA\x1b"}, {"ab\x1b", false, "?C"},
      {"Ab", true, "?CAR"},     {"ab", true, "?CR"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    CKeyQueue q;
    // A word composed and committed: the service composes letters here.
    const auto x = Type(q, kField, "x ", 0);
    q.Answered(x[0], true, 0);
    EXPECT_TRUE(q.ServiceCommit());
    q.Answered(x[1], true, 0);
    q.Deliver();
    (void)Out(q);
    const auto ids = Type(q, kField, c.typed, 100);
    if (c.reset) q.AddReset(kField);
    q.Tick(100 + q.WaitMs(false));
    q.Deliver();
    q.DropAnswered(ids[0], false, 100 + q.WaitMs(false));
    q.Deliver();
    EXPECT_EQ(Out(q), c.out);
  }
}

// Nothing of the context is queued or composed, but the service types the
// rest of its word as typed: the queue still knows it (a front-end keeps
// its name) until the word ends.
TEST(KeyQueue, KnowsAContextWhileTheServiceTypesItsWord) {
  CKeyQueue q;
  const auto n = Type(q, kField, "n", 0);
  q.Tick(q.WaitMs(false));
  q.Deliver();
  q.DropAnswered(n[0], true, q.WaitMs(false));  // "n" runs, the engine late
  q.Deliver();
  EXPECT_TRUE(q.ServiceCommit());  // the engine failed it: committed as typed
  EXPECT_TRUE(q.Empty());
  EXPECT_FALSE(q.Composing(kField));
  EXPECT_TRUE(q.Knows(kField));
  EXPECT_FALSE(q.Knows(kOther));
  q.BeginNow();
  (void)q.AnsweredNow(kField, Key(' '), false, false);  // the word ends
  EXPECT_FALSE(q.Knows(kField));
}

// A key answered after the press taken on the service's word shows that
// press ran: the next commit is of the press awaited again.
TEST(KeyQueue, LaterAnswerEndsTheRunOnTheServicesWord) {
  CKeyQueue q;
  q.BeginNow();
  (void)q.AnsweredNow(kField, Key('n'), true, false, true);
  EXPECT_TRUE(q.WordRunOpen());
  const auto ids = Type(q, kField, "i ", 0);
  q.Answered(ids[0], true, 0);
  EXPECT_FALSE(q.WordRunOpen());
  EXPECT_TRUE(q.ServiceCommit());  // of the space
  EXPECT_TRUE(q.Find(ids[1])->committed);
}

TEST(KeyQueue, ServiceGoneGivesTheCompositionUp) {
  // Nothing on its way, or only a release (which takes no composition with
  // it): the letters composed go raw all the same.
  for (const bool release_on_its_way : {false, true}) {
    SCOPED_TRACE(release_on_its_way ? "a release on its way" : "nothing on its way");
    CKeyQueue q;
    const auto ids = Type(q, kField, "ni", 0);
    q.Answered(ids[0], true, 0);
    q.Answered(ids[1], true, 0);
    if (release_on_its_way) {
      q.AddKey(kField, Key('i', true));
      SendAll(q, 0);
    }
    q.Deliver();
    (void)Out(q);
    q.ServiceGone();
    EXPECT_EQ(Out(q), "<ni>");
    EXPECT_EQ(q.RawWordContext(), kField);
  }
}

// The service goes while keys are on their way to it (sent, or asked about
// past their wait): no answer of theirs is wanted, the word goes raw whole
// and once, in order, and the same news again (or on a queue that sent
// nothing) asks for nothing.
TEST(KeyQueue, ServiceGoneAnswersTheCallsOnTheirWay) {
  struct tagCase {
    const char* name;
    const char* composed;  // answered taken
    const char* on_way;    // sent, unanswered
    bool asked_about;      // the first on its way is past its wait: its drop note asked
    const char* raw;       // the letters the application gets
  };
  const tagCase cases[] = {
      {"nothing sent", "", "", false, ""},
      {"letters on their way", "ni", "hao", false, "nihao"},
      {"the first asked about", "ni", "hao", true, "nihao"},
      {"the word's first letter on its way", "", "ni", false, "ni"},
  };
  for (const tagCase& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    for (const uint64_t id : Type(q, kField, c.composed, 0)) q.Answered(id, true, 0);
    const auto on_way = Type(q, kField, c.on_way, 0);
    if (c.asked_about) {
      q.Tick(q.WaitMs(false));
      q.Deliver();
    }
    q.Deliver();
    (void)q.TakeActions();
    q.ServiceGone();
    q.Deliver();  // as a front-end does next
    std::vector<uint64_t> cancelled;
    std::string raw;
    for (const tagKeyAction& a : q.TakeActions()) {
      if (a.kind == KeyActionKind::kCancelCall) cancelled.push_back(a.entry);
      if (a.kind == KeyActionKind::kPassOn && !a.key.release) raw += static_cast<char>(a.key.sym);
      if (a.kind == KeyActionKind::kTypeRaw) {
        for (const tagQueuedKey& k : a.keys) raw += static_cast<char>(k.sym);
      }
    }
    EXPECT_EQ(raw, c.raw);
    EXPECT_EQ(cancelled, on_way);
    EXPECT_TRUE(q.Empty());
    q.ServiceGone();
    q.Deliver();
    EXPECT_TRUE(q.TakeActions().empty());
  }
}

// A key given up with a reset behind it: the keys of its word still waiting
// to go out go with it, never sent, never typed.
TEST(KeyQueue, ResetBehindTakesTheWaitingKeysOfTheWord) {
  CKeyQueue q;
  const auto x = Type(q, kField, "x ", 0);
  q.Answered(x[0], true, 0);
  EXPECT_TRUE(q.ServiceCommit());
  q.Answered(x[1], true, 0);
  q.Deliver();
  (void)Out(q);
  const auto b = Type(q, kField, "b", 100);
  const uint64_t c = q.AddKey(kField, Key('c'));  // not sent yet
  q.AddReset(kField);
  q.Failed(b[0], false);
  q.Deliver();
  EXPECT_EQ(Out(q), "CR");
  EXPECT_EQ(q.Find(c), nullptr);
  EXPECT_TRUE(q.Empty());
}

// A press the service ran on its word (its drop note answered "applied")
// but had not committed when it left goes raw in its place, with the
// composition it ended, before the keys behind it.
TEST(KeyQueue, ServiceGoneTypesWhatItRanButNeverCommitted) {
  struct tagCase {
    const char* composed;  // answered taken
    const char* ran;       // its drop note answered "applied"
    const char* behind;    // sent behind it, unanswered
    const char* raw;
  };
  const tagCase cases[] = {
      {"", "\x1b", "b",
       "\x1b"
       "b"},
      {"ni", " ", "h", "ni h"},
      {"", "A", "b", "Ab"},
  };
  for (const tagCase& c : cases) {
    SCOPED_TRACE(c.raw);
    CKeyQueue q;
    for (const uint64_t id : Type(q, kField, c.composed, 0)) q.Answered(id, true, 0);
    const auto ran = Type(q, kField, c.ran, 100);
    q.Tick(100 + q.WaitMs(false));
    q.Deliver();
    q.DropAnswered(ran[0], true, 100 + q.WaitMs(false));
    (void)Type(q, kField, c.behind, 200 + q.WaitMs(false));
    q.Deliver();
    (void)q.TakeActions();
    q.ServiceGone();
    q.Deliver();
    std::string raw;
    for (const tagKeyAction& a : q.TakeActions()) {
      if (a.kind == KeyActionKind::kPassOn && !a.key.release) raw += static_cast<char>(a.key.sym);
      if (a.kind == KeyActionKind::kTypeRaw) {
        for (const tagQueuedKey& k : a.keys) raw += static_cast<char>(k.sym & 0x7f);
      }
    }
    EXPECT_EQ(raw, c.raw);
    EXPECT_TRUE(q.Empty());
  }
}

TEST(KeyQueue, UsualRouteGivesUpOrNotes) {
  CKeyQueue q;
  q.BeginNow();
  EXPECT_TRUE(q.AnsweredNow(kField, Key('n'), true, false));
  q.BeginNow();
  EXPECT_FALSE(q.AnsweredNow(kField, Key('i'), false, true));
  EXPECT_EQ(Out(q), "<n>C");
  EXPECT_EQ(q.RawWordContext(), kField);
  // An Escape of a composition given up counts as taken: nothing typed.
  CKeyQueue e;
  e.BeginNow();
  (void)e.AnsweredNow(kField, Key('n'), true, false);
  e.BeginNow();
  EXPECT_TRUE(e.AnsweredNow(kField, Key(0xff1b), false, true));
  EXPECT_EQ(Out(e), "C");
}

// A letter typed while the service is held up by the key before it (the
// engine stalls on it) has the fate of the same letter typed after the
// stall: its wait counts from the service's word on the key before it.
TEST(KeyQueue, ALetterTypedDuringAStallFaresAsOneTypedAfterIt) {
  struct Case {
    const char* name;
    int stall_ms;  // how long the service works on "i"
    bool during;   // "h" typed 0.5 s into the stall, or after it
    const char* out;
  };
  const Case cases[] = {
      {"3 s, during", 3000, true, ""},
      {"3 s, after", 3000, false, ""},
      // Past a queued key's wait: the drop note finds "i" running (applied).
      {"4.8 s, during", 4800, true, "?"},
      {"4.8 s, after", 4800, false, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const auto n = Type(q, kField, "n", 0);
    q.Answered(n[0], true, 0);
    q.Deliver();
    (void)Out(q);
    const uint64_t i = Type(q, kField, "i", 10)[0];
    const int64_t back = 10 + c.stall_ms;  // the service is done with "i"
    const int64_t typed = c.during ? 510 : back + 100;
    uint64_t h = 0;
    bool h_answered = false;
    std::string out;
    for (int64_t t = 0; t <= 12000; t += 10) {
      if (t == typed) h = Type(q, kField, "h", t)[0];
      if (t == back) q.Answered(i, true, t);  // nothing once the drop note decided it
      if (h != 0 && !h_answered && t >= back && t > typed) {
        q.Answered(h, true, t);
        h_answered = true;
      }
      q.Tick(t);
      q.Deliver();
      for (const tagKeyAction& a : q.TakeActions()) {
        switch (a.kind) {
          case KeyActionKind::kAskDropped:
            out += "?";
            // The service runs "i" until `back`; "h" has not begun before.
            q.DropAnswered(a.entry, a.entry == i && t < back, t);
            q.Deliver();
            break;
          case KeyActionKind::kPassOn:
            out += static_cast<char>(a.key.sym & 0x7f);
            break;
          case KeyActionKind::kTypeRaw:
            out += "<raw>";
            break;
          case KeyActionKind::kSendClear:
            out += "C";
            break;
          default:
            break;
        }
      }
      out += Out(q);
    }
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(q.Composing(kField));
    EXPECT_TRUE(q.Empty());
  }
}

// A key behind one the service has not answered does not run out, and its
// wait begins again at that answer; one behind a key given up for want of
// an answer counts from its own send.
TEST(KeyQueue, AKeyWaitsFromTheAnswerAheadOfIt) {
  const int wait = CKeyQueue().WaitMs(false);
  struct Case {
    const char* name;
    bool applied;        // the drop note on the first key
    int64_t second_due;  // the second key's wait ends
  };
  const Case cases[] = {
      {"applied: from the note's answer", true, wait + 10 + wait},
      {"not applied: from its send", false, 100 + wait},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const uint64_t first = Type(q, kField, "1", 0)[0];
    (void)Type(q, kOther, "2", 100);
    EXPECT_EQ(q.NextDue(), wait);
    q.Tick(wait + 200);  // both past their waits: only the first runs out
    q.Deliver();
    EXPECT_EQ(Out(q), "?");
    EXPECT_EQ(q.NextDue(), -1);  // the second waits for the note's answer
    q.DropAnswered(first, c.applied, wait + 10);
    q.Deliver();
    (void)Out(q);
    EXPECT_EQ(q.NextDue(), c.second_due);
  }
}

// A key held for another input method of the context (a switch took it
// while keys were owed) passes on in its turn: it is no key of the word
// given up around it, so a reset or an Escape of that word takes nothing
// of it, and it neither ends nor goes on the word.
TEST(KeyQueue, HeldKeyIsOfNoComposition) {
  struct Case {
    const char* name;
    const char* before;  // typed (sent) after "ni", before the held key
    uint32_t held;
    const char* after;  // typed (sent) behind the held key
    bool reset;         // a focus move behind them all
    const char* out;
    bool raw_word_open;
  };
  const Case cases[] = {
      {"between letters of the word", "", 'x', "h", false, "C<n>ixh", true},
      {"a reset of the word takes nothing of it", "", 'x', "h", true, "CxR", false},
      {"its Escape is not the word's", "", 0xff1b, "h", false, "C<n>i\x1bh", true},
      {"its space does not end the word", "h", ' ', "", false, "C<n>ih ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const auto ids = Type(q, kField, "ni", 0);
    q.Answered(ids[0], true, 0);
    (void)Type(q, kField, c.before, 1);
    q.AddHeld(kField, Key(c.held));
    (void)Type(q, kField, c.after, 2);
    if (c.reset) q.AddReset(kField);
    q.Failed(ids[1], false);
    q.Deliver();
    EXPECT_EQ(Out(q), c.out);
    EXPECT_EQ(q.RawWordContext() == kField, c.raw_word_open);
  }
}

// A reset or a switch that acts when sent goes out in its place among the
// keys and the keys behind it go out past it; it ends the composition when
// it comes, and a switch's text is committed at the front.
TEST(KeyQueue, ResetAndSwitchActWhenSent) {
  CKeyQueue q;
  const auto a = Type(q, kField, "a", 0);
  const uint64_t reset = q.AddReset(kField, true);
  const uint64_t b = q.AddKey(kField, Key('b'));
  EXPECT_FALSE(q.StepPending());
  EXPECT_TRUE(q.Waiting());
  q.SendWaiting();
  EXPECT_EQ(Out(q), "RS");  // the reset goes out, then "b" past it
  q.Ran(reset);
  q.Sent(b, 1);
  EXPECT_FALSE(q.Waiting());
  q.Answered(b, false, 2);
  q.Deliver();
  EXPECT_EQ(Out(q), "");      // behind "a"
  q.Answered(a[0], true, 3);  // answered after the reset went: composes nothing
  q.Deliver();
  EXPECT_EQ(Out(q), "b");
  EXPECT_FALSE(q.Composing(kField));
  EXPECT_TRUE(q.Empty());

  CKeyQueue s;
  const auto n = Type(s, kField, "n", 0);
  s.Answered(n[0], true, 0);
  const auto i = Type(s, kField, "i", 1);
  s.Deliver();
  (void)Out(s);
  EXPECT_TRUE(s.Composing(kField));
  const uint64_t sw = s.AddSwitch(kField);
  s.SendWaiting();
  EXPECT_FALSE(s.Composing(kField));  // it went out
  const std::vector<tagKeyAction> run = s.TakeActions();
  ASSERT_EQ(run.size(), 1U);
  EXPECT_EQ(run[0].kind, KeyActionKind::kRunStep);
  EXPECT_EQ(run[0].step_kind, KeyEntryKind::kCommit);
  EXPECT_EQ(run[0].entry, sw);
  s.Ran(sw, "ni");
  s.Deliver();
  EXPECT_EQ(Out(s), "");  // behind "i"
  s.Answered(i[0], true, 2);
  s.Deliver();
  EXPECT_EQ(Out(s), "{ni}");
}

// A word given up with a reset behind it that acted when sent: the reset's
// record of whether the service composed the word decides, as the
// composition ended when the reset came.
TEST(KeyQueue, ResetWhenSentKeepsWhetherTheWordWasComposed) {
  struct Case {
    const char* name;
    bool composed;  // "n" taken by the service
    const char* out;
  };
  const Case cases[] = {
      {"composed: the reset cleared it, nothing raw", true, "C"},
      {"not composed: typed as it came", false, "Ci"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const auto n = Type(q, kField, "n", 0);
    q.Answered(n[0], c.composed, 0);
    q.Deliver();
    const auto i = Type(q, kField, "i", 1);
    q.Ran(q.AddReset(kField, true));
    // A letter the service did not take elsewhere: what the queue knows of
    // the mode now says nothing of the word.
    const auto x = Type(q, kOther, "x", 2);
    (void)Out(q);
    q.Failed(i[0], false);
    q.Answered(x[0], false, 3);
    q.Deliver();
    std::string out = Out(q);
    out.erase(std::remove(out.begin(), out.end(), 'x'), out.end());
    if (!c.composed) out.erase(0, out.find('C'));  // "n" passed on before
    EXPECT_EQ(out, c.out);
  }
}

// "Ignored" leaves the composition as it was, whether the key was never
// sent or the service answered so; "not taken" ends it.
TEST(KeyQueue, IgnoredKeyLeavesTheComposition) {
  struct Case {
    const char* name;
    bool sent;
    bool ignored;
    bool composing;
  };
  const Case cases[] = {
      {"ignored, not sent", false, true, true},
      {"ignored by the service", true, true, true},
      {"not taken", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const auto ni = Type(q, kField, "ni", 0);
    q.Answered(ni[0], true, 0);
    q.Answered(ni[1], true, 0);
    const uint64_t k = q.AddKey(kField, Key(0xffbe));  // F1
    if (c.sent) SendAll(q, 1);
    if (c.ignored) {
      q.Ignored(k, 2);
    } else {
      q.Answered(k, false, 2);
    }
    q.Deliver();
    EXPECT_EQ(Out(q), std::string(1, static_cast<char>(0xffbe & 0x7f)));
    EXPECT_EQ(q.Composing(kField), c.composing);
    EXPECT_EQ(q.Find(k), nullptr);
  }
  CKeyQueue now;
  now.BeginNow();
  (void)now.AnsweredNow(kField, Key('n'), true, false, true);
  now.BeginNow();
  now.IgnoredNow();
  EXPECT_FALSE(now.WordRunOpen());
  EXPECT_TRUE(now.Composing(kField));
}

// The service never came: the entries are answered one by one by the
// module in order, each once those before it left; one on its way gives
// its composition up.
TEST(KeyQueue, EntriesAnsweredOneByOne) {
  struct Case {
    const char* name;
    bool first_sent;  // "n" went out before the service was lost
    const char*
        module;  // the module's answers to the keys it is asked, in order: t, n, g (given up)
    const char* asked;  // the entries the module was asked for
    const char* out;
  };
  const Case cases[] = {
      {"all answered by the module", false, "ttn", "ni1R", "1"},
      {"the module gives the word up", false, "tg", "niR", "C<n>i1"},
      {"one on its way gives its word up", true, "", "R", "Cni1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const uint64_t n = q.AddKey(kField, Key('n'));
    if (c.first_sent) SendAll(q, 0);
    (void)q.AddKey(kField, Key('i'));
    (void)q.AddKey(kField, Key('1'));
    (void)q.AddReset(kField, true);
    (void)n;
    std::string asked;
    std::string out;
    size_t answer = 0;
    while (tagKeyEntry* e = q.NextToAnswer()) {
      if (e->kind == KeyEntryKind::kReset) {
        asked += "R";
        q.Ran(e->id);
      } else {
        asked += static_cast<char>(e->key.sym);
        const char a = answer < std::strlen(c.module) ? c.module[answer++] : 'n';
        q.BeginNow();
        (void)q.AnsweredInPlace(e->id, a == 't', a == 'g');
      }
      q.Deliver();
      out += Out(q);
    }
    q.Deliver();
    out += Out(q);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(out, c.out);
    EXPECT_TRUE(q.Empty());
  }
}

// A call's own time-out asks the service about a press at once, wherever
// it stands; a release goes on not taken.
TEST(KeyQueue, TimeOutAsksTheDropNoteAtOnce) {
  struct Case {
    const char* name;
    bool applied;
    const char* out;
  };
  const Case cases[] = {
      {"applied", true, "?"},
      {"not applied", false, "?C<n>i"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKeyQueue q;
    const uint64_t other = Type(q, kOther, "1", 0)[0];  // ahead, unanswered
    const auto ids = Type(q, kField, "ni", 0);
    q.Answered(ids[0], true, 0);
    q.TimedOut(ids[1]);
    std::string out = Out(q);
    q.DropAnswered(ids[1], c.applied, 10);
    q.Answered(other, false, 20);
    q.Deliver();
    out += Out(q);
    out.erase(std::remove(out.begin(), out.end(), '1'), out.end());
    EXPECT_EQ(out, c.out);
  }
  CKeyQueue r;
  const uint64_t press = r.AddKey(kField, Key('a'));
  const uint64_t release = r.AddKey(kField, Key('a', true));
  SendAll(r, 0);
  r.Answered(press, false, 0);
  r.TimedOut(release);
  r.Deliver();
  EXPECT_EQ(Out(r), "a");
  EXPECT_TRUE(r.Empty());
}

TEST(KeyQueue, BoundsOutOfOrderFallBack) {
  struct Case {
    int call, queued, engine;
    bool sound;
  };
  const Case cases[] = {{500, 4000, 5000, true},  {500, 4000, 0, true},   {400, 650, 900, true},
                        {500, 600, 5000, false},  {0, 4000, 5000, false}, {5000, 4000, 5000, false},
                        {500, 4000, 4100, false}, {500, 4000, -1, false}};
  for (const Case& c : cases) {
    std::string why;
    const tagKeyBounds b = CheckKeyBounds(c.call, c.queued, c.engine, why);
    SCOPED_TRACE(why);
    EXPECT_EQ(why.empty(), c.sound) << c.call << " " << c.queued << " " << c.engine;
    EXPECT_EQ(b.call_ms, c.sound ? c.call : tagKeyBounds{}.call_ms);
    EXPECT_EQ(b.queued_ms, c.sound ? c.queued : tagKeyBounds{}.queued_ms);
    EXPECT_EQ(b.engine_ms, c.engine);
  }
}

// The budget as isp.ini and the engine INI it names give it.
TEST(KeyQueue, BoundsAreReadFromTheInputMethodsFiles) {
  struct Case {
    const char* name;
    const char* isp;  // null: no isp.ini
    const char* ise;  // null: no ise.ini
    tagKeyBounds bounds;
    bool sound;
  };
  const Case cases[] = {
      {"shipped: an in-process engine",
       "[dbus]\ncall_timeout_ms=500\n",
       "[runtime]\ntype = inner\n",
       {500, 4000, 0},
       true},
      {"an engine service, its default bound",
       "[dbus]\ncall_timeout_ms=500\n",
       "[runtime]\ntype=gdbus\n",
       {500, 4000, 5000},
       true},
      {"the queued wait set",
       "[dbus]\ncall_timeout_ms=300\nqueued_key_wait_ms=2000\n",
       "[runtime]\ntype=thrift\n[thrift]\ncall_timeout_ms=2500\n",
       {300, 2000, 2500},
       true},
      {"an engine bound shorter than the wait",
       "[dbus]\ncall_timeout_ms=500\n",
       "[runtime]\ntype=qdbus\n[qdbus]\ncall_timeout_ms=3000\n",
       {500, 4000, 3000},
       false},
      {"a wait shorter than the call",
       "[dbus]\ncall_timeout_ms=500\nqueued_key_wait_ms=600\n",
       nullptr,
       {500, 4000, 0},
       false},
      {"no isp.ini", nullptr, nullptr, {500, 4000, 0}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char dir_template[] = "/tmp/vexa-key-bounds-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    auto write = [&](const char* name, const char* text) {
      if (text == nullptr) return;
      FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fputs(text, f);
      std::fclose(f);
    };
    write("isp.ini", c.isp);
    write("ise.ini", c.ise);
    std::string why;
    const tagKeyBounds b = ReadKeyBounds(dir + "/isp.ini", why);
    EXPECT_EQ(why.empty(), c.sound) << why;
    EXPECT_EQ(b.call_ms, c.bounds.call_ms);
    EXPECT_EQ(b.queued_ms, c.bounds.queued_ms);
    EXPECT_EQ(b.engine_ms, c.bounds.engine_ms);
    std::remove((dir + "/isp.ini").c_str());
    std::remove((dir + "/ise.ini").c_str());
    rmdir(dir.c_str());
  }
}

}  // namespace
}  // namespace vexa::im
