// The scriptable fake engine that other tests drive through the environment:
// each scripted fault and answer does what its variable says.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "vexa/engine/engine_module.h"
#include "vexa/engine/iengine.h"

namespace {

using is::engine::t_candidate_type;

using Script = std::map<std::string, std::string>;

// The fake module, opened afresh with a script (the module reads it at open).
class FakeEngine {
 public:
  // The script is in the environment only while the module is opened, then every name in it is
  // unset, so one test's script does not reach the next engine.
  explicit FakeEngine(const Script& script) {
    for (const auto& [name, value] : script) setenv(name.c_str(), value.c_str(), 1);
    module_ = dlopen(FAKE_ENGINE, RTLD_NOW | RTLD_LOCAL);
    auto open = reinterpret_cast<open_engine_t>(dlsym(module_, "open_engine"));
    close_ = reinterpret_cast<close_engine_t>(dlsym(module_, "close_engine"));
    engine_ = open != nullptr ? open("fake.ini", "u#c") : nullptr;
    for (const auto& [name, value] : script) unsetenv(name.c_str());
  }
  // A copy would call close_engine and dlclose a second time for the same module.
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;
  // close_engine lives in the library, so it has to run before dlclose. The engine pointer is not
  // deleted here; closing the module is the only end it gets.
  ~FakeEngine() {
    if (close_ != nullptr) close_();
    if (module_ != nullptr) dlclose(module_);
  }
  is::engine::IEngine* operator->() const { return engine_; }
  is::engine::IEngine* get() const { return engine_; }

