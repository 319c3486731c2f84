// UrlMailStore: ranking by weight and use, learning, e-mail local parts, the
// typed-text candidate, clearing back to the shipped list, reopening, folding
// the use log in the background.
#include "vexa/keyflow/url_mail_store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "url_mail_snapshot.h"
#include "vexa/fldb/file_system.h"

namespace vexa::keyflow {
namespace {

namespace fs = std::filesystem;
using urlmail::SeedEntry;
using vexa::fldb::Status;
using Strings = std::vector<std::string>;

// UrlMailStore runs here on real files: tests plant a seed, open a store, type text and compare
// the offered candidates in order. Choosing a candidate or adding an address credits it in a use
// log kept beside the main snapshot, and those credits then outrank the shipped weights. The later
// tests fill that log until a background thread folds it into the use snapshot, with a hook and a
// wrapping file system showing when the fold starts and which thread does the syncing. Helpers
// that threads call back into must outlive the store.
class UrlMailStoreTest : public ::testing::Test {
 protected:
  // The "data" folder is not created here, so a test that plants nothing leaves that to Init.
  void SetUp() override {
    const char* scratch = std::getenv("VEXA_TEST_SCRATCH");
    root_ = fs::path(scratch ? scratch : "/tmp") /
            ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(root_);
    fs::create_directories(root_);
    seed_ = (root_ / "UrlMail.fldb").string();
  }
  // The snapshot is used twice: seed_ is what ClearUserDict restores from, and the copy under
  // "data" is the store's live file, which learning changes. A failed ASSERT ends this helper and
  // not the calling test.
  void Seed(const std::vector<SeedEntry>& entries) {
    ASSERT_EQ(urlmail::WriteUrlMailSnapshot(entries, seed_), Status::ok);
    fs::create_directories(root_ / "data");
    fs::copy_file(seed_, root_ / "data" / "url_mail.fldb", fs::copy_options::overwrite_existing);
  }
  UrlMailStore::Options Opts() const {
    UrlMailStore::Options o;
    o.data_directory = (root_ / "data").string();
    o.page_size = 2;  // several pages per lookup
    o.hot.association_enabled = true;
    o.hot.associate_self = true;
    // Use is credited under prefixes of 3 bytes or more, so choosing an address lifts it for "www"
    // but not for "ww".
    o.hot.min_prefix_association = 3;
    return o;
  }
  // The seed path is set before Init so that a later ClearUserDict restores this test's seed and
  // not the shipped one.
  void Open(UrlMailStore& store) {
    store.SetSeedPathForTesting(seed_);
    ASSERT_EQ(store.Init(Opts()), Status::ok);
  }
  // Types `text` from an empty composition and returns the offered texts.
  Strings Offer(UrlMailStore& store, const std::string& text) {
    // Without this the text would be appended to what was typed before, and the lookup would be
    // for both together.
    store.ClearState();
    std::vector<UrlMailEntry> out;
    EXPECT_EQ(store.PushAndQuery(text, &out), Status::ok);
    Strings texts;
    for (const UrlMailEntry& e : out) texts.push_back(e.text);
    return texts;
  }
  fs::path root_;
  std::string seed_;
};

TEST_F(UrlMailStoreTest, WeightsThenUseOrderTheMatches) {
  Seed({{"www.aa.com", 3, "www.aa.com"},
        {"www.ab.com", 7, "www.ab.com"},
        {"www.ac.com", 3, "www.ac.com"},
        {"www.b.org", 9, "www.b.org"}});
  UrlMailStore store;
  Open(store);
  EXPECT_EQ(Offer(store, "www.a"), (Strings{"www.ab.com", "www.aa.com", "www.ac.com"}));
  Offer(store, "www.a");
  ASSERT_EQ(store.SelectCandidate(2, nullptr), Status::ok);  // www.ac.com under "www.a"
  const Strings learned{"www.ac.com", "www.ab.com", "www.aa.com"};
  struct Case {
    const char* typed;
    Strings want;
  } cases[] = {
      {"www.a", learned},
      {"www", {"www.ac.com", "www.b.org", "www.ab.com", "www.aa.com"}},  // 3-byte prefix
      {"www.", {"www.ac.com", "www.b.org", "www.ab.com", "www.aa.com"}},
      {"www.ac", {"www.ac.com"}},
      {"ww", {"www.b.org", "www.ab.com", "www.aa.com", "www.ac.com"}},  // below 3 bytes
  };
  for (const Case& c : cases) EXPECT_EQ(Offer(store, c.typed), c.want) << c.typed;
}

TEST_F(UrlMailStoreTest, EmailDomainsFollowTheLocalPart) {
  // "qq.com" is stored without the "@", so it answers "q" but must stay out of the "@" lookups.
  Seed({{"@qq.com", 5, "@qq.com"}, {"@163.com", 9, "@163.com"}, {"qq.com", 1, "qq.com"}});
  UrlMailStore store;
  Open(store);
  EXPECT_EQ(Offer(store, "@"), (Strings{"@163.com", "@qq.com"}));
  EXPECT_EQ(Offer(store, "me@"), (Strings{"me@163.com", "me@qq.com"}));
  EXPECT_EQ(Offer(store, "me@q"), (Strings{"me@qq.com"}));
  EXPECT_EQ(Offer(store, "q"), (Strings{"qq.com"}));
}

TEST_F(UrlMailStoreTest, TypedTextIsOfferedAndLearned) {
  Seed({});
  UrlMailStore store;
  Open(store);
  std::vector<UrlMailEntry> out;
  // Backspaces on an empty composition are accepted and leave nothing typed, so there is nothing
  // to offer.
  ASSERT_EQ(store.PushAndQuery(std::string("\b\b", 2), &out), Status::ok);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(store.candidates_count(), 0u);
  ASSERT_EQ(store.PushAndQuery("me@new.cn", &out), Status::ok);
  // With no match the typed text itself is offered at weight 0; its key is the domain alone, while
  // the shown text keeps "me".
  EXPECT_EQ(out, (std::vector<UrlMailEntry>{{"@new.cn", 0, "me@new.cn"}}));
  EXPECT_EQ(store.SelectCandidate(1, nullptr), Status::invalid_param);
  std::string text;
  ASSERT_EQ(store.SelectCandidate(0, &text), Status::ok);
  EXPECT_EQ(text, "me@new.cn");
  store.ClearState();
  // Learning stored "@new.cn" without the local part, now at weight 1, so it completes another
  // user's address as well.
  ASSERT_EQ(store.PushAndQuery("you@n", &out), Status::ok);
  EXPECT_EQ(out, (std::vector<UrlMailEntry>{{"@new.cn", 1, "you@new.cn"}}));
  // From "you@n" the first backspace removes "n", then "x" is added and removed again.
  ASSERT_EQ(store.PushAndQuery("\bx\b", &out), Status::ok);  // back to "you@"
  EXPECT_EQ(store.composition(), "you@");
}

// Learning rewrites the store's file; the candidates already offered must
// still be chosen by what they showed.
TEST_F(UrlMailStoreTest, ChoosingAfterLearningGivesTheOfferedText) {
  Seed({{"www.aa.com", 3, "www.aa.com"}, {"www.ab.com", 7, "www.ab.com"}});
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(Offer(store, "www.a"), (Strings{"www.ab.com", "www.aa.com"}));
  for (int i = 0; i < 20; ++i)
    ASSERT_EQ(store.AddPhraseToStore("www.new" + std::to_string(i) + ".com"), Status::ok);
  std::string text;
  ASSERT_EQ(store.SelectCandidate(1, &text), Status::ok);
  EXPECT_EQ(text, "www.aa.com");
  EXPECT_EQ(Offer(store, "www.a"), (Strings{"www.aa.com", "www.ab.com"}));
}

TEST_F(UrlMailStoreTest, CommittingAShippedAddressKeepsItsWeight) {
  Seed({{"www.big.com", 50, "www.big.com"}, {"www.bit.com", 10, "www.bit.com"}});
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(store.AddPhraseToStore("www.big.com"), Status::ok);
  ASSERT_EQ(store.AddPhraseToStore("www.bit.com"), Status::ok);
  ASSERT_EQ(store.AddPhraseToStore("www.bit.com"), Status::ok);
  std::vector<UrlMailEntry> out;
  ASSERT_EQ(store.PushAndQuery("www.bi", &out), Status::ok);
  EXPECT_EQ(out, (std::vector<UrlMailEntry>{{"www.bit.com", 10, "www.bit.com"},
                                            {"www.big.com", 50, "www.big.com"}}));
}

TEST_F(UrlMailStoreTest, LearnedAddressesSurviveReopeningAndClearRestoresTheSeed) {
  Seed({{"www.seed.com", 5, "www.seed.com"}});
  {
    UrlMailStore store;
    Open(store);
    ASSERT_EQ(store.AddPhraseToStore("www.mine.com"), Status::ok);
  }
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(store.Init(Opts()), Status::ok);  // a second reload of the same store
  // Learned and credited under its prefixes, so first for "www." after a restart.
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.mine.com", "www.seed.com"}));
  ASSERT_EQ(store.ClearUserDict(), Status::ok);
  EXPECT_TRUE(store.initialized());
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.seed.com"}));
  // With the seed file gone, the next clear has nothing to restore from and must end with an empty
  // store, not an error.
  fs::remove(seed_);
  ASSERT_EQ(store.AddPhraseToStore("www.mine.com"), Status::ok);
  ASSERT_EQ(store.ClearUserDict(), Status::ok);  // no seed: an empty store
  // The single result is the typed text itself, offered because nothing matches.
  EXPECT_EQ(Offer(store, "www."), (Strings{"www."}));
}

TEST_F(UrlMailStoreTest, ClearReportsAFileThatCouldNotBeRemoved) {
  Seed({{"www.seed.com", 5, "www.seed.com"}});
  UrlMailStore store;
  Open(store);
  // Putting a non-empty directory in place of the use snapshot makes a plain remove fail even for
  // root, which changed permissions would not do.
  fs::remove(root_ / "data" / "url_mail.hotsnap");
  fs::create_directories(root_ / "data" / "url_mail.hotsnap" / "inside");  // cannot be removed
  // The failure is reported, yet the store has to come back open with the seed's content.
  EXPECT_EQ(store.ClearUserDict(), Status::io_error);
  EXPECT_TRUE(store.initialized());
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.seed.com"}));
}

TEST_F(UrlMailStoreTest, DamagedStoreIsSetAsideAndReplaced) {
  fs::create_directories(root_ / "data");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store opens.
  std::ofstream(root_ / "data" / "url_mail.fldb") << "not a snapshot";
  UrlMailStore store;
  Open(store);
  ASSERT_EQ(store.AddPhraseToStore("www.after.com"), Status::ok);
  EXPECT_EQ(Offer(store, "www."), (Strings{"www.after.com"}));
  int aside = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "data")) {
    // The comparison adds 1 for a name that starts with the prefix and 0 otherwise.
    aside += entry.path().filename().string().rfind("url_mail.fldb.damaged-", 0) == 0;
  }
  EXPECT_EQ(aside, 1);
}

