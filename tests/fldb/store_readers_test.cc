// Read-only opens of a store on real files while a writer in another thread
// logs acknowledged batches and swaps snapshots (in the foreground and on its
// snapshot thread) as it goes.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forwarding_file_system.h"
#include "store_model.h"
#include "test_util.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb {
namespace {

using testing::StoreItems;

constexpr int kEntriesPerBatch = 3;

std::string EntryCode(int batch, int entry) {
  return "b" + std::to_string(batch) + "-" + std::to_string(entry);
}

// The writer and the reader keep within a few steps of each other, so that
// the writer's swaps fall among the opens however the machine schedules the
// two threads: the writer starts batch i only after open 2i began, and open
// k only after k / 3 batches were acknowledged. Neither waits for the other
// to finish a step.
constexpr int kOpens = 1200;
constexpr int kOpensBeforeBatch = 2;
constexpr int kOpensPerAcknowledged = 3;

struct Pace {
  std::mutex mutex;
  std::condition_variable changed;
  int opens_started = 0;
  int batches_started = 0;
  int acknowledged = 0;  // batches whose WriteWal answered ok
  bool reader_done = false;
};

// Every open answers ok, and shows every batch acknowledged before it
// began, and no open misses a batch below one it shows.
TEST(StoreReaders, ReadOnlyOpensRacingSnapshotSwapsMissNoAcknowledgedBatch) {
  const std::string path = testing::ScratchDir("roracing") + "/lex.fldb";
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.fsync_mode = kFsyncByThresholds;
  std::atomic<int> writer_failures{0};
  std::atomic<int> swaps{0}, background_swaps{0};
  auto writer = std::make_unique<LexiconStore>();
  ASSERT_EQ(writer->Init(o), Status::ok);
  // A first snapshot, so that every open has one to read.
  ASSERT_EQ(writer->Upsert("first", ExtraView::Number(1), "p"), Status::ok);
  ASSERT_EQ(writer->WriteSnapshot(path, nullptr, nullptr), Status::ok);

  Pace pace;
  std::thread writing([&] {
    for (int batch = 0;; ++batch) {
      {
        std::unique_lock<std::mutex> lock(pace.mutex);
        pace.changed.wait(lock, [&] {
          return pace.reader_done || pace.opens_started > kOpensBeforeBatch * batch;
        });
        if (pace.reader_done) break;
        pace.batches_started = batch + 1;
      }
      bool ok = true;
      for (int e = 0; e < kEntriesPerBatch; ++e) {
        ok = writer->Upsert(EntryCode(batch, e), ExtraView::Number(1), "p") == Status::ok && ok;
      }
      ok = writer->WriteWal(false) == Status::ok && ok;
      if (!ok) ++writer_failures;
      {
        std::lock_guard<std::mutex> lock(pace.mutex);
        pace.acknowledged = batch + 1;
      }
      pace.changed.notify_all();
      // Swaps of both kinds: one in the foreground, one that runs on the
      // snapshot thread while the next batches are logged (their records
      // then move to the new log).
      if (batch % 3 == 0) {
        if (writer->WriteSnapshot(path, nullptr, nullptr) == Status::ok) {
          ++swaps;
        } else {
          ++writer_failures;
        }
      } else if (batch % 3 == 1) {
        const Status s = writer->WriteSnapshotAsync(
            path,
            [](Status done, void* user) {
              if (done != Status::ok) ++*static_cast<std::atomic<int>*>(user);
            },
            &writer_failures);
        if (s == Status::ok) {
          ++background_swaps;
        } else if (s != Status::busy_mutating) {
          ++writer_failures;
        }
      }
    }
  });

  InitOptions ro;
  ro.snapshot_path = path.c_str();
  ro.read_only = true;
  int failed_opens = 0, missing_acknowledged = 0, missing_below_later = 0;
  for (int open = 0; open < kOpens; ++open) {
    int acknowledged_before = 0;
    {
      std::unique_lock<std::mutex> lock(pace.mutex);
      pace.changed.wait(lock, [&] { return pace.acknowledged >= open / kOpensPerAcknowledged; });
      ++pace.opens_started;
      acknowledged_before = pace.acknowledged;
    }
    pace.changed.notify_all();
    LexiconStore reader;
    const Status s = reader.Init(ro);
    if (s != Status::ok) {
      ++failed_opens;
      ADD_FAILURE() << "open " << open << ": " << StatusToString(s);
      continue;
    }
    // Batches the writer may have logged by now, whole or in part.
    int logged = 0;
    {
      std::lock_guard<std::mutex> lock(pace.mutex);
      logged = pace.batches_started;
    }
    int highest_seen = -1;
    std::vector<bool> whole(size_t(logged), false);
    for (int b = 0; b < logged; ++b) {
      int seen = 0;
      for (int e = 0; e < kEntriesPerBatch; ++e) {
        const auto found = reader.LookupExact(EntryCode(b, e), 0, 2);
        EXPECT_EQ(found.status, Status::ok);
        seen += found.value.size() == 1 ? 1 : 0;
      }
      whole[size_t(b)] = seen == kEntriesPerBatch;
      if (seen > 0) highest_seen = b;
    }
    for (int b = 0; b < logged; ++b) {
      if (whole[size_t(b)]) continue;
      if (b < acknowledged_before) ++missing_acknowledged;
      if (b < highest_seen) ++missing_below_later;
      if (b < acknowledged_before || b < highest_seen) {
        ADD_FAILURE() << "open " << open << " misses batch " << b
                      << " (acknowledged before it: " << acknowledged_before
                      << ", highest seen: " << highest_seen << ")";
      }
    }
    if (StoreItems(reader, "first").empty()) ++missing_acknowledged;
  }
  {
    std::lock_guard<std::mutex> lock(pace.mutex);
    pace.reader_done = true;
  }
  pace.changed.notify_all();
  writing.join();
  writer.reset();  // waits for a snapshot still being written

  EXPECT_EQ(writer_failures.load(), 0);
  EXPECT_EQ(failed_opens, 0);
  EXPECT_EQ(missing_acknowledged, 0);
  EXPECT_EQ(missing_below_later, 0);
  // The writer kept pace: every kind of swap happened among the opens.
  int acknowledged = 0;
  {
    std::lock_guard<std::mutex> lock(pace.mutex);
    acknowledged = pace.acknowledged;
  }
  EXPECT_GE(acknowledged, kOpens / kOpensPerAcknowledged - 1);
  EXPECT_GT(swaps.load(), 0);
  EXPECT_GT(background_swaps.load(), 0);
  std::printf("%d opens, %d batches, %d swaps, %d on the snapshot thread\n", kOpens, acknowledged,
              swaps.load(), background_swaps.load());
}

// The POSIX file system with hooks: after a file was mapped (read), and
// before and after a rename.
class HookedFileSystem : public testing::ForwardingFileSystem {
 public:
  std::function<void(const std::string& path)> after_map;
  std::function<void(const std::string&to)> before_rename, after_rename;

