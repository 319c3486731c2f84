// The remote kit's pieces the panel and engine sides share.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/remote/client_core.h"
#include "vexa/remote/identity_registry.h"
#include "vexa/remote/instance_map.h"
#include "vexa/remote/shutdown_signals.h"

namespace {

using vexa::remote::ShutdownSignals;

// What the handler of the signal thread was called with.
struct Calls {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> signals;
  void Add(int signal) {
    std::lock_guard<std::mutex> lock(mutex);
    signals.push_back(signal);
    changed.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return signals.size() >= n; });
  }
};

bool Blocked(int signal) {
  sigset_t now;
  pthread_sigmask(SIG_SETMASK, nullptr, &now);
  return sigismember(&now, signal) == 1;
}

int FailingPoll(pollfd*, nfds_t, int) {
  errno = EBADF;
  return -1;
}

TEST(ShutdownSignalsTest, TakesSigtermOnItsThreadAndGivesTheMaskBack) {
  ASSERT_FALSE(Blocked(SIGTERM));
  ShutdownSignals::block();
  EXPECT_TRUE(Blocked(SIGINT));
  EXPECT_TRUE(Blocked(SIGTERM));
  Calls calls;
  ShutdownSignals signals;
  ASSERT_TRUE(signals.start([&](int signal) { calls.Add(signal); }));
  ASSERT_EQ(0, kill(getpid(), SIGTERM));
  ASSERT_TRUE(calls.WaitFor(1));
  signals.stop();
  EXPECT_EQ(std::vector<int>{SIGTERM}, calls.signals);
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

// A SIGTERM that comes after the signal thread stopped, while the service
// ends (one sent right behind the first): with the mask given back it ends
// the process by default action; kept, the service ends as it meant to.
TEST(ShutdownSignalsTest, ALateSigtermEndsTheProcessOnlyWhenTheMaskIsGivenBack) {
  for (bool give_back : {false, true}) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ShutdownSignals::block();
      Calls calls;
      ShutdownSignals signals;
      if (!signals.start([&](int signal) { calls.Add(signal); })) _exit(2);
      kill(getpid(), SIGTERM);
      if (!calls.WaitFor(1)) _exit(3);
      signals.stop(give_back);
      kill(getpid(), SIGTERM);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (give_back) {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
  }
}

// A wait that fails does not leave the service deaf with both signals
// blocked: the handler starts the orderly shutdown (signal 0) and stop()
// gives the mask back.
TEST(ShutdownSignalsTest, AFailedWaitShutsDownInOrderAndGivesTheMaskBack) {
  ShutdownSignals::block();
  Calls calls;
  ShutdownSignals signals(&FailingPoll);
  ASSERT_TRUE(signals.start([&](int signal) { calls.Add(signal); }));
  ASSERT_TRUE(calls.WaitFor(1));
  signals.stop();
  EXPECT_EQ(std::vector<int>{0}, calls.signals);
  EXPECT_FALSE(Blocked(SIGINT));
  EXPECT_FALSE(Blocked(SIGTERM));
}

// A SIGTERM sent while the service stops (after the signal thread's last
// read) is taken by stop(): given the mask back with it pending, the process
// ended by its default action instead of finishing its shutdown.
TEST(ShutdownSignalsTest, ASignalPendingAtStopIsTakenWithoutTheHandler) {
  ShutdownSignals::block();
  Calls calls;
  ShutdownSignals signals(&FailingPoll);  // its thread reads no signal
  ASSERT_TRUE(signals.start([&](int signal) { calls.Add(signal); }));
  ASSERT_TRUE(calls.WaitFor(1));
  ASSERT_EQ(0, kill(getpid(), SIGTERM));
  signals.stop();
  sigset_t pending;
  sigpending(&pending);
  EXPECT_EQ(0, sigismember(&pending, SIGTERM));
  EXPECT_EQ(std::vector<int>{0}, calls.signals);
  EXPECT_FALSE(Blocked(SIGTERM));
}

struct Object {
  explicit Object(std::string uid) : uid(std::move(uid)) {}
  virtual ~Object() = default;
  std::string uid;
};

TEST(InstanceMapTest, OnePerKeyAndAFailedMakeIsNotKept) {
  std::map<std::string, Object*> map;
  int made = 0;
  auto make = [&](const char* uid) {
    return [&made, uid]() -> Object* {
      ++made;
      return std::string(uid) == "broken" ? nullptr : new Object(uid);
    };
  };
  Object* a = vexa::remote::acquire_instance(map, std::string("a"), make("a"));
  EXPECT_EQ(a, vexa::remote::acquire_instance(map, std::string("a"), make("a")));
  EXPECT_EQ(nullptr, vexa::remote::acquire_instance(map, std::string("b"), make("broken")));
  EXPECT_EQ(nullptr, vexa::remote::acquire_instance(map, std::string("b"), make("broken")));
  EXPECT_EQ(3, made);  // "a" once, the failing key on every call
  EXPECT_EQ(1u, map.size());
  EXPECT_EQ(a, vexa::remote::find_instance(map, std::string("a")));
  EXPECT_TRUE(vexa::remote::erase_instance(map, a));
  EXPECT_FALSE(vexa::remote::erase_instance(map, a));
  EXPECT_TRUE(map.empty());
  delete a;
}

// A client class of the instance-map test: (ini, uid) as it was made.
struct Client : Object {
  static constexpr const char kTransport[] = "test";
  static inline int alive = 0;
  Client(const std::string& ini, const std::string& uid) : Object(uid), ini(ini) { ++alive; }
  ~Client() override { --alive; }
  std::string ini;
};
constexpr char kClientWord[] = "client";
using Clients = vexa::remote::InstanceMap<Object, Client, kClientWord>;

TEST(InstanceMapTest, OneClientPerIniAndIdentityAndOnlyItsOwnDestroyed) {
  Object* a = Clients::acquire("a.ini", "u");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(static_cast<Client*>(a)->ini, "a.ini");
  EXPECT_EQ(a, Clients::acquire("a.ini", "u"));
  Object* b = Clients::acquire("b.ini", "u");
  EXPECT_NE(b, a);
  for (auto [ini, uid] : {std::pair<const char*, const char*>{nullptr, "u"},
                          {"a.ini", nullptr},
                          {"", "u"},
                          {"a.ini", ""}}) {
    EXPECT_EQ(Clients::acquire(ini, uid), nullptr) << (ini ? ini : "null") << (uid ? uid : "null");
  }
  EXPECT_EQ(Clients::acquire("c.ini", "u", [](const Clients::Key&) -> Object* { return nullptr; }),
            nullptr);
  EXPECT_EQ(Client::alive, 2);
  Client stranger("a.ini", "u");
  Clients::destroy(&stranger);  // not one of the map's: left alone
  Clients::destroy(nullptr);
  Clients::destroy(b);
  Clients::destroy(b);          // given back already: left alone
  EXPECT_EQ(Client::alive, 2);  // a and the stranger
  EXPECT_EQ(a, Clients::acquire("a.ini", "u"));
  Clients::destroy(a);
}

// The loader of the registry test: one object per identity, none for
// "refused"; every call and release is recorded.
std::map<std::string, std::unique_ptr<Object>> g_objects;
std::vector<std::string> g_log;
Object g_fallback("fallback");

Object* AcquireObject(const char** type, const char* ini, const char* uid) {
  g_log.push_back(std::string("acquire ") + *type + " " + ini + " " + uid);
  if (std::string(uid) == "refused") return nullptr;
  auto& slot = g_objects[uid];
  if (!slot) slot = std::make_unique<Object>(uid);
  return slot.get();
}
void DestroyObject(const char* type, Object* object) {
  g_log.push_back(std::string("destroy ") + type + " " + object->uid);
}
Object* Fallback() { return &g_fallback; }

struct Context {
  explicit Context(std::string uid) : uid(std::move(uid)) {}
  ~Context() { g_log.push_back("free " + uid); }
  std::string uid;
};

TEST(IdentityRegistryTest, SetsUpOnceKeepsNoFallbackAndFreesContextsLast) {
  g_objects.clear();
  g_log.clear();
  vexa::remote::IdentityRegistry<Object, Context> registry(
      {&AcquireObject, &DestroyObject, &Fallback});
  registry.set_ini("/etc/ui.ini");
  int set_ups = 0;
  auto set_up = [&](Object* object) {
    ++set_ups;
    return std::make_unique<Context>(object->uid);
  };
  Object* alice = registry.acquire("alice", set_up);
  EXPECT_EQ(alice, registry.acquire("alice", set_up));
  EXPECT_EQ(&g_fallback, registry.acquire("refused", set_up));
  EXPECT_EQ("", registry.acquire(nullptr, set_up)->uid);  // asked for "", which the loader serves
  Object* bob = registry.acquire("bob", set_up);
  EXPECT_EQ(3, set_ups);  // alice, "" and bob; the fallback is never set up
  EXPECT_EQ(3u, registry.size());
  EXPECT_EQ("alice", registry.context(alice)->uid);
  EXPECT_EQ(nullptr, registry.context(&g_fallback));
  EXPECT_EQ("acquire inner /etc/ui.ini refused", g_log[2]);

  g_log.clear();
  std::vector<std::string> detached;
  registry.destroy_all([&](Object* object, Context* context) {
    detached.push_back(object->uid + "=" + context->uid);
  });
  EXPECT_EQ(3u, detached.size());
  // Every object goes back to the loader before any context is freed.
  ASSERT_EQ(6u, g_log.size());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(0u, g_log[i].rfind("destroy inner ", 0)) << g_log[i];
  for (size_t i = 3; i < 6; ++i) EXPECT_EQ(0u, g_log[i].rfind("free ", 0)) << g_log[i];
  EXPECT_EQ(0u, registry.size());
  (void)bob;
}

// Beyond the bound the least recently used object goes (detached, handed
// back, its context freed); asked for again, it is set up anew.
TEST(IdentityRegistryTest, BoundReleasesTheLeastRecentlyUsed) {
  g_objects.clear();
  g_log.clear();
  vexa::remote::IdentityRegistry<Object, Context> registry(
      {&AcquireObject, &DestroyObject, &Fallback});
  registry.set_bound(2, [](Object* object, Context* context) {
    g_log.push_back("detach " + object->uid + "=" + context->uid);
  });
  auto set_up = [](Object* object) {
    g_log.push_back("set up " + object->uid);
    return std::make_unique<Context>(object->uid);
  };
  auto steps = [] {
    std::vector<std::string> kept;
    for (const auto& line : g_log) {
      if (line.rfind("acquire", 0) != 0) kept.push_back(line);
    }
    g_log.clear();
    return kept;
  };
  using lines = std::vector<std::string>;
  registry.acquire("a", set_up);
  registry.acquire("b", set_up);
  registry.acquire("a", set_up);  // a is now the most recent
  EXPECT_EQ(steps(), (lines{"set up a", "set up b"}));
  Object* c = registry.acquire("c", set_up);
  EXPECT_EQ(steps(), (lines{"detach b=b", "destroy inner b", "free b", "set up c"}));
  registry.acquire("b", set_up);
  EXPECT_EQ(steps(), (lines{"detach a=a", "destroy inner a", "free a", "set up b"}));
  registry.release(c);
  registry.release(c);  // not kept any more: nothing
  registry.release(&g_fallback);
  EXPECT_EQ(steps(), (lines{"detach c=c", "destroy inner c", "free c"}));
  EXPECT_EQ(1u, registry.size());
}

// A held object is neither released by the bound nor by release() until its
// last drop(); a release asked for meanwhile happens at that drop unless the
// object was asked for again.
TEST(IdentityRegistryTest, HeldObjectsOutliveTheBoundAndReleaseUntilDropped) {
  g_objects.clear();
  g_log.clear();
  vexa::remote::IdentityRegistry<Object, Context> registry(
      {&AcquireObject, &DestroyObject, &Fallback});
  registry.set_bound(1, [](Object* object, Context*) { g_log.push_back("detach " + object->uid); });
  auto set_up = [](Object* object) { return std::make_unique<Context>(object->uid); };
  std::vector<std::string> touched;
  auto touch = [&](Object* object, Context* context) {
    touched.push_back(object->uid + "=" + (context ? context->uid : "none"));
  };
  auto released = [] {
    std::vector<std::string> out;
    for (const auto& line : g_log) {
      if (line.rfind("detach ", 0) == 0) out.push_back(line.substr(7));
    }
    g_log.clear();
    return out;
  };
  using lines = std::vector<std::string>;

  Object* a = registry.hold("a", set_up, touch);
  registry.acquire("b", set_up);  // a is held: the bound waits
  EXPECT_EQ(2u, registry.size());
  EXPECT_EQ(released(), lines{});
  registry.release(a);  // held: goes with the drop
  EXPECT_EQ(released(), lines{});
  registry.drop(a);
  EXPECT_EQ(released(), lines{"a"});

  Object* c = registry.hold("c", set_up, touch);  // the bound takes b, which nobody holds
  EXPECT_EQ(released(), lines{"b"});
  registry.release(c);
  EXPECT_EQ(c, registry.hold("c", set_up, touch));  // asked for again: kept after all
  registry.drop(c);
  registry.drop(c);
  registry.drop(c);  // more drops than holds: nothing
  EXPECT_EQ(released(), lines{});
  EXPECT_EQ(registry.hold("refused", set_up, touch), &g_fallback);  // not kept, not touched
  registry.drop(&g_fallback);
  EXPECT_EQ(touched, (lines{"a=a", "c=c", "c=c"}));

  registry.set_bound(0, nullptr);
  registry.acquire("d", set_up);
  registry.release_if([](Object* object, Context*) { return object->uid != "d"; });
  EXPECT_EQ(1u, registry.size());
  EXPECT_NE(nullptr, registry.context(g_objects["d"].get()));
}

TEST(IdentityRegistryTest, ForgetAllDetachesWithoutDestroying) {
  g_objects.clear();
  g_log.clear();
  vexa::remote::IdentityRegistry<Object, Context> registry(
      {&AcquireObject, &DestroyObject, &Fallback});
  Object* carol = registry.acquire("carol", [](Object*) { return std::unique_ptr<Context>(); });
  int detached = 0;
  registry.forget_all([&](Object* object, Context* context) {
    EXPECT_EQ(carol, object);
    EXPECT_EQ(nullptr, context);
    ++detached;
  });
  EXPECT_EQ(1, detached);
  EXPECT_EQ(0u, registry.size());
  EXPECT_EQ(1u, g_log.size());  // the acquire only
}

}  // namespace

