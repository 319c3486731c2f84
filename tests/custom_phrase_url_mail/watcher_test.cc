// The silent-import watcher against a real folder: inotify and polling,
// outcomes per kind of file, and a prompt stop.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "thread_count.h"
#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/utility/loop_host.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa::fldb::Status;

// The limit is only a safety net for a broken watcher; a loaded machine may be slow.
bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = 120000ms) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return done();
}

void Write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Written beside the folder and moved in whole, as producers should.
void MoveIn(const fs::path& incoming, const std::string& name, const std::string& text) {
  const fs::path staged = incoming.parent_path() / (name + ".staged");
  Write(staged, text);
  fs::rename(staged, incoming / name);
}

class WatcherTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : name) c = c == '/' ? '_' : c;
    dir_ = fs::path(scratch ? scratch : "/tmp") / name;
    fs::remove_all(dir_);
    incoming_ = dir_ / "incoming";
    fs::create_directories(incoming_);
  }
  std::unique_ptr<CustomPhraseStore> Open(int64_t interval_ms = 30) {
    auto store = std::make_unique<CustomPhraseStore>();
    if (!GetParam()) store->DisableInotifyForTesting();
    CustomPhraseStore::Options o;
    o.data_directory = dir_.string();
    o.incoming_directory = incoming_.string();
    o.watch_interval_ms = interval_ms;
    EXPECT_EQ(store->Init(o), Status::ok);
    return store;
  }
  static size_t Count(const CustomPhraseStore& store) {
    std::vector<CustomEntry> all;
    (void)store.ExportAll(&all, 2);
    return all.size();
  }
  fs::path dir_, incoming_;
};

TEST_P(WatcherTest, ImportsFilesPresentAtStartAndMovedInLater) {
  Write(incoming_ / "early.txt", "dz,1=地址\n");
  auto store = Open();
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(incoming_ / "early.txt"); }));
  EXPECT_EQ(Count(*store), 1u);
  MoveIn(incoming_, "later.ini", "[p]\nname=dz\nposition=2\nphrase=东直门\n");
  ASSERT_TRUE(WaitFor([&] { return Count(*store) == 2; }));
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(incoming_ / "later.ini"); }));
}

TEST_P(WatcherTest, BulkFileKeepsOtherEntries) {
  auto store = Open();
  ASSERT_EQ(store->Upsert({CustomEntry{"mine", 1, "kept", true, 0}}), Status::ok);
  std::string lines;
  for (int i = 1; i <= 60; ++i) lines += "c" + std::to_string(i) + ",1=p\n";
  std::atomic<bool> done{false};
  std::thread reader([&] {  // lookups on the owner's thread while the watcher writes
    std::vector<CustomEntry> got;
    while (!done) EXPECT_EQ(store->Query("c1", &got), Status::ok);
  });
  MoveIn(incoming_, "bulk.txt", lines);
  const bool imported = WaitFor([&] { return Count(*store) == 61; });
  done = true;
  reader.join();
  ASSERT_TRUE(imported);
  std::vector<CustomEntry> got;
  ASSERT_EQ(store->QueryAll("mine", &got), Status::ok);
  EXPECT_EQ(got.size(), 1u);
}

TEST_P(WatcherTest, RejectsUnreadableFilesOnceAndIgnoresOtherKinds) {
  auto store = Open();
  Write(dir_ / "target.txt", "zz,1=via link\n");
  fs::create_symlink(dir_ / "target.txt", incoming_ / "link.txt");
  fs::create_directory(incoming_ / "folder");
  ASSERT_EQ(::mkfifo((incoming_ / "pipe").c_str(), 0600), 0);
  MoveIn(incoming_, ".hidden", "hh,1=hidden\n");
  MoveIn(incoming_, "junk.txt", "nothing usable here\n");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(incoming_ / "junk.txt.reject"); }));
  MoveIn(incoming_, "good.txt", "gg,1=good\n");  // a later file still works
  ASSERT_TRUE(WaitFor([&] { return Count(*store) == 1; }));
  std::this_thread::sleep_for(100ms);  // a few more scans
  EXPECT_EQ(Count(*store), 1u);
  for (const char* name : {"link.txt", "folder", "pipe", ".hidden", "junk.txt.reject"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(incoming_ / name))) << name;
  }
  EXPECT_FALSE(fs::exists(incoming_ / "junk.txt.reject.reject"));
  EXPECT_TRUE(fs::exists(dir_ / "target.txt"));
}

