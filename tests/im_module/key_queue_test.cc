// The front-ends' key queue on its own: events in, actions out, time passed
// by hand.
#include "vexa/im/key_queue.h"

#include <gtest/gtest.h>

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
  q.Answered(ids[1], false);  // answered out of order: waits behind the first
  q.Deliver();
  EXPECT_EQ(Out(q), "");
  q.Answered(ids[0], true);
  q.Answered(ids[2], false);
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
  q.Answered(ids[0], true);
  q.Answered(ids[1], true);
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
    q.Answered(first[0], true);
    q.Deliver();
    const auto late = Type(q, kField, "i", 10);
    q.Tick(10 + q.WaitMs(false));
    q.Deliver();
    std::string out = Out(q);
    q.DropAnswered(late[0], c.applied);
    q.Deliver();
    out += Out(q);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(q.Clearing(), !c.applied);
  }
}

TEST(KeyQueue, GivenUpWordGoesOnRawToItsEnd) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "ni", 0);
  q.Answered(ids[0], true);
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
    q.Answered(ids[0], true);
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
  q.Answered(ids[0], true);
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
  q.Answered(ids[0], false);
  EXPECT_TRUE(q.Deliver(false));  // the reset waits for a turn of its own
  EXPECT_EQ(Out(q), "a");
  q.Deliver(true);
  EXPECT_EQ(Out(q), "R{x}S");  // the key behind the reset goes out now
}

TEST(KeyQueue, ServiceCommitBelongsToTheOldestPressAwaitingItsAnswer) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "a ", 0);
  q.Answered(ids[0], true);
  EXPECT_TRUE(q.ServiceCommit());  // of the space
  EXPECT_TRUE(q.Find(ids[1])->committed);
  q.Answered(ids[1], true);
  q.Deliver();
  EXPECT_FALSE(q.Composing(kField));
}

TEST(KeyQueue, ServiceGoneGivesTheCompositionUp) {
  CKeyQueue q;
  const auto ids = Type(q, kField, "ni", 0);
  q.Answered(ids[0], true);
  q.Answered(ids[1], true);
  q.Deliver();
  (void)Out(q);
  q.ServiceGone();
  EXPECT_EQ(Out(q), "<ni>");
  EXPECT_EQ(q.RawWordContext(), kField);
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

TEST(KeyQueue, BoundsOutOfOrderFallBack) {
  struct Case {
    int call, queued;
    bool sound;
  };
  const Case cases[] = {{500, 4000, true},
                        {400, 650, true},
                        {500, 600, false},
                        {0, 4000, false},
                        {5000, 4000, false}};
  for (const Case& c : cases) {
    std::string why;
    const tagKeyBounds b = CheckKeyBounds(c.call, c.queued, why);
    EXPECT_EQ(why.empty(), c.sound) << c.call << " " << c.queued;
    EXPECT_EQ(b.call_ms, c.sound ? c.call : tagKeyBounds{}.call_ms);
    EXPECT_EQ(b.queued_ms, c.sound ? c.queued : tagKeyBounds{}.queued_ms);
  }
}

}  // namespace
}  // namespace vexa::im