TEST_F(UrlMailStoreTest, StatusesOfInitAndUse) {
  UrlMailStore store;
  std::vector<UrlMailEntry> out;
  EXPECT_EQ(store.PushAndQuery("a", &out), Status::not_initialized);
  EXPECT_EQ(store.SelectCandidate(0, nullptr), Status::not_initialized);
  EXPECT_EQ(store.AddPhraseToStore("a"), Status::not_initialized);
  EXPECT_EQ(store.ClearUserDict(), Status::not_initialized);
  EXPECT_EQ(store.Init(UrlMailStore::Options{}), Status::invalid_param);
  // A folder cannot be created below a regular file, which gives Init a reliable io_error. The
  // same store must still accept a proper Init afterwards.
  std::ofstream(root_ / "file").close();
  UrlMailStore::Options o;
  o.data_directory = (root_ / "file" / "below").string();
  EXPECT_EQ(store.Init(o), Status::io_error);
  EXPECT_FALSE(store.initialized());
  // These helpers work on a store that is not open. An empty name selects the default file, a
  // trailing slash is not doubled, and an empty folder gives an empty path.
  EXPECT_EQ(store.BuildSnapshotPath("d/", ""), "d/url_mail.fldb");
  EXPECT_EQ(store.BuildSnapshotPath("", "x"), "");
  EXPECT_EQ(store.ExtractQueryKey("me@x.cn"), "@x.cn");
  o.data_directory = (root_ / "fresh").string();
  ASSERT_EQ(store.Init(o), Status::ok);
  EXPECT_EQ(store.PushAndQuery("a", nullptr), Status::invalid_param);
  EXPECT_EQ(store.AddPhraseToStore(""), Status::invalid_param);
}

