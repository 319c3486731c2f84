// URL and e-mail input: typed letters that form a known host or scheme prefix followed by
// ".", ":" or "@" switch the flow to address input, whose keys go to the URL and e-mail
// completion; Backspace past the prefix types the letters again as an ordinary input.
#include <cctype>
#include <set>
#include <string>

#include "stages/stage_support.h"
#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

using namespace stage;

// Entries carry their closing dot because c4_17_1 looks up the whole typed text plus "." in this
// set, while StartsWithPrefix tests the same entries against the start of an address.
const std::set<std::string>& HostPrefixes() {
  static const std::set<std::string> prefixes = {"www.", "bbs.", "mail.", "blog.", "mails."};
  return prefixes;
}

// "http:" and "https:" both have to be listed, since neither is the beginning of the other and the
// lookup wants an exact match.
const std::set<std::string>& SchemePrefixes() {
  static const std::set<std::string> prefixes = {
      "ftp:",   "http:",   "file:",   "site:",    "link:",    "https:",
      "inurl:", "mailto:", "telnet:", "intitle:", "filetype:"};
  return prefixes;
}

bool StartsWithPrefix(const std::string& text) {
  for (const auto* set : {&HostPrefixes(), &SchemePrefixes()})
    for (const std::string& prefix : *set)
      if (text.rfind(prefix, 0) == 0) return true;
  return false;
}

// Digits and letters stop selecting candidates; the keypad still selects.
void ClickOnlySelection(StageContext* f) {
  f->DeleteContextValue(t_context_id::state_number_main_kb_select_candidate);
  f->DeleteContextValue(t_context_id::state_alphabet_select_candidate);
  f->SetContextBooleanValue(t_context_id::state_number_mini_kb_select_candidate, true, true);
  f->SetContextBooleanValue(t_context_id::state_click_only_select_candidate, true, true);
}

// The caller hands over its own copy of the letters with the new character added, so they survive
// the Reset and go into the address input as one push.
int EnterAddressInput(StageContext* f, int vkey, Action action, const std::string& text) {
  f->Reset(false, false);
  ClickOnlySelection(f);
  EnterState(f, "urlmail");
  f->PushCharsAndUpdateResultUrlMailModeOnly(vkey, text, action);
  return 1;
}

// The typed letters, when there are any and the language has address completion.
bool TypedLetters(StageContext* f, std::string& typed) {
  if (!HasUrlOrMailMode(f) || !f->HasContextValue(t_context_id::result_composition)) return false;
  typed = CompositionWithoutApostrophes(f);
  return !typed.empty();
}

int TypeIntoAddress(StageContext* f, int vkey, Action action, bool shift) {
  int ch = KeyChar(vkey);
  if (ch == -1) return -99;
  // Shift and CapsLock cancel each other: with neither or both the letter is lowered, with just
  // one it keeps the case KeyChar gave it.
  if (shift ? f->CapsLock() : !f->CapsLock()) ch = std::tolower(ch);
  f->PushCharsAndUpdateResultUrlMailModeOnly(vkey, Text(ch), action);
  return 1;
}

// The address lost its prefix: the letters left are typed again into an ordinary input.
void RetypeAsLetters(StageContext* f, const std::string& text, Action action) {
  // Read before the Reset, so that the replayed keys carry the origin of the present key.
  const IKeyFlow::t_key_from::e_type from = KeyFrom(f);
  f->Reset(false, false);
  for (const char* p = text.c_str(); *p != '\0';) {
    unsigned code = 0;
    p = vexa::helper::utf8_get_char(p, &code);
    // toupper is defined for unsigned char values, so code points from 0x80 up bypass it.
    const int upper = code < 0x80 ? std::toupper(static_cast<int>(code)) : static_cast<int>(code);
    const int key = vexa::helper::char2vk(upper);
    // 255 means that no key types the character; it is left out of the replay.
    if (key != 255) OfferAgain(f, key, action, from);
  }
}

int AddressBackspace(int vkey, Action action, StageContext* f) {
  f->PushCharsAndUpdateResultUrlMailModeOnly(vkey, "\b", action);
  // A copy, because the getter returns a reference into the store and the text is still needed
  // after the Reset in RetypeAsLetters.
  const std::string text = f->UrlMailModeGetComposition();
  if (StartsWithPrefix(text) || text.find('@') != std::string::npos) return 1;
  RetypeAsLetters(f, text, action);
  return 1;
}

}  // namespace

int c4_17_1(int vkey, Action action, StageContext* f) {
  std::string typed;
  if (!TypedLetters(f, typed)) return 0;
  typed += ".";
  if (HostPrefixes().count(typed) == 0) return 0;
  return EnterAddressInput(f, vkey, action, typed);
}

// Every key other than the semicolon is taken as "@", so the key binding must send nothing else
// here. "http" plus ":" has to be a listed scheme, while "joe" plus "@" needs no lookup.
int c4_17_2(int vkey, Action action, StageContext* f) {
  std::string typed;
  if (!TypedLetters(f, typed)) return 0;
  if (vkey == vk::kSemicolon) {
    typed += ":";
    if (SchemePrefixes().count(typed) == 0) return 0;
  } else {
    typed += "@";  // any letters may name a mailbox
  }
  return EnterAddressInput(f, vkey, action, typed);
}

int c4_17(int vkey, Action action, StageContext* f) {
  if (!IsUrlOrMailMode(f)) return 0;
  ClickOnlySelection(f);
  f->PushCharAndUpdateResult(vkey, '.', action);
  return 1;
}

// Index -1 asks for the focused candidate, or the first one when no focus is set. The key counts
// as handled whatever the selection returns.
int c11_27_e7_56_urlmail(int vkey, Action action, StageContext* f) {
  if (!TakeFocusedPinyin(f)) f->SelectAndUpdateResultUrlMailModeOnly(vkey, action, -1);
  return 1;
}

// Keypad digits count from 1 and indexes from 0. With a page size of 5, keypad 6 is declined at
// once; with three candidates on the first page, keypad 4 gives index 3, the selection answers -1
// and this returns 0.
int c12_29_1(int vkey, Action action, StageContext* f) {
  const int n = vkey - vk::kNumpad0;
  if (n > f->GetContextInt32Value(t_context_id::config_pagesize)) return ClearAndDecline(f);
  return f->SelectAndUpdateResultUrlMailModeOnly(vkey, action, n - 1) == 0 ? 1 : 0;
}

int c15_34_urlmail_1(int vkey, Action action, StageContext* f) {
  return TypeIntoAddress(f, vkey, action, false);
}
int c15_34_urlmail_2(int vkey, Action action, StageContext* f) {
  return TypeIntoAddress(f, vkey, action, true);
}

// Unless Enter is set to clear, the text is committed as typed and also learned by the store. Of
// the arguments passed, the callee uses just vkey and action.
int c22e7_44_urlmail(int vkey, Action action, StageContext* f) {
  if (EnterClears(f)) {
    f->Reset(false, false);
  } else {
    f->InterruptConversionAndAppendCommitUrlMailModeOnly(false, true, vkey, action, nullptr, -1);
  }
  return 1;
}

int c23e3_45_urlmail(int vkey, Action action, StageContext* f) {
  return AddressBackspace(vkey, action, f);
}
int c23e3_46_urlmail(int vkey, Action action, StageContext* f) {
  return AddressBackspace(vkey, action, f);
}

}  // namespace vexa::keyflow
