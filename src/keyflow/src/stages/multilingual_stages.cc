// The multilingual state (Latin-letter words composed by the engine) and the
// direct-commit keyboards ("kb_direct"), whose keys commit mapped texts at once.
#include <cctype>
#include <string>

#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// Publishes `text` as the commit of a result without composition and ends the input.
void CommitDirectText(StageContext* f, int vkey, Action action, const std::string& text) {
  is::engine::tagResult result;
  result.commit = text;
  result.page_size = 0;
  f->UpdateResult(vkey, action, result);
  EnterState(f, "idle");
  f->DeleteContextValue(t_context_id::result_candidate_focus);
}

// The keyboard mapping's text for the key: 0 with the text, 1 when the keyboard defines
// nothing for the key (an empty text), negative when there is no keyboard.
int MappedText(StageContext* f, int vkey, std::string& text) {
  const int rc = f->ConvertVK2DirectCommit(vkey, text);
  if (rc == 0 && text.empty()) return 1;
  return rc;
}

// The key's shifted punctuation for e6_52 (Shift held).
const char* ShiftedPunctuation(int vkey) {
  static constexpr KeyText kTable[] = {
      {vk::kQuote, "\""}, {vk::k1, "!"}, {vk::kSlash, "?"}, {vk::kSemicolon, ":"}};
  const char* text = TextOfKey(kTable, vkey);
  return text == nullptr ? "" : text;
}

// Commits the composition as typed, followed by the key's character.
int EndWord(int vkey, Action action, StageContext* f) {
  const int ch = KeyChar(vkey);
  const std::string text = ch == -1 ? std::string() : Text(ch);
  f->InterruptConversionAndAppendCommit(false, true, vkey, action, text.c_str(), -1);
  return 1;
}

// Key `base + n` commits candidate n of the page; "0" commits the focused one.
int SelectByNumber(StageContext* f, int vkey, Action action, int base) {
  const int n = vkey - base;
  if (n > f->GetContextInt32Value(t_context_id::config_pagesize)) return ClearAndDecline(f);
  f->InterruptConversionAndAppendCommit(true, true, vkey, action, nullptr, n - 1);
  return 1;
}

int Type(StageContext* f, int vkey, Action action, int ch) {
  f->PushCharAndUpdateResult(vkey, ch, action);
  return 1;
}

int AltDirect(int vkey, Action action, StageContext* f) {
  std::string text;
  if (f->ConvertVK2DirectCommit(vkey, text) == 0 && !text.empty())
    CommitDirectText(f, vkey, action, text);
  return 1;
}

// Commits the keyboard mapping's text for the key; where the keyboard defines nothing,
// the key's own character (shifted, or as Caps Lock gives it). A key without such a
// character resets the flow and goes on.
int CommitMappedOrOwn(StageContext* f, int vkey, Action action, bool shifted) {
  std::string text;
  const int rc = MappedText(f, vkey, text);
  if (rc < 0) return 0;
  if (rc == 0) {
    CommitDirectText(f, vkey, action, text);
    return 1;
  }
  const int ch = KeyChar(vkey);
  if (ch == -1 || (shifted && !HasShifted(ch))) {
    f->Reset(false, false);
    return 0;
  }
  CommitDirectText(f, vkey, action, Text(shifted ? Shifted(ch) : LowerUnlessCaps(f, ch)));
  return 1;
}

}  // namespace

int e6_51(int vkey, Action action, StageContext* f) { return EndWord(vkey, action, f); }

int e6_52(int vkey, Action action, StageContext* f) {
  f->InterruptConversionAndAppendCommit(false, true, vkey, action, ShiftedPunctuation(vkey), -1);
  return 1;
}

int e6_53(int vkey, Action action, StageContext* f) { return EndWord(vkey, action, f); }

int e8_57(int vkey, Action action, StageContext* f) {
  return SelectByNumber(f, vkey, action, vk::k0);
}
int e8_58(int vkey, Action action, StageContext* f) {
  return SelectByNumber(f, vkey, action, vk::kNumpad0);
}

int e12_61_0(int vkey, Action action, StageContext* f) {
  return CommitMappedOrOwn(f, vkey, action, false);
}

int e12_61(int vkey, Action action, StageContext* f) {
  const int ch = KeyChar(vkey);
  if (ch == -1) {
    f->Reset(false, false);
    return 0;
  }
  return Type(f, vkey, action, LowerUnlessCaps(f, ch));
}

int e12_62_0(int vkey, Action action, StageContext* f) {
  return CommitMappedOrOwn(f, vkey, action, true);
}

int e12_62(int vkey, Action action, StageContext* f) {
  int ch = KeyChar(vkey);
  if (ch == -1) {
    f->Reset(false, false);
    return 0;
  }
  ch = Shifted(ch);
  if (f->CapsLock()) ch = std::tolower(ch);
  return Type(f, vkey, action, ch);
}

int e12_63(int vkey, Action action, StageContext* f) { return c24_47(vkey, action, f); }

int e12_64_0(int vkey, Action action, StageContext* f) { return AltDirect(vkey, action, f); }
int e12_65_0(int vkey, Action action, StageContext* f) { return AltDirect(vkey, action, f); }

}  // namespace vexa::keyflow