// What the folding thread reports: how many folds it began, and (when asked
// to) a hold on the first one until the test lets it go.
class FoldEvents {
 public:
  explicit FoldEvents(bool hold_first) : held_(hold_first) {}
  // The returned function holds a pointer to this object, so the object must outlive the store
  // whose thread calls it.
  std::function<void()> Hook() {
    return [this] {
      std::unique_lock<std::mutex> lock(mutex_);
      // Counted and announced before the wait, so a test can see that the fold has begun while it
      // is still held.
      ++begun_;
      changed_.notify_all();
      // Waiting releases the mutex, which lets WaitForBegun and Release get in; when nothing is
      // held the call returns at once.
      changed_.wait(lock, [this] { return !held_; });
    };
  }
  // The wait is a safety net only; a fold is asked for by the log's size.
  bool WaitForBegun(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] { return begun_ >= count; });
  }
  // The hold is not set again, so later folds pass straight through the hook.
  void Release() {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  // Both values are shared between the test and the folding thread, and are read and changed under
  // mutex_ once the hook is in use.
  int begun_ = 0;
  bool held_;
};

class UrlMailFoldTest : public UrlMailStoreTest {
 protected:
  static constexpr uint64_t kLogBound = 64 * 1024;  // folded from half of it on
  UrlMailStore::Options FoldOpts() const {
    UrlMailStore::Options o = Opts();
    o.hot.max_wal_bytes = kLogBound;
    // Every address in the use order, so that equal counts keep one order
    // however they were reached.
    o.hot.top_list_capacity = 4096;
    return o;
  }
  // The folding thread empties the log by removing and creating it again:
  // between the two there is none.
  uint64_t LogBytes() const {
    std::error_code missing;
    const uint64_t size = fs::file_size(root_ / "data" / "url_mail.hotwal", missing);
    return missing ? 0 : size;
  }
  static std::string Address(int i) { return "www.s" + std::to_string(i) + ".com"; }
  // Learns addresses until the use log asks for a fold; some are chosen more
  // than once, so that the use order depends on every credit.
  int LearnPastTheFoldThreshold(UrlMailStore& store) {
    int learned = 0;
    // The loop ends once the log is seen at 32768 bytes or more, half the bound, which is where a
    // fold is asked for.
    while (LogBytes() < kLogBound / 2) {
      // Credits cycle through 1, 2, 3 and 4: address 0 is added once, address 3 four times,
      // address 4 once again. A lost credit can therefore change the order.
      for (int again = 0; again <= learned % 4; ++again) {
        EXPECT_EQ(store.AddPhraseToStore(Address(learned)), Status::ok);
      }
      ++learned;
    }
    return learned;
  }
  // Sorting both sides checks that no address is lost or doubled; the order of the offers is
  // compared separately by the tests.
  void ExpectEveryAddressOffered(UrlMailStore& store, int learned) {
    Strings offered = Offer(store, "www.s");
    std::sort(offered.begin(), offered.end());
    Strings want;
    for (int i = 0; i < learned; ++i) want.push_back(Address(i));
    std::sort(want.begin(), want.end());
    EXPECT_EQ(offered, want);
  }
};