 private:
  void* module_ = nullptr;
  close_engine_t close_ = nullptr;
  // Null when open_engine is not found or gives null. operator-> does not check this, so a test
  // that may get null asks get() first.
  is::engine::IEngine* engine_ = nullptr;
};

// The text after "VmRSS:" goes to stol, which skips blanks and stops at the unit: "VmRSS:   5120
// kB" gives 5120. Without such a line the result is 0.
long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

TEST(FakeEngineTest, CandidatesPagesAndChoices) {
  FakeEngine engine({{"VEXA_FAKE_ENGINE_CANDIDATES", "ab=1,2,3;x=9"},
                     {"VEXA_FAKE_ENGINE_PINYIN", "ab=a'b"},
                     {"VEXA_FAKE_ENGINE_PAGE_SIZE", "2"}});
  ASSERT_NE(engine.get(), nullptr);
  std::vector<int> out;
  // 8 is the backspace character: it takes the c away again, which leaves "ab", the key that has
  // scripted candidates and pinyin.
  engine->push_chars({'a', 'b', 'c', 8}, out);
  is::engine::tagResult r;
  engine->acquire_result(r);
  EXPECT_EQ(r.composition, "ab");
  EXPECT_EQ(r.candidates[t_candidate_type::result], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.candidates[t_candidate_type::pinyin], (std::vector<std::string>{"a'b"}));
  engine->page_down();
  engine->page_down();  // stays on the last page
  engine->acquire_result(r);
  EXPECT_EQ(r.candidates[t_candidate_type::result], (std::vector<std::string>{"3"}));
  // The index counts within the page shown. With two per page the last page holds only "3", so
  // index 1 is refused with -1 and index 0 commits "3" and empties the composition.
  EXPECT_EQ(engine->select_candidate(t_candidate_type::result, 1), -1);
  EXPECT_EQ(engine->select_candidate(t_candidate_type::result, 0), 0);
  engine->acquire_result(r);
  EXPECT_EQ(r.commit, "3");
  EXPECT_EQ(r.composition, "");
}

TEST(FakeEngineTest, ModesAndValues) {
  FakeEngine engine({{"VEXA_FAKE_ENGINE_MODES", "kb_a:A@en_us:E;kb_b:B@zh_cn:Z"},
                     {"VEXA_FAKE_ENGINE_VALUES", "version=7"}});
  // Mode and language must match as a pair: kb_b is scripted for zh_cn only, so with en_us it
  // gives -4. A single "invalid" gives -2, while both together are accepted. The order matters,
  // because the last case selects the mode that current_mode must report below.
  struct Case {
    const char* mode;
    const char* language;
    int expected;
  } cases[] = {{"kb_b", "zh_cn", 0},    {"kb_b", "en_us", -4},     {"invalid", "zh_cn", -2},
               {"kb_a", "invalid", -2}, {"invalid", "invalid", 0}, {"kb_a", "en_us", 0}};
  for (const auto& c : cases) EXPECT_EQ(engine->set_mode(c.mode, c.language), c.expected) << c.mode;
  // "color" is not in the script, so its value can only come back from what set_values stored.
  engine->set_values({{"color", "red"}});
  std::map<std::string, std::string> info{{"modes", "kept"}};
  engine->acquire_information({"modes", "current_mode", "version", "color", "other"}, info);
  EXPECT_EQ(info["modes"], "kept");  // the caller's answer stands
  EXPECT_EQ(info["current_mode"], "[current_mode]\nmode = kb_a:A@en_us:E\n");
  EXPECT_EQ(info["version"], "7");
  EXPECT_EQ(info["color"], "red");
  // count() is used because operator[] would insert the missing key.
  EXPECT_EQ(info.count("other"), 0u);
}

// The context is the std::string given to install. The data is read by its size, so it needs no
// terminating null.
void record(int event, void* context, const char* data, unsigned long size) {
  *static_cast<std::string*>(context) +=
      std::to_string(event) + "=" + std::string(data, size) + ";";
}

TEST(FakeEngineTest, EventsDelaysAndGrowth) {
  FakeEngine engine({{"VEXA_FAKE_ENGINE_EVENT", "1234"},
                     {"VEXA_FAKE_ENGINE_DELAY_MS", "20"},
                     {"VEXA_FAKE_ENGINE_GROW_KB", "4096"}});
  std::string events;
  // Installed before the first push, so both pushes are seen. Each event carries the composition
  // so far: "x", then "xy".
  engine->install(0, &record, &events);
  std::vector<int> out;
  long before = resident_kib();
  auto start = std::chrono::steady_clock::now();
  engine->push_chars({'x'}, out);
  engine->push_chars({'y'}, out);
  // Two calls of 20 ms each give at least 40 ms. Only the lower bound is checked, since a busy
  // machine may take longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(40));
  EXPECT_EQ(events, "1234=x;1234=xy;");
  // Two calls grow the process by 4096 kB each. The 512 kB of slack lets other memory shrink
  // meanwhile, so 7680 kB is enough.
  EXPECT_GE(resident_kib() - before, 2 * 4096 - 512);
}

TEST(FakeEngineTest, ScriptedFaults) {
  EXPECT_EQ(FakeEngine(Script{{"VEXA_FAKE_ENGINE_OPEN_FAIL", "1"}}).get(), nullptr);
  // The block runs in a child process, so the crash does not end the test run. The marker on
  // stderr shows that the first two calls returned. If the third returned as well, the child would
  // not die and the expectation would fail.
  EXPECT_DEATH(
      {
        FakeEngine engine(Script{{"VEXA_FAKE_ENGINE_CRASH_AT", "3"}});
        engine->clear();
        engine->clear();
        std::fprintf(stderr, "two calls survived\n");
        engine->clear();
        std::fprintf(stderr, "third call survived\n");
      },
      "two calls survived");
  // The hanging call gets its own thread so that the child can watch it: after 200 ms without a
  // return it exits with 0. _Exit runs no destructors, which would otherwise close the engine and
  // end the flag while the thread still uses them.
  EXPECT_EXIT(
      {
        FakeEngine engine(Script{{"VEXA_FAKE_ENGINE_HANG_AT", "1"}});
        std::atomic<bool> returned{false};
        std::thread([&] {
          engine->clear();
          returned = true;
        }).detach();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        std::_Exit(returned ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// An abstract stream socket named `name`: listening when `listen_too`,
// else connected to that name.
int unix_socket(const std::string& name, bool listen_too) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract name starts after a zero byte, which the empty initializer left in sun_path[0].
  // The name must fit in the bytes after it.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length is exact because trailing zero bytes would count as part of an abstract name. For
  // "abc" on Linux it is 2 + 1 + 3 = 6.
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  const int rc = listen_too ? bind(fd, reinterpret_cast<sockaddr*>(&address), length)
                            : connect(fd, reinterpret_cast<sockaddr*>(&address), length);
  if (rc != 0 || (listen_too && listen(fd, 4) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// SHUT_AT ends the connections of the engine socket on the scripted calls,
// other sockets and the listener stay; the descriptors stay open.
TEST(FakeEngineTest, ShutEndsTheEngineConnectionsOnly) {
  // The process id keeps parallel runs from binding the same name.
  const std::string engine_name = "is_engine_uxd_fake-test-" + std::to_string(getpid());
  const std::string other_name = "fake-test-other-" + std::to_string(getpid());
  const int listener = unix_socket(engine_name, true);
  const int other_listener = unix_socket(other_name, true);
  ASSERT_GE(listener, 0);
  ASSERT_GE(other_listener, 0);
  // connect succeeds before accept is called, because the listener's backlog holds the connection.
  // That lets one thread play both sides.
  const int peer = unix_socket(engine_name, false);
  const int other_peer = unix_socket(other_name, false);
  const int served = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  const int other_served = accept4(other_listener, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(served, 0);
  ASSERT_GE(other_served, 0);
  // recv gives 0 only at the end of the stream. On an open connection with nothing to read,
  // MSG_DONTWAIT makes it give -1 at once instead of blocking.
  auto ended = [](int fd) {
    char byte;
    return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
  };
  {
    // The first clear leaves the connection open and the second ends it. The fourth is not reached
    // here.
    FakeEngine engine(Script{{"VEXA_FAKE_ENGINE_SHUT_AT", "clear:2,4"}});
    engine->clear();
    EXPECT_FALSE(ended(peer));
    engine->page_up();
    engine->clear();
    EXPECT_TRUE(ended(peer));
    EXPECT_FALSE(ended(other_peer));
    // MSG_NOSIGNAL turns the broken connection into a -1; without it SIGPIPE would kill the test.
    EXPECT_EQ(send(served, "x", 1, MSG_NOSIGNAL), -1);
  }
  const int again = unix_socket(engine_name, false);
  EXPECT_GE(again, 0) << "the listener still takes connections";
  for (int fd : {listener, other_listener, peer, other_peer, served, other_served, again})
    close(fd);
}

// The field is given with its colon, as in "RssFile:", so that the number follows directly. A
// missing field gives -1.
long status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  return -1;
}

// MAP_FILE makes the file resident as file pages, not anonymous memory.
TEST(FakeEngineTest, MappedFileIsResidentButNotAnonymous) {
  const std::string path =
      std::string(std::getenv("VEXA_TEST_SCRATCH")) + "/fake-map-" + std::to_string(getpid());
  {
    // The inner block closes the stream, so all 32 blocks of 1 MiB are written out before the
    // engine maps the file.
    std::ofstream out(path, std::ios::binary);
    const std::string block(1 << 20, 'm');
    for (int i = 0; i < 32; ++i) out << block;
  }
  const long file_before = status_kib("RssFile:");
  const long anon_before = status_kib("RssAnon:");
  {
    FakeEngine engine(Script{{"VEXA_FAKE_ENGINE_MAP_FILE", path}});
    ASSERT_NE(engine.get(), nullptr);
    // 1 MiB of slack is allowed: at least 31744 of the 32768 kB must show up as file pages. A copy
    // on the heap would instead add 32768 kB to RssAnon and break the 8192 kB limit below.
    EXPECT_GE(status_kib("RssFile:") - file_before, 32 * 1024 - 1024);
    EXPECT_LT(status_kib("RssAnon:") - anon_before, 8 * 1024);
  }
  std::remove(path.c_str());
}

// RssAnon of this process in kB, read without allocating (a sanitizer's
// allocator keeps freed memory away for a while, so each read would grow it).
long rss_anon_kib() {
  char buffer[8192];
  const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t size = 0;
  // The status text may arrive in several reads, so reading goes on until nothing more comes. One
  // byte stays free for the terminating null.
  for (ssize_t got = 0; size < sizeof(buffer) - 1; size += static_cast<size_t>(got)) {
    got = read(fd, buffer + size, sizeof(buffer) - 1 - size);
    if (got <= 0) break;
  }
  close(fd);
  buffer[size] = '\0';
  // The leading newline ties the match to the start of a line. The 9 added below skips it together
  // with "RssAnon:".
  const char* line = std::strstr(buffer, "\nRssAnon:");
  return line != nullptr ? std::strtol(line + 9, nullptr, 10) : -1;
}

// RSS_ANON_KB holds RssAnon at exactly its value, also after the process
// allocates more (safety net 30 s each).
TEST(FakeEngineTest, RssAnonIsHeldAtItsValue) {
  const long page_kb = sysconf(_SC_PAGESIZE) / 1024;
  // RssAnon moves in whole pages, so the target must be a multiple of the page size to be met
  // exactly. With 4 kB pages and 20000 kB in use it is (5000 + 4096) * 4 = 36384 kB.
  const long target = (rss_anon_kib() / page_kb + 4096) * page_kb;
  auto held = [&] {
    // 1500 rounds of 20 ms make the 30 s. The loop ends as soon as the value is met.
    for (int i = 0; i < 1500 && rss_anon_kib() != target; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return rss_anon_kib();
  };
  FakeEngine engine(Script{{"VEXA_FAKE_ENGINE_RSS_ANON_KB", std::to_string(target)}});
  ASSERT_NE(engine.get(), nullptr);
  EXPECT_EQ(held(), target);
  // Filling the vector touches its pages, so they count in RssAnon until the total is brought back
  // to the target.
  std::vector<char> more(1024 * 1024, 'x');  // 1 MB more of the process's own
  EXPECT_EQ(held(), target);
}

}  // namespace

namespace {

// Keeps one entry per message, so the test can compare both their number and their order.
void record_voice(int event, void* context, const char* data, unsigned long size) {
  auto* seen = static_cast<std::vector<std::string>*>(context);
  seen->push_back(std::to_string(event) + ":" + std::string(data, size));
}

TEST(FakeEngineTest, HandwritingCandidatesFollowTheStrokesOfTheInk) {
  FakeEngine engine(Script{{"VEXA_FAKE_ENGINE_INK", "1=一,乙;2=十,二"}});
  ASSERT_NE(engine.get(), nullptr);
  std::vector<int> out;
  is::engine::tagResult r;
  // The point (-1, 0) ends a stroke and (-1, -1) ends the ink. The number of finished strokes
  // picks the scripted entry, and it carries over between calls: the first step's points become a
  // stroke only when the second step ends it.
  const struct {
    std::vector<std::pair<int, int>> points;
    std::vector<std::string> candidates;
  } steps[] = {
      {{{10, 0}, {20, 0}}, {}},   // y 0 is an ordinary point
      {{{-1, 0}}, {"一", "乙"}},  // one stroke
      {{{5, 5}, {5, 9}, {-1, 0}}, {"十", "二"}},
      {{{-1, -1}}, {"十", "二"}},         // the ink ends; its candidates stay
      {{{7, 7}, {-1, 0}}, {"一", "乙"}},  // a new ink
  };
  for (const auto& s : steps) {
    ASSERT_EQ(engine->push_coordinates(s.points, out), 0);
    engine->acquire_result(r);
    EXPECT_EQ(r.candidates[t_candidate_type::result], s.candidates);
  }
  engine->clear();
  engine->acquire_result(r);
  EXPECT_TRUE(r.candidates[t_candidate_type::result].empty());
}

TEST(FakeEngineTest, VoiceChunksRaiseTheScriptedMessagesInOrder) {
  FakeEngine engine({{"VEXA_FAKE_ENGINE_VOICE", "{\"status\":0}\n{\"status\":110}"},
                     {"VEXA_FAKE_ENGINE_EVENT", "5"}});
  std::vector<std::string> seen;
  // The messages arrive under event 5 from the script, not under the number passed here.
  engine->install(0x53415552, &record_voice, &seen);
  const unsigned char chunk[3] = {1, 2, 3};
  EXPECT_EQ(engine->push_voice_data(chunk, 0, false), 0) << "no data, no message";
  EXPECT_EQ(engine->push_voice_data(chunk, 3, false), 1);
  EXPECT_EQ(engine->push_voice_data(chunk, 3, true), 1);
  // Data still gives 1 when no scripted message is left, but the handler is not called: three
  // chunks with data leave two entries.
  EXPECT_EQ(engine->push_voice_data(chunk, 3, true), 1) << "the script ran out";
  EXPECT_EQ(seen, (std::vector<std::string>{"5:{\"status\":0}", "5:{\"status\":110}"}));
}

}  // namespace
