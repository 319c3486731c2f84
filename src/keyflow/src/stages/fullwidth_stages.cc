// Full-width output: letters, digits, keypad keys and Space typed in idle with full shape
// on commit their full-width forms; keypad operators end a running conversion.
#include "stages/stage_support.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// The UTF-8 text of the full-width form of an ASCII character ("!" to "~").
std::string FullWidth(int ch) {
  const unsigned code = static_cast<unsigned>(ch) + 0xFEE0;
  std::string text;
  text += static_cast<char>(0xE0 | (code >> 12));
  text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  text += static_cast<char>(0x80 | (code & 0x3F));
  return text;
}

// The keypad operators' characters: * + - . /
int OperatorChar(int vkey) {
  switch (vkey) {
    case vk::kMultiply:
      return '*';
    case vk::kAdd:
      return '+';
    case vk::kSubtract:
      return '-';
    case vk::kDecimal:
      return '.';
    case vk::kDivide:
      return '/';
    default:
      return -1;
  }
}

int CommitText(StageContext* f, int vkey, Action action, const std::string& text) {
  if (text.empty()) {
    f->Reset(false, false);
    return 0;
  }
  f->UpdateResult(vkey, action, text.c_str());
  return 1;
}

// The full-width text of a letter (small or capital), digit or keypad key; empty for others.
std::string FullWidthOfKey(int vkey, bool capital) {
  if (vkey >= vk::kA && vkey <= vk::kZ) return FullWidth(capital ? vkey : vkey + ('a' - 'A'));
  if (vkey >= vk::k0 && vkey <= vk::k9) return FullWidth(vkey);
  if (vkey >= vk::kNumpad0 && vkey <= vk::kNumpad9) return FullWidth('0' + vkey - vk::kNumpad0);
  const int op = OperatorChar(vkey);
  return op == -1 ? std::string() : FullWidth(op);
}

// A keypad operator while composing: commit the focused candidate followed by it.
int OperatorAfterConversion(StageContext* f, int vkey, Action action, bool full) {
  if (IsVMode(f)) return ClearAndDecline(f);  // the V mode types operators itself
  if (!StringIs(f, t_context_id::state_flow, "chinese") &&
      !StringIs(f, t_context_id::state_flow, "handwriting")) {
    EnterState(f, "idle");
    return 1;
  }
  const int op = OperatorChar(vkey);
  const std::string text = full ? FullWidth(op) : Text(op);
  f->InterruptConversionAndAppendCommit(true, false, vkey, action, text.c_str(), -1);
  EnterState(f, "idle");
  return 1;
}

}  // namespace

int i5_6_main(int vkey, Action action, StageContext* f) {
  return CommitText(f, vkey, action, FullWidthOfKey(vkey, false));
}
int i5_6_numpad(int vkey, Action action, StageContext* f) {
  return CommitText(f, vkey, action, FullWidthOfKey(vkey, false));
}

int i7c19_12_fullshape(int vkey, Action action, StageContext* f) {
  return OperatorAfterConversion(f, vkey, action, true);
}
int i7c19_12_halfshape(int vkey, Action action, StageContext* f) {
  return OperatorAfterConversion(f, vkey, action, false);
}

int i8_13(int vkey, Action action, StageContext* f) {
  return CommitText(f, vkey, action, "\u3000");
}

int i9_16_1(int vkey, Action action, StageContext* f) {
  return CommitText(f, vkey, action, FullWidthOfKey(vkey, false));
}
int i9_16_2(int vkey, Action action, StageContext* f) {
  return CommitText(f, vkey, action, FullWidthOfKey(vkey, true));
}

}  // namespace vexa::keyflow
