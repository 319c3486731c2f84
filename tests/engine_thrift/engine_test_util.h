// What the engine Thrift client and service tests share: the staged
// application (engine service host and plug-in, inner client, fake engine
// module), processors started by the spawner, the client library's entry
// points, an event recorder, descriptor and thread counts, and a peer that
// answers garbage.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "processor_connection.h"
#include "service_harness.h"
#include "vexa/engine/iengine.h"
#include "vexa/utility/engine_processor.h"

extern "C" {
is::engine::IEngine* acquire_engine_client(const char* ini, const char* uid);
void destroy_engine_client(is::engine::IEngine* engine);
}

namespace vexa::test_engine {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

inline std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::string fake_log() { return env("VEXA_TEST_SCRATCH") + "/fake.log"; }

inline const char kFakeModule[] =
    "[module.d]\nname = fake\nlibrary = libvexa-engine-fake.so\nmodal = "
    "kb_en_26key:English@en_us:English\n";

// Writes a module.d folder with the fake module beside `ini`.
inline void add_fake_module(const std::string& ini) {
  fs::create_directories(fs::path(ini).parent_path() / "module.d");
  std::ofstream(fs::path(ini).parent_path() / "module.d" / "10-fake.conf") << kFakeModule;
}

// Stages the host, the Thrift service plug-in and the fake module; writes
// etc/<name> with [client] inner and `extra` sections. The fake engine's
// script goes into the environment, which processors inherit.
inline std::string stage_engine(const std::string& name, const std::string& extra) {
  const std::string ini = vexa::test_service::stage_application(
      ENGINE_SERVICE_HOST, fs::path(ENGINE_SERVICE_THRIFT).parent_path(),
      {"libvexa-engine-service-thrift.so"}, name,
      std::string("[runtime]\ntype = inner\n[client]\ninner = ") + INNER_CLIENT + "\n" + extra);
  add_fake_module(ini);
  setenv("VEXA_FAKE_ENGINE_MODES", "kb_en_26key:English@en_us:English", 1);
  setenv("VEXA_FAKE_ENGINE_LOG", fake_log().c_str(), 1);
  setenv("VEXA_FAKE_ENGINE_EVENT", "77", 1);
  fs::create_directories(env("XDG_RUNTIME_DIR"));
  return ini;
}

// [thrift] call_timeout_ms of a client INI and processor_ready_ms of a
// service's: the defaults 2500 ms and 2000 ms, stretched by
// VEXA_TEST_TIME_SCALE for sanitizer runs (a processor starts and restarts
// more slowly there).
inline std::string call_timeout_line() {
  const long scale = std::max(1L, std::strtol(env("VEXA_TEST_TIME_SCALE").c_str(), nullptr, 10));
  return "call_timeout_ms = " + std::to_string(2500 * scale) +
         "\nprocessor_ready_ms = " + std::to_string(2000 * scale) + "\n";
}

inline std::string host() { return env("VEXA_APP_DIR") + "/bin/vexa-engine-service"; }

inline std::string fresh_uid(const char* prefix = "uid") {
  static int next = 0;
  return std::string(prefix) + "-" + std::to_string(getpid()) + "-" + std::to_string(++next);
}

// An engine processor of `uid` started by the spawner; SIGKILLed and reaped
// by the destructor.
struct Processor {
  vexa::helper::SpawnedProcessor p;
  int code = -1;
  Processor(const std::string& ini, const std::string& uid) {
    vexa::helper::SpawnOptions options;
    options.executable = host();
    options.ready_ms = 60000;  // a wide net for loaded and sanitizer runs
    code = vexa::helper::spawn_engine_processor(ini, uid, p, options);
  }
  void kill_now() {
    if (p.pid <= 0) return;
    ::kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
    p.pid = -1;
  }
  ~Processor() {
    kill_now();
    if (p.pidfd >= 0) close(p.pidfd);
  }
};

// Records the events an engine raises, with the thread they came on.
class EventRecorder {
 public:
  struct Entry {
    int code;
    std::string data;
    std::thread::id thread;
  };
  void install(is::engine::IEngine* engine) { engine->install(0, &EventRecorder::Raised, this); }
  // Waits (safety net 60 s) until `n` events came; a copy of all of them.
  std::vector<Entry> wait_for(size_t n) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, 60s, [&] { return entries_.size() >= n; });
    return entries_;
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
  }

 private:
  static void Raised(int code, void* self, const char* data, unsigned long size) {
    auto* r = static_cast<EventRecorder*>(self);
    std::lock_guard<std::mutex> lock(r->mutex_);
    r->entries_.push_back({code, std::string(data, size), std::this_thread::get_id()});
    r->cv_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

inline int count_entries(const char* folder) {
  int n = 0;
  if (DIR* d = opendir(folder)) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  return n;
}
inline int fd_count() { return count_entries("/proc/self/fd"); }
inline int thread_count() { return count_entries("/proc/self/task"); }

// Calls `op` until it answers 0 (safety net 60 s); its last answer.
template <class Op>
int until_ok(Op&& op) {
  int code = -1;
  for (int i = 0; i < 3000 && (code = op()) != 0; ++i) std::this_thread::sleep_for(20ms);
  return code;
}

// A peer on an abstract Unix socket that answers every request with bytes
// that are no Thrift message, and closes.
class GarbagePeer {
 public:
  // Listens on the abstract `name`, or on the path `name` (removed again).
  explicit GarbagePeer(const std::string& name, bool abstract = true);
  ~GarbagePeer();
  int connections() const { return connections_; }

 private:
  void Run();
  int listen_fd_ = -1;
  std::string path_;
  int stop_[2] = {-1, -1};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace vexa::test_engine
