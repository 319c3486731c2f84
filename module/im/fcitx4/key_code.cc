/*
 * Binds the shared key-code rules to Fcitx 4's modifier bits and turns the module's answers into
 * Fcitx 4 return values.
 */
#include "key_code.h"

#include "vexa/im/key_code.h"

namespace vexa::fcitx4 {

namespace {

// Filled by position, so the order must match tagKeyStates. The last mask joins four bits into
// 0x1C000040.
constexpr vexa::im::tagKeyStates kStates{kStateShift,
                                         kStateCtrl,
                                         kStateAlt,
                                         kStateScrollLock,
                                         kStateCapsLock,
                                         kStateNumLock,
                                         kStateSuper | kStateSuper2 | kStateHyper | kStateMeta};

}  // namespace

bool HasForeignModifier(uint32_t states) { return vexa::im::HasForeignModifier(kStates, states); }

int KeyCode(uint32_t symbol, uint32_t states) { return vexa::im::KeyCode(kStates, symbol, states); }

// The numbers do not carry over: answer 0 becomes 2, while 2 and -1 both become 0.
int InputReturnValue(int answer) {
  switch (answer) {
    case 1:
      return 1;  // IRV_DO_NOTHING: the key is taken
    case 0:
      return 2;  // IRV_DONOT_PROCESS: forward it to the application
    default:
      return 0;  // IRV_TO_PROCESS: Fcitx 4 goes on
  }
}

}  // namespace vexa::fcitx4
