// The four entry points of libvexa-hotkey: they hold the one hotkey manager
// of the process and the service thread.
#include <cstdio>
#include <mutex>
#include <string>

#include "hotkey_manager.h"
#include "hotkey_service.h"
#include "registry.h"
#include "vexa/trace/trace.h"

namespace vexa::helper {
namespace {

std::mutex g_mutex;
IHotkeyManager* g_manager = nullptr;  // guarded by g_mutex; kept for the life of the process
bool g_cleaned_up = false;            // guarded by g_mutex
std::atomic<bool> g_service_started{false};
HotkeyService g_service;  // started under g_mutex, stopped once by hotkey_cleanup

IHotkeyManager* manager() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_manager;
}

}  // namespace

bool hotkey_init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_manager != nullptr) return true;  // a repeated call keeps the first manager
  IHotkeyManager* created = createHotkeyManager();
  VEXA_TRACE_SHORT("hotkey init, hotkey manager addr : %p ", static_cast<void*>(created));
  if (created == nullptr) return false;
  if (!created->init()) {
    delete created;
    return false;
  }
  g_manager = created;
  if (g_service_started.exchange(true)) return true;
  if (!g_service.start()) {
    std::perror("pthread_create");
    g_service_started = false;
    return false;
  }
  return true;
}

bool hotkey_bind(const char* id, const char* shortcut, hotkey_callback_t callback) {
  IHotkeyManager* m = manager();
  if (m == nullptr || id == nullptr || shortcut == nullptr) return false;
  return m->bind(id, shortcut, callback);
}

bool hotkey_unbind(const char* id) {
  VEXA_TRACE_SHORT("hotkey unbind ");
  IHotkeyManager* m = manager();
  std::string shortcut;
  if (m == nullptr || id == nullptr || !HotkeyRegistry::instance().shortcut_of(id, shortcut)) {
    return false;
  }
  return m->unbind(id, shortcut.c_str());
}

bool hotkey_cleanup() {
  VEXA_TRACE_SHORT("hotkey cleanup ");
  IHotkeyManager* m = nullptr;
  bool stop_service = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_manager == nullptr) return false;
    m = g_manager;
    stop_service = !g_cleaned_up;
    g_cleaned_up = true;
  }
  // The service first, outside the lock (its BindByUID may be waiting for
  // it): none of its calls reaches the manager afterwards.
  if (stop_service) g_service.stop();
  return m->cleanup();
}

}  // namespace vexa::helper
