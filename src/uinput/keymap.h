// Virtual-key codes (the Windows numbering, 0 to 255) to Linux input-event
// codes (linux/input-event-codes.h).
#pragma once

namespace vexa::uinput {

// The Linux key code of `vk_code`, or 0 when the code is outside 0..255 or
// has no key (91 and 92, the Windows keys, 108, the keypad separator, ...).
int LinuxKeyCode(int vk_code);

}  // namespace vexa::uinput
