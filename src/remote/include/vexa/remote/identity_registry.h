// The "one object per identity" registry of the services. The object of an
// identity comes from the client loader with type "inner"; a new one is set
// up once (the caller's set-up makes its context, installs the relay, creates
// the windows) and kept with that context. An identity the loader cannot
// serve gets the fallback object, which is not kept, so the next call asks the
// loader again.
//
// Bound: with set_bound(n) at most n objects are kept; a new one beyond that
// releases the least recently used (detached, handed back to the loader, its
// context freed), so a later call of that identity sets it up anew. The
// caller must then make sure no other thread still uses a released object:
// a service that runs every call on one thread uses acquire(); one that
// serves calls on many threads takes each object with hold() and gives it
// back with drop(), and a held object is neither released by the bound nor
// by release() before its last hold ends (release() then takes effect at
// that drop(), unless the object was asked for again meanwhile).
//
// Thread safety: every member may be called from any thread. One recursive
// lock serialises lookups, the loader call and the set-up included (a set-up
// may look up again), and the walks over the kept objects.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/trace/trace.h"

namespace vexa::remote {

template <typename Interface, typename Context>
class IdentityRegistry {
 public:
  // The loader entry points of the object's side, and the fallback object.
  struct tagLoader {
    Interface* (*acquire)(const char** type, const char* ini, const char* uid);
    void (*destroy)(const char* type, Interface* object);
    Interface* (*fallback)();
  };

  // `trace_lock`: debug traces around taking the lock in acquire().
  explicit IdentityRegistry(tagLoader loader, bool trace_lock = false)
      : loader_(loader), trace_lock_(trace_lock) {}
  IdentityRegistry(const IdentityRegistry&) = delete;
  IdentityRegistry& operator=(const IdentityRegistry&) = delete;

