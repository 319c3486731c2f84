/*
 * In-memory versions of the Fcitx 4 C functions the module calls, all working on the one static
 * object that Fcitx() returns and ignoring the instance passed in. Calls that change something
 * store it there (hooks, timeouts, commits, log lines), and queries answer from fields a test may
 * have set. Tests drive the other direction by calling the stored interface and hooks, then
 * RunTimeouts(). Since the object outlives a test, Reset() has to run before the module is
 * created.
 */
#include "fake_fcitx4.h"

#include <fcitx-utils/log.h>
#include <fcitx/addon.h>
#include <fcitx/context.h>
#include <fcitx/hook.h>
#include <fcitx/module.h>
#include <fcitx/ui.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace fake {

tagFcitx& Fcitx() {
  static tagFcitx fcitx;
  return fcitx;
}

void SetCurrentIM(const std::string& unique) {
  fake::tagFcitx& f = Fcitx();
  f.im_unique = unique;
  // These pointers lead into the strings of the same object, so im_unique must change only through
  // here or uniqueName may dangle.
  f.im.uniqueName = f.im_unique.data();
  f.im.strName = f.im_name.data();
  f.im.strIconName = const_cast<char*>("pinyin");
  f.im.iPriority = 1;
  std::strcpy(f.im.langCode, "zh_CN");
}

void Reset() {
  fake::tagFcitx& f = Fcitx();
  // Rebuilding in place restores every default while the object keeps its address. Pending
  // timeouts and per-context data are dropped without calling their callbacks.
  f.~tagFcitx();
  new (&f) tagFcitx();
  // Must follow the rebuild, which leaves the name pointers in im null.
  SetCurrentIM("vexa");
  for (auto& ic : f.ics) ic.inputContext.state = IS_ACTIVE;
  f.current_ic = &f.ics[0].inputContext;
}

int RunTimeouts() {
  fake::tagFcitx& f = Fcitx();
  // Callbacks may arm or remove timeouts, so the ids are copied first. With 1 and 2 pending, if 1
  // removes 2 and arms 3, one runs and 3 waits for the next call. Delays are ignored: order
  // follows the ids.
  std::vector<uint64_t> due;
  for (const auto& [id, t] : f.timeouts) due.push_back(id);
  int ran = 0;
  for (uint64_t id : due) {
    auto it = f.timeouts.find(id);
    if (it == f.timeouts.end()) continue;  // removed by an earlier one
    // Copied because the erase destroys the map entry.
    const tagTimeout t = it->second;
    f.timeouts.erase(it);
    t.callback(t.arg);
    ++ran;
  }
  return ran;
}

void DestroyContext(FcitxInputContext* ic) {
  fake::tagFcitx& f = Fcitx();
  auto it = f.ic_data.find(ic);
  if (it != f.ic_data.end()) {
    if (f.data_free != nullptr) f.data_free(f.data_arg, it->second);
    // Later lookups for this context give null, and a second call frees nothing again. The context
    // itself stays in the ics array.
    f.ic_data.erase(it);
  }
  if (f.current_ic == ic) f.current_ic = nullptr;
}

}  // namespace fake

using fake::Fcitx;

extern "C" {

void FcitxLogFunc(FcitxLogLevel, const char*, const int, const char* fmt, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, fmt);
  // Cuts text beyond 1023 characters.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  Fcitx().log.push_back(line);
}

FcitxIM* FcitxInstanceGetCurrentIM(FcitxInstance*) { return &Fcitx().im; }
UT_array* FcitxInstanceGetAddons(FcitxInstance*) { return nullptr; }
// fcitx-dbus is there; its function 0 answers the connection the test set.
FcitxAddon* FcitxAddonsGetAddonByName(UT_array*, const char* name) {
  static FcitxAddon dbus_addon;
  return std::strcmp(name, "fcitx-dbus") == 0 ? &dbus_addon : nullptr;
}
// Serves only as a non-null function pointer: FcitxModuleInvokeOnAddon answers with
// dbus_connection and never calls it.
static void* DBusGetConnection(void*, FcitxModuleFunctionArg) { return nullptr; }
FcitxModuleFunction FcitxModuleFindFunction(FcitxAddon*, int id) {
  return id == 0 ? DBusGetConnection : nullptr;
}
void* FcitxModuleInvokeOnAddon(FcitxAddon*, FcitxModuleFunction, FcitxModuleFunctionArg*) {
  return Fcitx().dbus_connection;
}
void FcitxInstanceRegisterIMChangedHook(FcitxInstance*, FcitxIMEventHook hook) {
  Fcitx().hook = hook;
}
void FcitxInstanceRegisterInputFocusHook(FcitxInstance*, FcitxIMEventHook hook) {
  Fcitx().focus_hook = hook;
}
void FcitxInstanceRegisterIMv2(FcitxInstance*, void* imclass, const char*, const char*, const char*,
                               FcitxIMIFace iface, int, const char*) {
  Fcitx().imclass = imclass;
  Fcitx().iface = iface;
}