TEST_F(UrlMailFoldTest, LearningPastTheThresholdFoldsAndLosesNothing) {
  Seed({});
  int learned = 0;
  Strings before;
  {
    FoldEvents events(false);  // outlives the store's folding thread
    UrlMailStore store;
    store.SetSeedPathForTesting(seed_);
    store.SetHotLogFoldHookForTesting(events.Hook());
    ASSERT_EQ(store.Init(FoldOpts()), Status::ok);
    learned = LearnPastTheFoldThreshold(store);
    ASSERT_TRUE(events.WaitForBegun(1));
    // These go in while the fold may still be running, so they must survive whether or not it has
    // already emptied the log.
    for (int i = 0; i < 5; ++i) ASSERT_EQ(store.AddPhraseToStore(Address(learned++)), Status::ok);
    // Taken after the last credit, as the order the reopened store has to reproduce.
    before = Offer(store, "www.s");
    EXPECT_LE(LogBytes(), kLogBound);
  }
  // Checked once the store is gone, so its thread can no longer be writing the file.
  EXPECT_GT(fs::file_size(root_ / "data" / "url_mail.hotsnap"), 0u);
  UrlMailStore store;
  ASSERT_EQ(store.Init(FoldOpts()), Status::ok);
  EXPECT_EQ(Offer(store, "www.s"), before);
  ExpectEveryAddressOffered(store, learned);
}