  // The INI handed to the loader. Set before the first lookup.
  void set_ini(const std::string& ini) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    ini_ = ini;
  }
  std::string ini() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return ini_;
  }

  // At most `bound` kept objects (0: no bound); `detach(Interface*,
  // Context*)` runs for each object released, before it is handed back.
  void set_bound(size_t bound, std::function<void(Interface*, Context*)> detach) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    bound_ = bound;
    detach_ = std::move(detach);
  }

  // The object of `uid` (the identity as the client sent it), never null.
  // `set_up(Interface*)` runs once for a new object, under the lock, and
  // returns its context (std::unique_ptr<Context>, may be null).
  template <typename SetUp>
  Interface* acquire(const char* uid, SetUp&& set_up) {
    if (trace_lock_) VEXA_TRACE("will lock mutex ");
    std::lock_guard<std::recursive_mutex> lock(lock_);
    if (trace_lock_) VEXA_TRACE("lock mutex successed ");
    return find_or_set_up(uid, set_up, /*hold=*/false);
  }

  // As acquire(), and the object (unless it is the fallback) stays kept until
  // the matching drop(): neither the bound nor release() hands it back
  // meanwhile. `touch(Interface*, Context*)` then runs for the kept object,
  // under the lock (so a release_if() sees what it notes). Every hold() is
  // matched by one drop() of the object returned.
  template <typename SetUp, typename Touch>
  Interface* hold(const char* uid, SetUp&& set_up, Touch&& touch) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    Interface* object = find_or_set_up(uid, set_up, /*hold=*/true);
    auto found = objects_.find(object);
    if (found != objects_.end()) touch(object, found->second.context.get());
    return object;
  }

  // Ends one hold() of `object`; a release asked for while it was held takes
  // effect with its last hold. Nothing for an object not kept.
  void drop(Interface* object) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = objects_.find(object);
    if (found == objects_.end() || found->second.holds == 0) return;
    if (--found->second.holds == 0 && found->second.doomed) release(object);
  }

  // Releases a kept object: detached, handed back to the loader, its context
  // freed. Nothing for an object not kept; a held object goes with its last
  // drop().
  void release(Interface* object) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = objects_.find(object);
    if (found == objects_.end()) return;
    if (found->second.holds > 0) {
      found->second.doomed = true;
      return;
    }
    std::unique_ptr<Context> context = std::move(found->second.context);
    recent_.erase(found->second.place);
    objects_.erase(found);
    if (detach_) detach_(object, context.get());
    loader_.destroy(kInner, object);
  }

  // The context kept with `object`; null for an object not kept (the
  // fallback) or one whose context was freed. Valid until the object is
  // destroyed or its context freed.
  Context* context(Interface* object) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    auto found = objects_.find(object);
    return found != objects_.end() ? found->second.context.get() : nullptr;
  }

  // Releases (as release() does) every kept object for which
  // `pred(Interface*, Context*)` is true; the walk and the releases run under
  // one hold of the lock.
  template <typename Pred>
  void release_if(Pred&& pred) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    std::vector<Interface*> chosen;
    for (auto& [object, kept] : objects_) {
      if (pred(object, kept.context.get())) chosen.push_back(object);
    }
    for (Interface* object : chosen) release(object);
  }

  // Calls `each(Interface*, Context*)` for every kept object, under the lock.
  template <typename Each>
  void for_each(Each&& each) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (auto& [object, kept] : objects_) each(object, kept.context.get());
  }

  // Shutdown: calls `detach(Interface*, Context*)` for every kept object,
  // hands each back to the loader, and only then frees the contexts (a
  // relay may read its context until its object is gone). `trace_lock`:
  // debug traces around taking the lock.
  template <typename Detach>
  void destroy_all(Detach&& detach, bool trace_lock = false) {
    std::map<Interface*, tagKept> taken;
    {
      if (trace_lock) VEXA_TRACE("will lock mutex ");
      std::lock_guard<std::recursive_mutex> lock(lock_);
      if (trace_lock) VEXA_TRACE("lock mutex successed ");
      taken.swap(objects_);
      recent_.clear();
      for (auto& [object, kept] : taken) detach(object, kept.context.get());
      for (auto& [object, kept] : taken) loader_.destroy(kInner, object);
    }
    taken.clear();
  }

  // Calls `detach(Interface*, Context*)` for every kept object and forgets
  // them all without destroying them.
  template <typename Detach>
  void forget_all(Detach&& detach) {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (auto& [object, kept] : objects_) detach(object, kept.context.get());
    objects_.clear();
    recent_.clear();
  }

  // Frees every context; the objects stay kept.
  void free_contexts() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    for (auto& entry : objects_) entry.second.context.reset();
  }

  size_t size() {
    std::lock_guard<std::recursive_mutex> lock(lock_);
    return objects_.size();
  }

 private:
  static constexpr const char kInner[] = "inner";

  struct tagKept {
    std::unique_ptr<Context> context;
    typename std::list<Interface*>::iterator place;  // in recent_
    size_t holds = 0;                                // hold() calls not yet dropped
    bool doomed = false;  // released while held: goes with the last drop()
  };

  // Under the lock: the kept object of `uid`, set up when new, the fallback
  // when the loader gives none. Beyond the bound the least recently used
  // object that nobody holds goes first; held ones may exceed the bound
  // until they are dropped.
  template <typename SetUp>
  Interface* find_or_set_up(const char* uid, SetUp& set_up, bool hold) {
    const char* type = kInner;
    Interface* object = loader_.acquire(&type, ini_.c_str(), uid != nullptr ? uid : "");
    if (object == nullptr) return loader_.fallback();
    auto found = objects_.find(object);
    if (found != objects_.end()) {
      recent_.splice(recent_.end(), recent_, found->second.place);
      found->second.doomed = false;  // asked for again: kept
      if (hold) ++found->second.holds;
      return object;
    }
    while (bound_ > 0 && objects_.size() >= bound_) {
      auto idle = recent_.begin();
      while (idle != recent_.end() && objects_[*idle].holds > 0) ++idle;
      if (idle == recent_.end()) break;
      release(*idle);
    }
    recent_.push_back(object);
    tagKept& kept = objects_[object];
    kept.place = std::prev(recent_.end());
    if (hold) kept.holds = 1;
    kept.context = set_up(object);
    return object;
  }

  tagLoader loader_;
  bool trace_lock_;
  std::string ini_;  // guarded by lock_
  std::recursive_mutex lock_;
  std::map<Interface*, tagKept> objects_;             // guarded by lock_
  std::list<Interface*> recent_;                      // least recently used first; guarded by lock_
  size_t bound_ = 0;                                  // guarded by lock_
  std::function<void(Interface*, Context*)> detach_;  // guarded by lock_
};

}  // namespace vexa::remote
