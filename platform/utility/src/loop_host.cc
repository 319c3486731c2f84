/*
 * Keeps one loop_host value for the whole process behind a mutex; setters and readers exchange
 * copies, and null restores the default.
 */
#include "vexa/utility/loop_host.h"

#include <mutex>

namespace vexa::helper {
namespace {

std::mutex g_mutex;
loop_host g_host;  // guarded by g_mutex

}  // namespace

void set_loop_host(const loop_host* host) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_host = host != nullptr ? *host : loop_host{};
}

loop_host current_loop_host() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_host;
}

}  // namespace vexa::helper