uint64_t FcitxInstanceAddTimeout(FcitxInstance*, long int milli, FcitxTimeoutCallback callback,
                                 void* arg) {
  fake::tagFcitx& f = Fcitx();
  // Ids grow from 1 and are not reused until Reset(), so an old id cannot match a newer timeout.
  const uint64_t id = f.next_timeout++;
  f.timeouts[id] = fake::tagTimeout{milli, callback, arg};
  return id;
}
boolean FcitxInstanceRemoveTimeoutById(FcitxInstance*, uint64_t id) {
  // False for a timeout that has already run, including one removing itself from its own callback.
  return Fcitx().timeouts.erase(id) > 0;
}

FcitxInputState* FcitxInstanceGetInputState(FcitxInstance*) {
  static int state;
  // Only a non-null handle; the key getters below ignore it and read key_sym and key_state.
  return Fcitx().has_input_state ? reinterpret_cast<FcitxInputState*>(&state) : nullptr;
}
uint32_t FcitxInputStateGetKeySym(FcitxInputState*) { return Fcitx().key_sym; }
uint32_t FcitxInputStateGetKeyState(FcitxInputState*) { return Fcitx().key_state; }
FcitxMessages* FcitxInputStateGetClientPreedit(FcitxInputState*) {
  static int messages;
  return reinterpret_cast<FcitxMessages*>(&messages);
}
void FcitxInputStateSetClientCursorPos(FcitxInputState*, int) {}
void FcitxInputStateSetShowCursor(FcitxInputState*, boolean) {}
void FcitxMessagesAddMessageAtLast(FcitxMessages*, FcitxMessageType, const char* fmt, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  Fcitx().log.push_back(std::string("preedit ") + text);
}

void FcitxInstanceForwardKey(FcitxInstance*, FcitxInputContext*, FcitxKeyEventType event,
                             FcitxKeySym sym, unsigned int) {
  Fcitx().log.push_back("forward " + std::to_string(static_cast<int>(event)) + " " +
                        std::to_string(static_cast<int>(sym)));
}
FcitxInputContext* FcitxInstanceGetCurrentIC(FcitxInstance*) { return Fcitx().current_ic; }
void FcitxInstanceCommitString(FcitxInstance*, FcitxInputContext* ic, const char* str) {
  Fcitx().commits.push_back({ic, str});
}
void FcitxInstanceGetWindowRect(FcitxInstance*, FcitxInputContext*, int* x, int* y, int* w,
                                int* h) {
  *x = 100, *y = 200, *w = 2, *h = 20;
}
boolean FcitxInstanceICSupportPreedit(FcitxInstance*, FcitxInputContext*) { return true; }
void FcitxInstanceCleanInputWindowUp(FcitxInstance*) {}
void FcitxInstanceUpdatePreedit(FcitxInstance*, FcitxInputContext*) {}

FcitxProfile* FcitxInstanceGetProfile(FcitxInstance*) { return &Fcitx().profile; }
void FcitxInstanceSetContext(FcitxInstance*, const char* key, const void* value) {
  // Reads the value as a boolean whatever the key.
  Fcitx().contexts[key] = *static_cast<const boolean*>(value) != 0;
}
boolean FcitxInstanceGetContextBoolean(FcitxInstance*, const char* key) {
  // An unknown key reads as false and is added to the map.
  return Fcitx().contexts[key];
}
void FcitxUIRegisterStatus(FcitxInstance*, void*, const char* name, const char*, const char*,
                           void (*)(void*), boolean (*)(void*)) {
  Fcitx().statuses[name] = true;
}
void FcitxUISetStatusVisable(FcitxInstance*, const char* name, boolean visible) {
  // Also creates an entry for a name that was never registered.
  Fcitx().statuses[name] = visible != 0;
}

int FcitxInstanceAllocDataForIC(FcitxInstance*, FcitxICDataAllocCallback alloc,
                                FcitxICDataCopyCallback, FcitxICDataFreeCallback release,
                                void* arg) {
  fake::tagFcitx& f = Fcitx();
  f.data_alloc = alloc;
  f.data_free = release;
  f.data_arg = arg;
  // Both contexts get their data at once, so the callback runs twice before this returns.
  for (auto& ic : f.ics) f.ic_data[&ic.inputContext] = alloc(arg);
  return 0;
}
void* FcitxInstanceGetICData(FcitxInstance*, FcitxInputContext* ic, int) {
  auto& data = Fcitx().ic_data;
  // Uses find so that asking about a destroyed context adds no entry.
  auto it = data.find(ic);
  return it != data.end() ? it->second : nullptr;
}

}  // extern "C"