// The folder's thread starts with the first sync or fold it has to make: a
// store that is opened and read runs no thread of its own.
TEST_F(UrlMailFoldTest, NoThreadUntilTheUseLogNeedsOne) {
  Seed({});
  const auto threads = [] {
    // Linux lists one entry per thread of the process in this folder, so the distance is the
    // number of running threads.
    return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator());
  };
  // Counted before the store is built, so a thread started by the constructor, Init or a lookup
  // would show.
  const auto before = threads();
  UrlMailStore store;
  ASSERT_EQ(store.Init(FoldOpts()), Status::ok);
  (void)Offer(store, "www.s");
  EXPECT_EQ(threads(), before);
}

TEST_F(UrlMailFoldTest, ShutdownDuringAFoldJoinsTheFoldingThread) {
  Seed({});
  FoldEvents events(true);
  // Held by pointer so that another thread can destroy the store while this one lets the fold go.
  auto store = std::make_unique<UrlMailStore>();
  store->SetHotLogFoldHookForTesting(events.Hook());
  ASSERT_EQ(store->Init(FoldOpts()), Status::ok);
  const int learned = LearnPastTheFoldThreshold(*store);
  ASSERT_TRUE(events.WaitForBegun(1));  // the fold is held at its start
  // Answered while the fold is still held, so a lookup must not wait for a fold to end.
  const Strings before = Offer(*store, "www.s");
  // Destroying the store waits for its folding thread, which is itself waiting for Release; doing
  // both in turn on one thread would hang. Release may come before or after the destructor starts,
  // and both orders must work.
  std::thread closer([&] { store.reset(); });
  events.Release();
  // The old store must be completely gone before another opens the same files.
  closer.join();
  UrlMailStore reopened;
  ASSERT_EQ(reopened.Init(FoldOpts()), Status::ok);
  EXPECT_EQ(Offer(reopened, "www.s"), before);
  ExpectEveryAddressOffered(reopened, learned);
}

// The POSIX file system, noting which thread syncs which file.
class SyncWatch : public vexa::fldb::FileSystem {
 public:
  struct Sync {
    std::string path;
    std::thread::id thread;
  };
  // A file opened successfully is wrapped so that its syncs are noted; on failure the output is
  // left alone. The other operations go straight to the real file system.
  Status OpenWritable(const std::string& path, OpenMode open_mode, uint32_t mode,
                      std::unique_ptr<vexa::fldb::WritableFile>* out) override {
    std::unique_ptr<vexa::fldb::WritableFile> file;
    const Status s = real_->OpenWritable(path, open_mode, mode, &file);
    if (s == Status::ok) *out = std::make_unique<Watched>(this, path, std::move(file));
    return s;
  }
  Status Map(const std::string& path, vexa::fldb::SnapshotMapping* out) override {
    return real_->Map(path, out);
  }
  Status FileSize(const std::string& path, uint64_t* size, bool* exists) override {
    return real_->FileSize(path, size, exists);
  }
  Status Rename(const std::string& from, const std::string& to) override {
    return real_->Rename(from, to);
  }
  Status Remove(const std::string& path) override { return real_->Remove(path); }
  Status CreateDir(const std::string& path, uint32_t mode) override {
    return real_->CreateDir(path, mode);
  }
  Status SyncDir(const std::string& path) override { return real_->SyncDir(path); }

