/*
 * Creates a keyboard through the kernel's uinput interface and types on it by writing input events
 * to its descriptor. Create must succeed before WriteKey is used, since both share fd_. Each key
 * change is written as two events, the key itself and then a sync. Destroy removes the device and
 * resets fd_.
 */
#include "device.h"

#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "log.h"

namespace vexa::uinput {

namespace {

// The kernel's KEY_MAX (767) itself is not enabled.
constexpr int kLastKeyCode = KEY_MAX - 1;

// Writes one 24-byte event; false with the warning "Failed to write <what>
// event: ..." when the write fails or transfers fewer bytes.
bool WriteEvent(int fd, uint16_t type, uint16_t code, int32_t value, const char* what) {
  input_event event{};
  timeval now{};
  gettimeofday(&now, nullptr);
  event.input_event_sec = now.tv_sec;
  event.input_event_usec = now.tv_usec;
  event.type = type;
  event.code = code;
  event.value = value;
  ssize_t n;
  // A write interrupted by a signal before any transfer is repeated, so a signal does not lose a
  // key event.
  do {
    n = write(fd, &event, sizeof event);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    g_warning("Failed to write %s event: %s", what, g_strerror(errno));
    return false;
  }
  if (static_cast<size_t>(n) != sizeof event) {
    g_warning("Failed to write %s event: short write (%zd of %zu bytes)", what, n, sizeof event);
    return false;
  }
  return true;
}

}  // namespace

void VirtualKeyboard::Create() {
  fd_ = open("/dev/uinput", O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd_ < 0) Fatal("Failed to open /dev/uinput: %s", g_strerror(errno));
  // Event types and key codes have to be enabled before UI_DEV_CREATE, which fixes what the device
  // can send.
  if (ioctl(fd_, UI_SET_EVBIT, EV_KEY) < 0 || ioctl(fd_, UI_SET_EVBIT, EV_SYN) < 0)
    Fatal("Failed to set event bits: %s", g_strerror(errno));
  for (int code = 0; code <= kLastKeyCode; ++code) ioctl(fd_, UI_SET_KEYBIT, code);
  uinput_setup setup{};
  setup.id.bustype = BUS_USB;
  setup.id.vendor = 0x1234;
  setup.id.product = 0x5678;
  setup.id.version = 0;
  // The size includes the terminating zero, so this check ensures that the copy fits and the name
  // stays terminated.
  static_assert(sizeof kDeviceName <= sizeof setup.name);
  std::memcpy(setup.name, kDeviceName, sizeof kDeviceName);
  setup.ff_effects_max = 0;
  if (ioctl(fd_, UI_DEV_SETUP, &setup) < 0)
    Fatal("Failed to setup uinput device: %s", g_strerror(errno));
  if (ioctl(fd_, UI_DEV_CREATE) < 0) Fatal("Failed to create uinput device: %s", g_strerror(errno));
  g_message("Virtual keyboard device created successfully");
}

int VirtualKeyboard::WriteKey(int linux_code, int value) {
  if (!WriteEvent(fd_, EV_KEY, static_cast<uint16_t>(linux_code), value, "key")) return -1;
  // Readers treat events as one report up to SYN_REPORT, so the key change is complete only after
  // this.
  if (!WriteEvent(fd_, EV_SYN, SYN_REPORT, 0, "sync")) return -1;
  return 0;
}

void VirtualKeyboard::Destroy() {
  if (fd_ < 0) return;
  ioctl(fd_, UI_DEV_DESTROY);
  close(fd_);
  // Makes a second call harmless, such as the destructor's after an explicit Destroy.
  fd_ = -1;
}

}  // namespace vexa::uinput
