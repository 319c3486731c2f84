#include "vexa/remote/caller_check.h"

#include <unistd.h>

#include "vexa/trace/trace.h"

namespace vexa::remote {
namespace {

// Bounds the cache against a stream of short-lived callers.
constexpr size_t kMaxCachedSenders = 4096;

}  // namespace

bool CallerCheck::allowed(const char* sender, const lookup_t& lookup) {
  if (sender == nullptr || *sender == '\0') {
    VEXA_ERROR("refused a call without sender ");
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = verdicts_.find(sender);
    if (found != verdicts_.end()) return found->second;
  }
  uid_t uid = 0;
  if (!lookup(sender, uid)) {
    VEXA_ERROR("refused a call from [%s]: its user is unknown ", sender);
    return false;  // not cached: the bus may answer next time
  }
  bool ok = uid == geteuid();
  if (!ok) VEXA_ERROR("refused a call from [%s]: not a caller of this user ", sender);
  std::lock_guard<std::mutex> lock(mutex_);
  if (verdicts_.size() >= kMaxCachedSenders) verdicts_.clear();
  verdicts_[sender] = ok;
  return ok;
}

}  // namespace vexa::remote