namespace {

// A transport of one side that records what the core hands it; `async`
// says whether it has asynchronous calls at all.
class RecordingTransport : public vexa::remote::ClientTransport<int> {
 public:
  explicit RecordingTransport(bool async) : async_(async) {}
  bool call(int, const std::string&, const std::vector<vexa::remote::tagArg>&, int,
            vexa::remote::tagReply&, vexa::remote::tagFailure& failure) override {
    failure.message = "no synchronous calls here";
    return false;
  }
  std::unique_ptr<vexa::remote::AsyncCall> call_method_async(
      int method, const std::string& uid, const std::vector<vexa::remote::tagArg>& args,
      int timeout_ms, bool auto_start, vexa::remote::tagCompletion done,
      vexa::remote::tagFailure& failure) override {
    if (!async_) {
      return TransportBase::call_method_async(method, uid, args, timeout_ms, auto_start,
                                              std::move(done), failure);
    }
    seen.push_back({method, uid, timeout_ms, auto_start});
    pending.push_back(std::move(done));
    return std::make_unique<Handle>();
  }
  bool reinitialize() override { return true; }
  const char* name() const override { return "recording"; }

  struct tagSeen {
    int method;
    std::string uid;
    int timeout_ms;
    bool auto_start;
  };
  std::vector<tagSeen> seen;
  std::vector<vexa::remote::tagCompletion> pending;

