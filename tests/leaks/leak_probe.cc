// Loses one allocation that a library makes on our behalf (the case named by
// the first argument) and exits. Run under LeakSanitizer with the project's
// suppressions, every case must still be reported: the suppressions name only
// what libraries keep for themselves by design, never any stack that merely
// passes through GLib, D-Bus or Qt.
#include <QtCore/qbytearray.h>
#include <dbus/dbus.h>
#include <glib.h>

#include <cstdio>
#include <cstring>

namespace {

// Each maker returns the only pointer to what it allocated; the caller drops it.
__attribute__((noinline)) void* GMalloc() { return g_malloc(64); }
__attribute__((noinline)) void* GStrdup() { return g_strdup("a string of our own"); }
__attribute__((noinline)) void* DbusMessage() {
  return dbus_message_new_signal("/com/vexa/Probe", "com.vexa.Probe", "Lost");
}
__attribute__((noinline)) void* QtString() { return qstrdup("a string of our own"); }

struct tagCase {
  const char* name;
  void* (*make)();
};
constexpr tagCase kCases[] = {{"g_malloc", &GMalloc},
                              {"g_strdup", &GStrdup},
                              {"dbus_message", &DbusMessage},
                              {"qstrdup", &QtString}};

// Overwrites the stack the makers used, so no stale copy keeps a pointer.
__attribute__((noinline)) void ClearStack() {
  volatile char scratch[4096];
  memset(const_cast<char*>(scratch), 0, sizeof scratch);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  for (const tagCase& c : kCases) {
    if (strcmp(argv[1], c.name) != 0) continue;
    for (int i = 0; i < 8; ++i) {
      void* volatile lost = c.make();
      lost = nullptr;
      (void)lost;
    }
    ClearStack();
    std::puts("lost");
    return 0;
  }
  std::fprintf(stderr, "no such case: %s\n", argv[1]);
  return 2;
}