  Status Map(const std::string& path, SnapshotMapping* out) override {
    const Status s = fs_->Map(path, out);
    if (after_map) after_map(path);
    return s;
  }
  Status Rename(const std::string& from, const std::string& to) override {
    if (before_rename) before_rename(to);
    const Status s = fs_->Rename(from, to);
    if (after_rename) after_rename(to);
    return s;
  }
};

// One step of one thread that the other waits for.
class Signal {
 public:
  void Raise() {
    std::lock_guard<std::mutex> lock(mutex_);
    raised_ = true;
    changed_.notify_all();
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return raised_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool raised_ = false;
};

// A snapshot written while changes come in replaces the log, after its own
// rename, by a new generation holding those changes. A read-only open that
// read the new snapshot and the old log, and meets that replacement before
// it replays, replays the log it read: it shows every change, also those
// logged during the snapshot write. Each step of the two threads waits for
// the other's, so every round meets the replacement at the same point.
TEST(StoreReaders, ReadOnlyOpenMeetsTheLogReplacedBehindANewSnapshot) {
  const std::string path = testing::ScratchDir("rologswap") + "/lex.fldb";
  const std::string log_path = path + ".wal";
  HookedFileSystem writer_fs;
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.file_system = &writer_fs;
  LexiconStore writer;
  ASSERT_EQ(writer.Init(o), Status::ok);

  struct Round {
    LexiconStore* writer;
    int batch = 0;
    bool logged = false;
    Status status = Status::ok;
  };
  auto log_batch = [](LexiconStore* store, int batch) {
    Status s = Status::ok;
    for (int e = 0; e < kEntriesPerBatch && s == Status::ok; ++e) {
      s = store->Upsert(EntryCode(batch, e), ExtraView::Number(1), "p");
    }
    return s == Status::ok ? store->WriteWal(false) : s;
  };
  int next_batch = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Batches in the log before the snapshot: the more there are, the
    // further the new log's records lie from where the old one's end.
    for (int i = 0; i <= round % 5; ++i) ASSERT_EQ(log_batch(&writer, next_batch++), Status::ok);
    Round r{&writer, next_batch++};
    Signal at_log_rename, reader_read_log, log_renamed;
    writer_fs.before_rename = [&](const std::string& to) {
      if (to != log_path) return;
      at_log_rename.Raise();
      reader_read_log.Wait();
    };
    bool replaced = false;  // written by the writing thread, read after the join
    writer_fs.after_rename = [&](const std::string& to) {
      if (to != log_path) return;
      replaced = true;
      log_renamed.Raise();
    };
    std::thread writing([&] {
      // A batch logged while the snapshot is written (acknowledged before
      // the reader opens).
      const Status s = writer.WriteSnapshot(
          path,
          [](size_t, size_t, void* user) {
            auto* r = static_cast<Round*>(user);
            if (r->logged) return;
            r->logged = true;
            Status st = Status::ok;
            for (int e = 0; e < kEntriesPerBatch && st == Status::ok; ++e) {
              st = r->writer->Upsert(EntryCode(r->batch, e), ExtraView::Number(1), "p");
            }
            r->status = st == Status::ok ? r->writer->WriteWal(false) : st;
          },
          &r);
      if (s != Status::ok) r.status = s;
      // Without a replacement (a fault the checks below report) the reader
      // waits for nothing.
      at_log_rename.Raise();
      log_renamed.Raise();
    });
    at_log_rename.Wait();

    HookedFileSystem reader_fs;
    bool met = false;
    reader_fs.after_map = [&](const std::string& mapped) {
      if (mapped != log_path || met) return;
      met = true;
      reader_read_log.Raise();
      log_renamed.Wait();
    };
    InitOptions ro;
    ro.snapshot_path = path.c_str();
    ro.read_only = true;
    ro.file_system = &reader_fs;
    LexiconStore reader;
    const Status opened = reader.Init(ro);
    reader_read_log.Raise();  // also when the open never read the log
    writing.join();
    writer_fs.before_rename = nullptr;
    writer_fs.after_rename = nullptr;

    ASSERT_TRUE(r.logged) << "the snapshot write reported no progress";
    ASSERT_EQ(r.status, Status::ok);
    EXPECT_TRUE(replaced);
    EXPECT_TRUE(met);
    ASSERT_EQ(opened, Status::ok);
    std::vector<int> missing;
    for (int b = 0; b < next_batch; ++b) {
      for (int e = 0; e < kEntriesPerBatch; ++e) {
        if (StoreItems(reader, EntryCode(b, e)).empty()) {
          missing.push_back(b);
          break;
        }
      }
    }
    EXPECT_EQ(missing, std::vector<int>{});
  }
}

}  // namespace
}  // namespace vexa::fldb
