#include "keymap.h"

#include <array>
#include <cstdint>
#include <utility>

namespace vexa::uinput {

namespace {

// Runs of consecutive virtual-key codes: first virtual-key code, then the
// Linux codes of the run in order.
struct Run {
  int first_vk;
  std::initializer_list<uint16_t> codes;
};

const Run kRuns[] = {
    {8, {14, 15}},                                       // Backspace, Tab
    {13, {28}},                                          // Enter
    {16, {42, 29, 56, 119, 58}},                         // Shift, Control, Alt, Pause, Caps Lock
    {27, {1}},                                           // Escape
    {32, {57, 104, 109, 107, 102, 105, 103, 106, 108}},  // Space, paging, arrows
    {45, {110, 111}},                                    // Insert, Delete
    {48, {11, 2, 3, 4, 5, 6, 7, 8, 9, 10}},              // digits 0 to 9
    {65, {30, 48, 46, 32, 18, 33, 34, 35, 23, 36, 37, 38, 50,
          49, 24, 25, 16, 19, 31, 20, 22, 47, 17, 45, 21, 44}},           // A to Z
    {96, {82, 79, 80, 81, 75, 76, 77, 71, 72, 73, 55, 78}},               // keypad 0 to 9, *, +
    {109, {74, 83, 98}},                                                  // keypad -, ., /
    {112, {59, 60, 61, 62, 63, 64, 65, 66, 67, 68, 87, 88}},              // F1 to F12
    {124, {183, 184, 185, 186, 187, 188, 189, 190, 191, 192, 193, 194}},  // F13 to F24
    {144, {69, 70}},                                                      // Num Lock, Scroll Lock
    {160, {42, 54, 29, 97, 56, 100}},     // left/right Shift, Control, Alt
    {186, {39, 13, 51, 12, 52, 53, 41}},  // ; = , - . / `
    {219, {26, 43, 27, 40}},              // [ \ ] '
};

std::array<uint16_t, 256> BuildTable() {
  std::array<uint16_t, 256> table{};
  for (const Run& run : kRuns) {
    int vk = run.first_vk;
    for (uint16_t code : run.codes) table[vk++] = code;
  }
  return table;
}

}  // namespace

int LinuxKeyCode(int vk_code) {
  static const std::array<uint16_t, 256> table = BuildTable();
  if (vk_code < 0 || vk_code >= static_cast<int>(table.size())) return 0;
  return table[vk_code];
}

}  // namespace vexa::uinput
