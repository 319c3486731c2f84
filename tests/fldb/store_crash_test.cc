// A child process runs random changes, snapshot writes (also automatic ones
// on the writer thread) and bulk imports on a real folder and is killed once
// it has acknowledged a random number of them (wherever it then is: the kill
// depends on a count, not on time, so a loaded machine changes nothing);
// every reopening must succeed and show the changes the child acknowledged
// (plus, possibly, the one in flight).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>

#include "store_model.h"
#include "test_util.h"

namespace vexa::fldb {
namespace {

using testing::Model;

constexpr uint64_t kSeed = 77;

[[noreturn]] void RunChild(const InitOptions& opts, const std::string& path, uint64_t first,
                           int fd) {
  LexiconStore store;
  if (store.Init(opts) != Status::ok) _exit(3);
  for (uint64_t i = first; i < first + 1000000; ++i) {
    const testing::Op op = testing::MakeOp(kSeed, i, 29);
    Status st = testing::ApplyToStore(&store, op, path);
    while (st == Status::busy_mutating)
      st = testing::ApplyToStore(&store, op, path);  // a writer runs
    if (st != Status::ok) _exit(4);
    if (::write(fd, &i, sizeof(i)) != sizeof(i)) _exit(5);
  }
  _exit(0);
}

// Kills the child once it has acknowledged `count` ops. Returns the last
// acknowledged op, or first - 1 when there was none.
uint64_t KillAfter(const InitOptions& opts, const std::string& path, uint64_t first,
                   uint64_t count) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(opts, path, first, fds[1]);
  }
  ::close(fds[1]);
  uint64_t last = first - 1, v = 0;
  for (uint64_t seen = 0; seen < count && ::read(fds[0], &v, sizeof(v)) == sizeof(v); ++seen) {
    last = v;
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status)) << "child ended by itself: " << WEXITSTATUS(status);
  while (::read(fds[0], &v, sizeof(v)) == sizeof(v)) last = v;
  ::close(fds[0]);
  return last;
}

struct CrashCase {
  PrimaryKeyMode mode;
  uint8_t fsync_mode;
  uint32_t auto_snapshot_entries;  // 0: the default threshold
};

class StoreCrashTest : public ::testing::TestWithParam<CrashCase> {};

TEST_P(StoreCrashTest, ReopensToTheAcknowledgedChanges) {
  const std::string dir = testing::ScratchDir("crash" + std::to_string(int(GetParam().mode)) +
                                              std::to_string(GetParam().fsync_mode));
  const std::string path = dir + "/lex.fldb";
  InitOptions opts;
  opts.snapshot_path = path.c_str();
  opts.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
  opts.fsync_mode = GetParam().fsync_mode;
  opts.primary_key_mode = GetParam().mode;
  if (GetParam().auto_snapshot_entries) {
    opts.auto_snapshot_entry_threshold = GetParam().auto_snapshot_entries;
  }
  Model model(opts.primary_key_mode, opts.primary_key_flag);
  std::mt19937 rng(1);
  uint64_t next = 1;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE(round);
    const uint64_t last = KillAfter(opts, path, next, 1 + rng() % 120);
    for (; next <= last; ++next) model.Apply(testing::MakeOp(kSeed, next, 29));
    Model with_next = model;
    with_next.Apply(testing::MakeOp(kSeed, next, 29));
    LexiconStore store;
    ASSERT_EQ(store.Init(opts), Status::ok);
    if (testing::SameContent(store, model)) continue;
    ASSERT_TRUE(testing::SameContent(store, with_next)) << "acknowledged up to op " << last;
    model = with_next;
    ++next;
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreCrashTest,
                         ::testing::Values(CrashCase{PrimaryKeyMode::keep_all, 0, 0},
                                           CrashCase{PrimaryKeyMode::unique_code_extra, 0, 0},
                                           CrashCase{PrimaryKeyMode::one_per_code, 2, 0},
                                           CrashCase{PrimaryKeyMode::keep_all, 1, 6},
                                           CrashCase{PrimaryKeyMode::one_per_code, 0, 3}),
                         [](const auto& info) {
                           return "mode" + std::to_string(int(info.param.mode)) + "_fsync" +
                                  std::to_string(int(info.param.fsync_mode)) + "_auto" +
                                  std::to_string(info.param.auto_snapshot_entries);
                         });

// A second process opening a store that one has open: refused with a line
// that names the holder; the first keeps working and loses nothing (before,
// each one's snapshot emptied the shared log and dropped the other's
// changes). A read-only open still reads beside the writer.
TEST(StoreProcesses, SecondWriterIsRefused) {
  const std::string path = testing::ScratchDir("twoproc") + "/lex.fldb";
  InitOptions opts;
  opts.snapshot_path = path.c_str();
  opts.auto_snapshot_entry_threshold = 16;  // snapshots while the other tries
  int opened[2], go[2];
  ASSERT_EQ(::pipe(opened), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(opened[0]);
    ::close(go[1]);
    LexiconStore store;
    if (store.Init(opts) != Status::ok) _exit(3);
    if (store.Upsert("first", ExtraView::Number(1), "p") != Status::ok) _exit(4);
    char c = 1;
    if (::write(opened[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) _exit(5);
    for (int i = 0; i < 200; ++i) {
      if (store.Upsert("k" + std::to_string(i), ExtraView::Number(1), "p") != Status::ok) _exit(6);
    }
    _exit(0);
  }
  ::close(opened[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(opened[0], &c, 1), 1);
  {
    LexiconStore second;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(second.Init(opts), Status::permission_denied);
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("in process " + std::to_string(pid)),
              std::string::npos);
    InitOptions ro = opts;
    ro.read_only = true;
    LexiconStore reader;
    ASSERT_EQ(reader.Init(ro), Status::ok);
    EXPECT_EQ(reader.LookupExact("first", 0, 5).value.size(), 1u);
    EXPECT_EQ(reader.Upsert("x", ExtraView::Number(1), "p"), Status::permission_denied);
  }
  ASSERT_EQ(::write(go[1], &c, 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(opened[0]);
  ::close(go[1]);
  LexiconStore store;
  ASSERT_EQ(store.Init(opts), Status::ok);
  EXPECT_EQ(store.LookupExact("first", 0, 5).value.size(), 1u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(store.LookupExact("k" + std::to_string(i), 0, 5).value.size(), 1u) << i;
  }
}

}  // namespace
}  // namespace vexa::fldb