// A quarantined file is the only copy of what its producer sent: a later
// failure under the same name must not replace it.
TEST_P(WatcherTest, SecondRejectUnderOneNameKeepsTheFirst) {
  auto store = Open();
  MoveIn(incoming_, "bad.txt", "first unusable\n");
  ASSERT_TRUE(WaitFor([&] { return fs::exists(incoming_ / "bad.txt.reject"); }));
  MoveIn(incoming_, "bad.txt", "second unusable\n");
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(incoming_ / "bad.txt"); }));
  std::vector<std::string> texts;
  for (const auto& item : fs::directory_iterator(incoming_)) {
    std::ifstream in(item.path(), std::ios::binary);
    texts.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"first unusable\n", "second unusable\n"}));
  std::ifstream first(incoming_ / "bad.txt.reject", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "first unusable\n");
}

// A file that waited for a retry is imported by the scan at start; one bad
// line among good ones costs only that line, and the file is not kept.
TEST_P(WatcherTest, RetriesAtStartAndSkipsBadLinesOnly) {
  Write(incoming_ / "old.txt.retry", "rr,1=retry\n");
  const std::string oversized(70000, 'x');
  Write(incoming_ / "mixed.txt", "aa,1=good\nbb,1=" + oversized + "\n" +
                                     std::string("cc,1=bad\0nul\n", 13) + "dd,2=also good\n");
  auto store = Open();
  ASSERT_TRUE(WaitFor([&] { return Count(*store) == 3; }));
  EXPECT_TRUE(WaitFor([&] { return fs::is_empty(incoming_); }));
  std::vector<CustomEntry> got;
  ASSERT_EQ(store->QueryAll("rr", &got), Status::ok);
  EXPECT_EQ(got.size(), 1u);
  ASSERT_EQ(store->QueryAll("bb", &got), Status::ok);
  EXPECT_TRUE(got.empty());
}

// The interval is a minute: a stop that waited for it would block the test for a minute.
TEST_P(WatcherTest, StopIsPromptEvenWithALongInterval) {
  auto store = Open(60000);
  const auto start = std::chrono::steady_clock::now();
  store.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
}

INSTANTIATE_TEST_SUITE_P(Modes, WatcherTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Inotify" : "Polling"; });

// A file written in place in two parts is imported whole, once its writer
// closes it.
// When the kernel's event queue overflows, announcements are lost: a file
// moved in after that must still be found.
TEST(WatcherInotify, FindsFilesWhoseEventsTheQueueDropped) {
  const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
  const fs::path dir = fs::path(scratch ? scratch : "/tmp") / "overflow";
  fs::remove_all(dir);
  const fs::path incoming = dir / "incoming", staging = dir / "staging";
  fs::create_directories(incoming);
  fs::create_directories(staging);
  for (int i = 0; i < 150; ++i)  // keeps the first scan busy
    Write(incoming / ("early" + std::to_string(i) + ".txt"), "e" + std::to_string(i) + ",1=x\n");
  constexpr int kFlood = 17000;  // above the default queue of 16384 events
  for (int i = 0; i < kFlood; ++i) Write(staging / (".f" + std::to_string(i)), "");
  CustomPhraseStore store;
  CustomPhraseStore::Options o;
  o.data_directory = dir.string();
  o.incoming_directory = incoming.string();
  o.watch_interval_ms = 60000;
  ASSERT_EQ(store.Init(o), Status::ok);
  for (int i = 0; i < kFlood; ++i) {
    const std::string name = ".f" + std::to_string(i);
    fs::rename(staging / name, incoming / name);
  }
  MoveIn(incoming, "late.txt", "late,1=x\n");
  EXPECT_TRUE(WaitFor([&] { return !fs::exists(incoming / "late.txt"); }, 60000ms));
  std::vector<CustomEntry> got;
  ASSERT_EQ(store.QueryAll("late", &got), Status::ok);
  EXPECT_EQ(got.size(), 1u);
}

TEST(WatcherInotify, WaitsForTheWriterToClose) {
  const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
  const fs::path dir = fs::path(scratch ? scratch : "/tmp") / "in_place";
  fs::remove_all(dir);
  fs::create_directories(dir / "incoming");
  CustomPhraseStore store;
  CustomPhraseStore::Options o;
  o.data_directory = dir.string();
  o.incoming_directory = (dir / "incoming").string();
  o.watch_interval_ms = 60000;
  std::ofstream(dir / "incoming" / "sentinel.txt") << "zz,1=z\n";
  ASSERT_EQ(store.Init(o), Status::ok);
  // Once the only file present at start is gone, the initial scan is over.
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir / "incoming" / "sentinel.txt"); }));
  {
    std::ofstream out(dir / "incoming" / "slow.txt");
    out << "aa,1=";
    out.flush();
    std::this_thread::sleep_for(100ms);
    out << "first\nbb,1=second\n";
  }
  ASSERT_TRUE(WaitFor([&] { return !fs::exists(dir / "incoming" / "slow.txt"); }));
  std::vector<CustomEntry> all;
  ASSERT_EQ(store.ExportAll(&all, 2), Status::ok);
  EXPECT_EQ(all.size(), 3u);
  EXPECT_FALSE(fs::exists(dir / "incoming" / "slow.txt.reject"));
}

