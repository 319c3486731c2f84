// A small client library for the loader tests. It exports both client ABIs
// (panel and engine) and keeps a log of the calls it received, which the
// tests read through test_client_calls(). Built several times: as client "a"
// and "b", without the destroy functions, and with a worker thread that runs
// in its code until the process ends.
#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

namespace {

std::string g_calls;
std::map<std::string, int> g_objects;  // (ini, uid) -> slot
char g_slots[64];

void* object_for(const char* ini, const char* uid) {
  std::string key = std::string(ini) + "\n" + uid;
  auto found = g_objects.find(key);
  if (found == g_objects.end()) {
    int slot = static_cast<int>(g_objects.size()) % 64;
    found = g_objects.emplace(key, slot).first;
  }
  return &g_slots[found->second];
}

#ifdef TEST_CLIENT_WORKER
// Keeps executing this library's code until the process is gone: unloading
// the library while it runs crashes the process.
volatile unsigned long g_spins = 0;
void spin() {
  for (;;) g_spins = g_spins + 1;
}
#endif

void* acquire(const char* ini, const char* uid) {
  g_calls += std::string("acquire ") + ini + " " + uid + ";";
#ifdef TEST_CLIENT_WORKER
  static std::atomic<bool> started{false};
  if (!started.exchange(true)) std::thread(spin).detach();
#endif
  if (std::string(uid) == "refuse") return nullptr;
  return object_for(ini, uid);
}

[[maybe_unused]] void destroy(void* object) {
  g_calls += "destroy " + std::to_string(reinterpret_cast<unsigned long>(object)) + ";";
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) const char* test_client_name() { return TEST_CLIENT_NAME; }
__attribute__((visibility("default"))) const char* test_client_calls() { return g_calls.c_str(); }
__attribute__((visibility("default"))) void test_client_reset() { g_calls.clear(); }

__attribute__((visibility("default"))) void* acquire_panel_client(const char* ini,
                                                                  const char* uid) {
  return acquire(ini, uid);
}
__attribute__((visibility("default"))) void* acquire_engine_client(const char* ini,
                                                                   const char* uid) {
  return acquire(ini, uid);
}
#ifndef TEST_CLIENT_NO_DESTROY
__attribute__((visibility("default"))) void destroy_panel_client(void* object) { destroy(object); }
__attribute__((visibility("default"))) void destroy_engine_client(void* object) { destroy(object); }
#endif
}
