// Fcitx 5 key events as virtual-key codes, and the front-end's cursor
// rectangle from Fcitx 5's, with the focused window's place and scale on
// Wayland. Pure functions, so that the add-on's rules are tested apart from a
// running Fcitx 5.
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace vexa::fcitx5