std::unique_ptr<CustomPhraseStore> OpenIn(const fs::path& dir, const std::string& early) {
  fs::remove_all(dir);
  fs::create_directories(dir / "incoming");
  Write(dir / "incoming" / "early.txt", early);
  auto store = std::make_unique<CustomPhraseStore>();
  CustomPhraseStore::Options o;
  o.data_directory = dir.string();
  o.incoming_directory = (dir / "incoming").string();
  o.watch_interval_ms = 60000;
  EXPECT_EQ(store->Init(o), Status::ok);
  return store;
}

fs::path Scratch(const char* name) {
  const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
  return fs::path(scratch ? scratch : "/tmp") / name;
}

bool Has(const CustomPhraseStore& store, const char* code) {
  std::vector<CustomEntry> got;
  return store.QueryAll(code, &got) == Status::ok && got.size() == 1;
}

// However many stores watch, the process has one watcher thread, and it is
// joined when the last store goes.
TEST(WatcherThreads, OneThreadForAllStoresAndNoneWithoutThem) {
  const size_t before = vexa::test_files::thread_count();
  std::vector<std::unique_ptr<CustomPhraseStore>> stores;
  for (int i = 0; i < 3; ++i)
    stores.push_back(
        OpenIn(Scratch("shared") / std::to_string(i), "s" + std::to_string(i) + ",1=x\n"));
  EXPECT_EQ(vexa::test_files::thread_count(), before + 1);
  for (int i = 0; i < 3; ++i) {
    const std::string code = "s" + std::to_string(i);
    EXPECT_TRUE(WaitFor([&] { return Has(*stores[i], code.c_str()); })) << i;
  }
  stores.clear();
  EXPECT_EQ(vexa::test_files::thread_count(), before);
}

// A process that offers its loop waits for the watchers itself: no thread,
// one watch for every store, imports on the loop's turns, the watch released
// with the last store.
TEST(WatcherThreads, AnOfferedLoopWaitsInsteadOfAThread) {
  struct Loop {
    int fd = -1, watches = 0, unwatches = 0;
    vexa::helper::loop_ready_t ready = nullptr;
    void* user = nullptr;
    // One turn: waits for the descriptor (a wide safety net), then reports it.
    bool Turn() {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 120000) != 1) return false;
      ready(user);
      return true;
    }
    bool TurnUntil(const std::function<bool()>& done) {
      while (!done())
        if (!Turn()) return false;
      return true;
    }
  } loop;
  vexa::helper::loop_host host;
  host.host = &loop;
  host.watch = [](void* self, int fd, vexa::helper::loop_ready_t ready, void* user) -> void* {
    auto* l = static_cast<Loop*>(self);
    *l = Loop{fd, l->watches + 1, l->unwatches, ready, user};
    return l;
  };
  host.unwatch = [](void* self, void*) { ++static_cast<Loop*>(self)->unwatches; };
  vexa::helper::set_loop_host(&host);
  const size_t before = vexa::test_files::thread_count();
  auto a = OpenIn(Scratch("hosted") / "a", "ha,1=x\n");
  auto b = OpenIn(Scratch("hosted") / "b", "hb,1=x\n");
  EXPECT_EQ(vexa::test_files::thread_count(), before);
  EXPECT_EQ(loop.watches, 1);
  ASSERT_TRUE(loop.TurnUntil([&] { return Has(*a, "ha") && Has(*b, "hb"); }));
  MoveIn(Scratch("hosted") / "b" / "incoming", "late.txt", "late,1=y\n");
  ASSERT_TRUE(loop.TurnUntil([&] { return Has(*b, "late"); }));
  a.reset();
  EXPECT_EQ(loop.unwatches, 0);
  b.reset();
  EXPECT_EQ(loop.unwatches, 1);
  EXPECT_EQ(vexa::test_files::thread_count(), before);
  vexa::helper::set_loop_host(nullptr);
}

}  // namespace
}  // namespace vexa::keyflow
