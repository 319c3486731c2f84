// Writes that hit the file-size limit of the process (RLIMIT_FSIZE) on a
// real file system: a failed change leaves the log and the lookups as they
// were, a failed snapshot write leaves the old snapshot valid.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include "store_model.h"
#include "test_util.h"

namespace vexa::fldb {
namespace {

uint64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// Runs in a child so that the limit stays there. Returns the failed check's
// number, 0 when all held.
int ChildBody(const std::string& path) {
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.fsync_mode = vexa::fldb::kFsyncEveryChange;
  auto owned = std::make_unique<LexiconStore>();
  LexiconStore& store = *owned;
  if (store.Init(o) != Status::ok) return 1;
  for (int i = 0; i < 50; ++i)
    (void)store.Upsert("c" + std::to_string(i), ExtraView::Number(1), "p");
  if (store.WriteSnapshot(path, nullptr, nullptr) != Status::ok) return 2;
  if (store.Upsert("logged", ExtraView::Number(1), "x") != Status::ok) return 3;
  const uint64_t snapshot_size = FileSize(path);
  const std::string log_path = path + ".wal";
  ::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit: raising a hard limit again takes CAP_SYS_RESOURCE,
  // which a container's root lacks.
  struct rlimit old {};
  if (::getrlimit(RLIMIT_FSIZE, &old) != 0) return 4;
  struct rlimit lim = old;
  lim.rlim_cur = FileSize(log_path) + 40;
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < lim.rlim_cur) return 4;
  if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) return 4;
  const std::string phrase(64, 'z');
  int ok_writes = 0;
  Status st = Status::ok;
  for (; ok_writes < 10; ++ok_writes) {
    const uint64_t before = FileSize(log_path);
    st = store.Upsert("big" + std::to_string(ok_writes), ExtraView::Number(1), phrase);
    if (st != Status::ok) {
      if (FileSize(log_path) != before) return 5;
      break;
    }
  }
  if (st != Status::io_error) return 6;
  if (!testing::StoreItems(store, "big" + std::to_string(ok_writes)).empty()) return 7;
  if (store.WriteSnapshot(path, nullptr, nullptr) != Status::io_error) return 8;
  if (FileSize(path) != snapshot_size) return 9;
  if (::setrlimit(RLIMIT_FSIZE, &old) != 0) return 10;
  owned.reset();  // a second writer of the store is refused while it is open
  LexiconStore again;
  if (again.Init(o) != Status::ok) return 11;
  if (testing::StoreItems(again, "logged").size() != 1) return 12;
  if (testing::StoreItems(again, "c7").size() != 1) return 13;
  return 0;
}

TEST(StoreFileSizeLimit, FailedWritesChangeNothing) {
  const std::string path = testing::ScratchDir("fsize") + "/lex.fldb";
  const pid_t pid = ::fork();
  if (pid == 0) _exit(ChildBody(path));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_EQ(code, 0) << "failed check " << code
                     << (code == 4 ? " (the file-size limit could not be lowered)" : "");
}

}  // namespace
}  // namespace vexa::fldb