 private:
  struct Handle : vexa::remote::AsyncCall {
    uint32_t serial() const override { return 7; }
    bool completed() const override { return false; }
    void settle() override {}
    void wait() override {}
    void cancel() override {}
  };
  bool async_;
};

const vexa::remote::tagMethodInfo kTestMethods[] = {{"KeyDown", "key_down", "u", "i"}};
const vexa::remote::tagClientPolicy kTestPolicy = {kTestMethods,
                                                   nullptr,
                                                   0,
                                                   "dbus",
                                                   /*sign_identity=*/false,
                                                   0};

class TestEvents : public is::CEvent {};

TEST(ClientCoreAsyncTest, ACallCarriesTheIdentityAndTheCoresTimeOutUnlessOneIsGiven) {
  TestEvents events;
  vexa::remote::ClientCore core(kTestPolicy, events, "me#x", "me", "x", "");
  RecordingTransport transport(true);
  core.set_transport(&transport);
  vexa::remote::tagFailure failure;
  vexa::remote::tagAsyncOptions given;
  given.timeout_ms = 120;
  given.auto_start = false;
  auto first = core.call_async(0, {{'u', "", 65}}, {}, nullptr, failure);
  auto second = core.call_async(0, {{'u', "", 66}}, given, nullptr, failure);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(transport.seen.size(), 2u);
  EXPECT_EQ(transport.seen[0].uid, "me#x");
  // Before any answer the start time-out applies (5000 by default).
  EXPECT_EQ(transport.seen[0].timeout_ms, core.timeout_ms());
  EXPECT_TRUE(transport.seen[0].auto_start);
  EXPECT_EQ(transport.seen[1].timeout_ms, 120);
  EXPECT_FALSE(transport.seen[1].auto_start);
}

TEST(ClientCoreAsyncTest, ATransportWithoutAsynchronousCallsRefusesAndNeverCompletes) {
  TestEvents events;
  vexa::remote::ClientCore core(kTestPolicy, events, "me", "me", "", "");
  RecordingTransport transport(false);
  core.set_transport(&transport);
  vexa::remote::tagFailure failure;
  bool ran = false;
  auto call = core.call_async(
      0, {}, {},
      [&ran](bool, const vexa::remote::tagReply&, const vexa::remote::tagFailure&) { ran = true; },
      failure);
  EXPECT_EQ(call, nullptr);
  EXPECT_FALSE(failure.message.empty());
  EXPECT_FALSE(core.send(0, {}, {}));
  vexa::remote::tagFailure ping_failure;
  EXPECT_EQ(core.ping_bus_async({}, nullptr, ping_failure), nullptr);
  EXPECT_FALSE(ran);
}

// The name's watch tells the host once when the owner it knew goes (killed,
// or another connection took the name); a service appearing, the same owner
// told again, or a stale change from an older owner tell nothing.
TEST(ClientCoreOwnerTest, TheHostHearsOnceWhenTheOwnerKnownLeaves) {
  struct tagStep {
    char kind;  // 's' set_owner (a reply or a query), 'c' owner_changed, 'f' follow_owner
    const char* from;
    const char* to;
  };
  struct tagCase {
    const char* name;
    std::vector<tagStep> steps;
    int left;
    const char* owner;
  };
  const tagCase cases[] = {
      {"killed", {{'s', "", ":1.5"}, {'c', ":1.5", ""}}, 1, ""},
      {"another took the name", {{'s', "", ":1.5"}, {'c', ":1.5", ":1.6"}}, 1, ":1.6"},
      {"killed, then started again",
       {{'s', "", ":1.5"}, {'c', ":1.5", ""}, {'c', "", ":1.6"}},
       1,
       ":1.6"},
      {"started before any call", {{'c', "", ":1.5"}}, 0, ":1.5"},
      {"stale: a newer owner answered first",
       {{'s', "", ":1.5"}, {'s', "", ":1.6"}, {'c', ":1.5", ""}, {'c', "", ":1.6"}},
       0,
       ":1.6"},
      {"none known", {{'c', ":1.5", ""}}, 0, ""},
      {"a failed call's query saw it gone before the watch did",
       {{'s', "", ":1.5"}, {'s', "", ""}, {'c', ":1.5", ""}, {'c', ":1.5", ""}},
       1,
       ""},
      {"gone by a query, then a new owner answered before the stale change",
       {{'s', "", ":1.5"}, {'s', "", ""}, {'s', "", ":1.6"}, {'c', ":1.5", ""}},
       0,
       ":1.6"},
      {"watch: gone by a query first", {{'s', "", ":1.5"}, {'s', "", ""}, {'f', "", ""}}, 1, ""},
      {"watch: gone", {{'f', "", ":1.5"}, {'f', "", ":1.5"}, {'f', "", ""}, {'f', "", ""}}, 1, ""},
      {"watch: replaced", {{'f', "", ":1.5"}, {'f', "", ":1.6"}}, 1, ":1.6"},
  };
  vexa::remote::tagClientPolicy policy = kTestPolicy;
  policy.owner_left_event = 1099;
  for (const tagCase& c : cases) {
    SCOPED_TRACE(c.name);
    TestEvents events;
    std::vector<int> heard;
    ASSERT_EQ(events.install(
                  0,
                  [](int event, void* heard_events, const char*, unsigned long) {
                    static_cast<std::vector<int>*>(heard_events)->push_back(event);
                  },
                  &heard),
              0);
    vexa::remote::ClientCore core(policy, events, "me", "me", "", "");
    for (const tagStep& s : c.steps) {
      if (s.kind == 's') core.set_owner(s.to);
      if (s.kind == 'c') core.owner_changed(s.from, s.to);
      if (s.kind == 'f') core.follow_owner(s.to);
    }
    EXPECT_EQ(heard, std::vector<int>(c.left, 1099));
    EXPECT_EQ(core.owner(), c.owner);
  }
  // A policy without the event: the owner still follows, nothing is raised.
  TestEvents events;
  int heard = 0;
  ASSERT_EQ(
      events.install(
          0, [](int, void* count, const char*, unsigned long) { ++*static_cast<int*>(count); },
          &heard),
      0);
  vexa::remote::ClientCore core(kTestPolicy, events, "me", "me", "", "");
  core.set_owner(":1.5");
  core.owner_changed(":1.5", "");
  EXPECT_EQ(heard, 0);
  EXPECT_EQ(core.owner(), "");
}

}  // namespace