  // Waits (with a safety net only) until a synced path holds `part`.
  bool WaitForSyncOf(const std::string& part) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::minutes(2), [&] {
      return std::any_of(syncs_.begin(), syncs_.end(),
                         [&](const Sync& s) { return s.path.find(part) != std::string::npos; });
    });
  }
  // Returns a copy made under the lock, so the caller can walk it while another thread adds more.
  std::vector<Sync> syncs() {
    std::lock_guard<std::mutex> lock(mutex_);
    return syncs_;
  }

 private:
  class Watched : public vexa::fldb::WritableFile {
   public:
    Watched(SyncWatch* watch, std::string path, std::unique_ptr<vexa::fldb::WritableFile> file)
        : watch_(watch), path_(std::move(path)), file_(std::move(file)) {}
    Status Append(const void* data, size_t len) override { return file_->Append(data, len); }
    Status WriteAt(uint64_t offset, const void* data, size_t len) override {
      return file_->WriteAt(offset, data, len);
    }
    // Noted on the calling thread, whose id is what the test compares, and before the real sync,
    // so one that fails is recorded as well.
    Status Sync() override {
      watch_->Note(path_);
      return file_->Sync();
    }
    Status Truncate(uint64_t size) override { return file_->Truncate(size); }
    Status Close() override { return file_->Close(); }

   private:
    // Not owned: the SyncWatch must outlive the files it hands out, so tests declare it before the
    // store.
    SyncWatch* watch_;
    std::string path_;
    std::unique_ptr<vexa::fldb::WritableFile> file_;
  };
  void Note(const std::string& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    syncs_.push_back({path, std::this_thread::get_id()});
    changed_.notify_all();
  }

  vexa::fldb::FileSystem* real_ = vexa::fldb::DefaultFileSystem();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sync> syncs_;
};

// The choosing thread only appends to the use log: syncing it and folding it
// into the use snapshot happen on the store's own thread.
TEST_F(UrlMailFoldTest, TheChoosingThreadNeitherSyncsNorFoldsTheUseLog) {
  Seed({});
  SyncWatch watch;
  // Marks where the syncs made during Init end; those may run on the test's thread and are skipped
  // in the check below.
  size_t opening_syncs = 0;
  {
    UrlMailStore store;
    UrlMailStore::Options o = FoldOpts();
    o.hot.file_system = &watch;
    ASSERT_EQ(store.Init(o), Status::ok);
    opening_syncs = watch.syncs().size();  // opening the log is Init's work
    LearnPastTheFoldThreshold(store);
    // A sync of the use snapshot shows that a fold is under way; leaving the block then closes the
    // store before the list is read.
    ASSERT_TRUE(watch.WaitForSyncOf(".hotsnap"));
  }
  const std::vector<SyncWatch::Sync> syncs = watch.syncs();
  size_t log_syncs = 0;
  for (size_t i = opening_syncs; i < syncs.size(); ++i) {
    // Syncs made while the store closes are in this range too, so those must also stay off the
    // test's thread.
    EXPECT_NE(syncs[i].thread, std::this_thread::get_id()) << syncs[i].path;
    log_syncs += syncs[i].path.find(".hotwal") != std::string::npos;
  }
  // Without this the loop could pass by having seen no log sync at all.
  EXPECT_GT(log_syncs, 0u);
}

}  // namespace
}  // namespace vexa::keyflow
