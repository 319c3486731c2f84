// Fcitx 5 key events as virtual-key codes, and the front-end's cursor
// rectangle from Fcitx 5's, with the focused window's place and scale on
// Wayland. Pure functions, so that the add-on's rules are tested apart from a
// running Fcitx 5.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::fcitx5 {

// Fcitx 5 key state bits (fcitx::KeyState).
constexpr uint32_t kStateShift = 1u << 0;
constexpr uint32_t kStateCapsLock = 1u << 1;
constexpr uint32_t kStateCtrl = 1u << 2;
constexpr uint32_t kStateAlt = 1u << 3;
constexpr uint32_t kStateNumLock = 1u << 4;
constexpr uint32_t kStateHyper = 1u << 5;
constexpr uint32_t kStateSuper = 1u << 6;
constexpr uint32_t kStateMod5 = 1u << 7;
constexpr uint32_t kStateSuper2 = 1u << 26;
constexpr uint32_t kStateHyper2 = 1u << 27;
constexpr uint32_t kStateMeta = 1u << 28;

// True when a modifier the virtual-key code cannot carry is held (Super,
// Hyper, Meta): such keys go to the application, never to the panel.
bool HasForeignModifier(uint32_t states);

// The virtual-key code of a key symbol with Shift, Control, Alt, Caps Lock
// and Num Lock folded in. Mod5 (AltGr on many layouts) is not a lock and is
// not folded.
int KeyCode(uint32_t symbol, uint32_t states);

// The text a key press passed on to its application types there, when it is
// a plain character key: no modifier but Shift (Caps Lock and Num Lock are
// locks), and `unicode` (the character of its symbol, 0 for none) is not a
// control character. Empty for any other key (BackSpace, Return, Tab,
// arrows, modifiers, chords, AltGr levels).
std::string PassedOnText(uint32_t unicode, uint32_t states);

// The key symbol that types `text` on its own (no modifier) when `text` is
// one printable ASCII character (a blank too); 0 for any other text.
uint32_t KeyOfText(const std::string& text);

struct tagCursorInput {
  int left = 0, top = 0, right = 0, bottom = 0;  // Fcitx 5's rectangle, right/bottom exclusive
  int window_x = 0, window_y = 0;                // focused window on Wayland
  double scale = 1.0;                            // output scale on Wayland
  bool app_on_wayland = false;                   // the context's display begins "wayland"
  std::string qt_platform, gtk_backend;          // where the IME windows run
};

struct tagCursorRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const tagCursorRect&) const = default;
};

// True when the IME windows run on X11 (QT_QPA_PLATFORM "xcb..." or
// GDK_BACKEND "x11..." in the panel's process).
bool ImeWindowsOnX11(const std::string& qt_platform, const std::string& gtk_backend);

// The cursor rectangle in the IME windows' screen coordinates.
tagCursorRect CursorRectangle(const tagCursorInput& in);

// Where an input context's composition and candidates are shown: in the
// panel's own windows, or in Fcitx 5's input panel (drawn by Fcitx 5 at the
// cursor through the compositor's input-method protocol) while the panel's
// windows stay hidden.
enum class eCandidateRoute { own_windows, framework_panel };

// frontend.ini [module] WaylandCandidateWindow: "own" and "fcitx" force a
// route; anything else ("auto", the default) chooses per input context: an
// application on Wayland keeps the panel's windows only when they run on X11
// (Xwayland) and the compositor told where the application's window is;
// otherwise the candidates could only be placed at a guess.
eCandidateRoute ChooseCandidateRoute(const std::string& setting, bool app_on_wayland,
                                     bool ime_windows_on_x11, bool position_learned);

// What Fcitx 5's input panel shows, from the panel's published result (the
// text forms of result_composition, result_candidate_result — one candidate
// a line —, result_candidate_focus and the two page flags).
struct tagPanelContent {
  std::string composition;
  std::vector<std::string> candidates;
  int focus = -1;  // within candidates; -1 none
  bool has_prev = false, has_next = false;
  // Set by ShapePage: the label of each candidate shown ("1".."9", "a".."i",
  // or empty when candidates are only clicked) and the key symbol that
  // selects it (0: none).
  std::vector<std::string> labels;
  std::vector<int> select_keys;
  bool operator==(const tagPanelContent&) const = default;
};
tagPanelContent ParsePanelContent(const std::string& composition, const std::string& candidates,
                                  const std::string& focus, const std::string& has_prev,
                                  const std::string& has_next);

// Cuts the published candidates (the page and the look-ahead behind it) to
// the page the candidate window shows, with its labels and selection keys,
// from the key flow's config_pagesize (5 when unset or below 1, at most 9
// labels), state_alphabet_select_candidate and
// state_click_only_select_candidate.
void ShapePage(tagPanelContent& content, const std::string& page_size,
               const std::string& alphabet_select, const std::string& click_only_select);

}  // namespace vexa::fcitx5
