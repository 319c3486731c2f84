// A hand-driven stand-in for Fcitx 4's core (outside the system), so that the
// module's callbacks run under the sanitizers and its timeouts fire only when
// a test says so. It records what the module asks of Fcitx 4.
#pragma once

#include <dbus/dbus.h>
#include <fcitx/frontend.h>
#include <fcitx/hook.h>
#include <fcitx/ime.h>
#include <fcitx/instance.h>
#include <fcitx/profile.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

struct _FcitxInstance {};

namespace fake {

struct tagTimeout {
  long ms = 0;
  FcitxTimeoutCallback callback = nullptr;
  void* arg = nullptr;
};

struct tagCommit {
  FcitxInputContext* ic = nullptr;
  std::string text;
};

struct tagFcitx {
  FcitxInstance instance;
  FcitxIM im{};
  std::string im_unique = "vexa", im_name = "Vexa Pinyin";
  FcitxInputContext2 ics[2]{};
  FcitxInputContext* current_ic = nullptr;
  std::map<uint64_t, tagTimeout> timeouts;
  uint64_t next_timeout = 1;
  std::vector<tagCommit> commits;
  std::vector<std::string> log;
  std::map<std::string, bool> contexts;
  FcitxProfile profile{};
  bool has_input_state = true;
  uint32_t key_sym = 0, key_state = 0;
  FcitxIMIFace iface{};
  void* imclass = nullptr;
  FcitxIMEventHook hook{};
  FcitxIMEventHook focus_hook{};  // the input focus hook
  // Per-context data of the one registration the module makes.
  FcitxICDataAllocCallback data_alloc = nullptr;
  FcitxICDataFreeCallback data_free = nullptr;
  void* data_arg = nullptr;
  std::map<FcitxInputContext*, void*> ic_data;
  std::map<std::string, bool> statuses;
  // What function 0 of the fcitx-dbus add-on answers (its connection).
  DBusConnection* dbus_connection = nullptr;
};

// The one fake Fcitx 4 of the process, reset to two open contexts (the
// first focused) and "vexa" as the current input method.
tagFcitx& Fcitx();
void Reset();
// Fires every timeout pending now, earliest armed first; each leaves the
// queue before it runs. Returns how many ran.
int RunTimeouts();
// Frees a context as Fcitx 4 does when a client goes (its data first).
void DestroyContext(FcitxInputContext* ic);
// Makes the current input method another one (or "vexa" again).
void SetCurrentIM(const std::string& unique);

}  // namespace fake
