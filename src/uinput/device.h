// The virtual keyboard: one uinput device per process.
//
// Thread safety: none; the service uses it from the main loop's thread only.
#pragma once

namespace vexa::uinput {

inline constexpr char kDeviceName[] = "VEXA Virtual Keyboard";

class VirtualKeyboard {
 public:
  VirtualKeyboard() = default;
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;
  ~VirtualKeyboard() { Destroy(); }

  // Opens "/dev/uinput", enables EV_KEY, EV_SYN and the key codes 0 to 766,
  // sets up the identity and creates the device. Every failure is fatal
  // (see Fatal()).
  void Create();

  // Writes a key event (value 1 press, 0 release) and a SYN_REPORT. 0 when
  // both were written whole; -1 with a warning when a write failed or was
  // short. The device stays open either way.
  int WriteKey(int linux_code, int value);

  // Destroys the device and closes it; nothing when none is open.
  void Destroy();

 private:
  int fd_ = -1;
};

}  // namespace vexa::uinput
