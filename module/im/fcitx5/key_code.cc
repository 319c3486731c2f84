/*
 * Translates between Fcitx 5's terms and the panel's: key states and symbols become virtual-key
 * codes, cursor rectangles move into the IME windows' coordinates, and the panel's published
 * strings become a page to draw. Each result depends on the arguments alone. For a page,
 * ParsePanelContent builds the content with labels and selection keys still empty, and ShapePage
 * then cuts it and fills them in place.
 */
#include "key_code.h"

#include <algorithm>
#include <cstdlib>

#include "vexa/im/key_code.h"
#include "vexa/utility/strings.h"

namespace vexa::fcitx5 {

namespace {

// Mod5 (AltGr on many layouts) is not a lock and is not folded.
constexpr vexa::im::tagKeyStates kStates{
    kStateShift,
    kStateCtrl,
    kStateAlt,
    0,
    kStateCapsLock,
    kStateNumLock,
    kStateSuper | kStateSuper2 | kStateHyper | kStateHyper2 | kStateMeta};

}  // namespace

bool HasForeignModifier(uint32_t states) { return vexa::im::HasForeignModifier(kStates, states); }

int KeyCode(uint32_t symbol, uint32_t states) { return vexa::im::KeyCode(kStates, symbol, states); }

std::string PassedOnText(uint32_t unicode, uint32_t states) {
  constexpr uint32_t kPlain = kStateShift | kStateCapsLock | kStateNumLock;
  const bool control = unicode < 0x20 || (unicode >= 0x7f && unicode < 0xa0);
  // Surrogates and values above 0x10ffff are not characters, so they have no valid UTF-8 form; 0
  // for "no character" already falls under control.
  if ((states & ~kPlain) != 0 || control || unicode > 0x10ffff ||
      (unicode >= 0xd800 && unicode < 0xe000)) {
    return {};
  }
  std::string text;
  vexa::helper::utf8_append(text, unicode);
  return text;
}

uint32_t KeyOfText(const std::string& text) {
  // The size counts bytes, so a multi-byte UTF-8 character gives 0. A lone byte above 0x7f fails
  // one of the two bounds whether char is signed or not.
  if (text.size() != 1 || text[0] < 0x20 || text[0] > 0x7e) return 0;
  return static_cast<uint32_t>(text[0]);  // an ASCII key symbol is its character
}

bool ImeWindowsOnX11(const std::string& qt_platform, const std::string& gtk_backend) {
  return qt_platform.rfind("xcb", 0) == 0 || gtk_backend.rfind("x11", 0) == 0;
}

tagCursorRect CursorRectangle(const tagCursorInput& in) {
  // Fcitx 5's rectangle excludes its right and bottom edges.
  const int cw = in.right - in.left, ch = in.bottom - in.top;
  const double s = in.scale;
  const bool ime_x11 = ImeWindowsOnX11(in.qt_platform, in.gtk_backend);
  // Offset and size are both scaled: left 10 in a window at x 100 with scale 2 gives x 220. The
  // casts drop the fraction.
  if (in.app_on_wayland && ime_x11) {
    return {static_cast<int>(in.left * s + in.window_x * s),
            static_cast<int>(in.top * s + in.window_y * s), static_cast<int>(cw * s),
            static_cast<int>(ch * s)};
  }
  if (!in.app_on_wayland && ime_x11) return {in.left, in.top, cw, ch};
  if (in.app_on_wayland) return {in.window_x + in.left, in.window_y + in.top, cw, ch};
  // An application on X11 with IME windows elsewhere: the scale is divided out, so left 300 at
  // scale 1.5 gives 200.
  return {static_cast<int>(in.left / s), static_cast<int>(in.top / s), static_cast<int>(cw / s),
          static_cast<int>(ch / s)};
}

eCandidateRoute ChooseCandidateRoute(const std::string& setting, bool app_on_wayland,
                                     bool ime_windows_on_x11, bool position_learned) {
  if (setting == "own") return eCandidateRoute::own_windows;
  if (setting == "fcitx") return eCandidateRoute::framework_panel;
  if (!app_on_wayland || (ime_windows_on_x11 && position_learned)) {
    return eCandidateRoute::own_windows;
  }
  return eCandidateRoute::framework_panel;
}

tagPanelContent ParsePanelContent(const std::string& composition, const std::string& candidates,
                                  const std::string& focus, const std::string& has_prev,
                                  const std::string& has_next) {
  tagPanelContent c;
  c.composition = composition;
  size_t start = 0;
  while (start < candidates.size()) {
    size_t end = candidates.find('\n', start);
    // The last line needs no newline, and a trailing one adds no candidate; an empty line between
    // two others is kept, so that later indices, the focus among them, still match.
    if (end == std::string::npos) end = candidates.size();
    c.candidates.push_back(candidates.substr(start, end - start));
    start = end + 1;
  }
  char* rest = nullptr;
  const long index = focus.empty() ? -1 : std::strtol(focus.c_str(), &rest, 10);
  // An empty focus leaves rest null, and trailing characters as in "2x" leave it short of the end;
  // both keep the focus at -1.
  if (rest != nullptr && *rest == '\0' && index >= 0 &&
      index < static_cast<long>(c.candidates.size())) {
    c.focus = static_cast<int>(index);
  }
  c.has_prev = has_prev == "true";
  c.has_next = has_next == "true";
  return c;
}

void ShapePage(tagPanelContent& content, const std::string& page_size,
               const std::string& alphabet_select, const std::string& click_only_select) {
  constexpr long kMaxLabels = 9;
  char* rest = nullptr;
  long size = page_size.empty() ? 0 : std::strtol(page_size.c_str(), &rest, 10);
  // "7x", "0" and an empty setting all give 5, while "12" passes here and is cut to 9 below.
  if (rest == nullptr || *rest != '\0' || size < 1) size = 5;
  size = std::min(size, kMaxLabels);
  if (content.candidates.size() > static_cast<size_t>(size)) {
    content.candidates.resize(static_cast<size_t>(size));
  }
  // Checked after the cut: focus 6 on a page of 5 would point past the last candidate.
  if (content.focus >= static_cast<int>(content.candidates.size())) content.focus = -1;
  const bool labelled = click_only_select != "true";
  const char first = alphabet_select == "true" ? 'a' : '1';
  content.labels.clear();
  content.select_keys.clear();
  for (size_t i = 0; i < content.candidates.size(); ++i) {
    // The third candidate gets '3' or 'c'; the limit of 9 keeps every digit key a single
    // character.
    const char key = static_cast<char>(first + static_cast<int>(i));
    content.labels.push_back(labelled ? std::string(1, key) + ". " : std::string());
    content.select_keys.push_back(labelled ? key : 0);
  }
}

}  // namespace vexa::fcitx5
