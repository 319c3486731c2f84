#include "key_code.h"

#include "vexa/utility/key.h"

namespace vexa::fcitx4 {

bool HasForeignModifier(uint32_t states) {
  return (states & (kStateSuper | kStateSuper2 | kStateHyper | kStateMeta)) != 0;
}

int KeyCode(uint32_t symbol, uint32_t states) {
  using namespace vexa::helper;
  int code = key_symbol_to_vkey(static_cast<int>(symbol));
  const struct {
    uint32_t bit;
    int (*set)(int);
  } folds[] = {{kStateShift, set_shift_down},     {kStateCtrl, set_ctrl_down},
               {kStateAlt, set_alt_down},         {kStateScrollLock, set_scroll_locked},
               {kStateCapsLock, set_caps_locked}, {kStateNumLock, set_num_locked}};
  for (const auto& fold : folds) {
    if (states & fold.bit) code = fold.set(code);
  }
  return code;
}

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
