// The two decoding procedures of CShuangPin. `t` is the working copy of the
// keys of one Decode call; every step consumes keys from its front and
// returns once the keys are used up (or parked as a pending key or run).
#include <cctype>

#include "vexa/keyflow/features/shuangpin.h"

namespace vexa::keyflow {
namespace {
constexpr char kSeparator = '\'';
}  // namespace

// A pending key meets the new keys; true when that used them all up.
bool CShuangPin::ResolveUsesAll(std::string& t) {
  if (!Resolve(t) || !t.empty()) return false;
  state = 1;
  return true;
}

// The steps below share one contract: they consume keys from the front of t
// and return false once nothing is left for the caller to decode.

// Emits typed separators at the front of t.
bool CShuangPin::SkipSeparators(std::string& t) {
  while (t[0] == kSeparator) {
    Emit("'");
    t.erase(0, 1);
    if (t.empty()) {
      state = 0;
      return false;
    }
  }
  return true;
}

// Ends a syllable with a separator, absorbing one typed separator.
// REQUIRES: t is not empty.
bool CShuangPin::NextSyllable(std::string& t) {
  Emit("'");
  if (t[0] != kSeparator) return true;
  t.erase(0, 1);
  if (!t.empty()) return true;
  state = 0;
  return false;
}

// Reads one key pair: its syllable, or its first key raw when the pair has
// none. A single last key is parked as pending.
// REQUIRES: t is not empty.
bool CShuangPin::TakePair(std::string& t) {
  if (t.size() == 1) {
    Pending(t[0]);
    return false;
  }
  std::string_view s = Cell(t[0], t[1]);
  if (s.empty()) {
    Emit(t.substr(0, 1));  // no syllable: the key stays raw
    t.erase(0, 1);
    return true;
  }
  state = 1;
  Emit(s);
  t.erase(0, 2);
  return !t.empty();
}

void CShuangPin::DecodeSP(std::string& t) {
  switch (state) {
    case 2:
      return;  // unreachable: Init ends a run when mixed decoding is switched off
    case 3:
      if (!ResolveUsesAll(t)) SPSeparator(t);
      return;
    case 1:
      SPSeparator(t);
      return;
    default:
      SPPair(t);
  }
}

void CShuangPin::SPSeparator(std::string& t) {
  if (NextSyllable(t)) SPPair(t);
}

void CShuangPin::SPPair(std::string& t) {
  while (SkipSeparators(t) && TakePair(t) && NextSyllable(t)) {
  }
}

void CShuangPin::DecodeMix(std::string& t) {
  switch (state) {
    case 0:
      MixStart(t);
      return;
    case 3:
      if (!ResolveUsesAll(t)) MixSeparator(t);
      return;
    case 2:
      MixRun(t);
      return;
    default:
      MixSeparator(t);
  }
}

void CShuangPin::MixSeparator(std::string& t) {
  if (NextSyllable(t)) MixStart(t);
}

void CShuangPin::MixStart(std::string& t) {
  for (;;) {
    if (!SkipSeparators(t)) return;
    ResetRun();
    SearchPinYin(t);
    if (walk_length_ == static_cast<int>(t.size())) {
      state = 2;
      Emit(t);
      return;
    }
    if (walk_length_ >= 1 && walk_syllable_ >= 1) {
      int length = walk_syllable_;
      Emit(std::string_view(t).substr(0, length));
      t.erase(0, length);
      ResetRun();
    } else {
      ResetRun();
      if (!TakePair(t)) return;
    }
    if (!NextSyllable(t)) return;
  }
}

// A full-pinyin run R (the last f characters of full_pinyin) meets the keys
// in t: either t extends it, or the longest syllable prefix of R + t is
// kept, or R's first keys are read as a key pair after all.
void CShuangPin::MixRun(std::string& t) {
  const int f = walk_length_;
  if (f < 1 || f > static_cast<int>(full_pinyin.size())) {
    ResetRun();
    MixStart(t);
    return;
  }
  const std::string run = full_pinyin.substr(full_pinyin.size() - f);
  const int before = walk_length_;
  SearchPinYin(t);
  if (walk_length_ - before == static_cast<int>(t.size())) {
    Emit(t);
    return;
  }
  const int longest = walk_syllable_;
  if (longest >= 1) {
    if (longest < f) {
      EmitBackspaces(f - longest);
      t.insert(0, run.substr(longest));
    } else if (longest > f) {
      Emit(std::string_view(t).substr(0, longest - f));
      t.erase(0, longest - f);
    }
    ResetRun();
    MixSeparator(t);
    return;
  }
  std::string_view s = f == 1 ? Cell(run[0], t[0]) : Cell(run[0], run[1]);
  if (s.empty()) {
    if (f >= 2) {
      EmitBackspaces(f - 1);
      t.insert(0, run.substr(1));
    }
    ResetRun();
    MixSeparator(t);
    return;
  }
  state = 1;
  if (f >= 2) EmitBackspaces(f - 1);
  if (std::tolower(static_cast<unsigned char>(run[0])) == s[0]) {
    Emit(s.substr(1));
  } else {
    EmitBackspaces(1);
    Emit(s);
  }
  if (f == 1) t.erase(0, 1);
  if (f > 2) t.insert(0, run.substr(2));
  ResetRun();
  if (!t.empty()) MixSeparator(t);
}

}  // namespace vexa::keyflow
