// An open store on a real file system meeting what its host and the user do:
// failed opens, files touched or copied over, damaged snapshots opened with
// salvage, signals blocked by the host, files removed under a writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>

#include "forwarding_file_system.h"
#include "store_model.h"
#include "test_util.h"
#include "vexa/fldb/bulk_builder.h"

namespace vexa::fldb {
namespace {

using testing::StoreItems;

[[maybe_unused]] std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A file system that is mounted read-only: nothing can be created.
class ReadOnlyFileSystem : public testing::ForwardingFileSystem {
 public:
  Status OpenWritable(const std::string&, OpenMode, uint32_t,
                      std::unique_ptr<WritableFile>*) override {
    errno = EROFS;
    return Status::io_error;
  }
  Status LockFile(const std::string&, bool, bool, std::unique_ptr<FileLock>* out,
                  int64_t* holder) override {
    out->reset();
    *holder = 0;
    errno = EROFS;
    return Status::io_error;
  }
  Status CreateDir(const std::string& path, uint32_t mode) override {
    return fs_->CreateDir(path, mode);  // the folders exist already
  }
};

// Every public call of a store that is not open answers not_initialized,
// and the statistics are empty, whichever way its open failed.
TEST(StoreFaults, CallsAfterAFailedOpen) {
  const std::string dir = testing::ScratchDir("failedinit");
  const std::string path = dir + "/lex.fldb";
  const std::string under_file = dir + "/plain/lex.fldb";
  WriteFile(dir + "/plain", "x");
  const std::string damaged = dir + "/damaged.fldb";
  WriteFile(damaged, std::string(50, 'z'));
  ReadOnlyFileSystem ro_fs;
  InitOptions writer;
  writer.snapshot_path = path.c_str();
  LexiconStore holder;
  ASSERT_EQ(holder.Init(writer), Status::ok);

  struct Case {
    const char* name;
    const char* path;  // null: Init is never called
    FileSystem* fs;
    Status init;
  };
  for (const Case& c :
       {Case{"never opened", nullptr, nullptr, Status::ok},
        Case{"empty path", "", nullptr, Status::invalid_param},
        Case{"store in use", path.c_str(), nullptr, Status::permission_denied},
        Case{"read-only file system", path.c_str(), &ro_fs, Status::io_error},
        Case{"folder path is a file", under_file.c_str(), nullptr, Status::io_error},
        Case{"damaged snapshot", damaged.c_str(), nullptr, Status::corrupted}}) {
    SCOPED_TRACE(c.name);
    LexiconStore s;
    if (c.path != nullptr) {
      InitOptions o;
      o.snapshot_path = c.path;
      o.index_mode = kIndexModeExactAndPrefix;
      o.file_system = c.fs;
      ::testing::internal::CaptureStderr();
      EXPECT_EQ(s.Init(o), c.init);
      (void)::testing::internal::GetCapturedStderr();
    }
    const LexiconStats st = s.GetStats();
    EXPECT_EQ(st.entry_count, 0u);
    EXPECT_EQ(st.bucket_count, 0u);
    EXPECT_EQ(st.pool_memory_bytes, 0u);
    EXPECT_EQ(st.overlay_memory_bytes, 0u);
    const LexiconStore::WalStats w = s.GetWalStats();
    EXPECT_EQ(w.overlay_entry_count, 0u);
    EXPECT_EQ(w.overlay_memory_bytes, 0u);
    EXPECT_FALSE(w.has_overlay);
    const Status no = Status::not_initialized;
    EXPECT_EQ(s.LookupExact("a", 0, 1).status, no);
    EXPECT_EQ(s.LookupPrefix("a", 0, 1, true).status, no);
    EXPECT_EQ(s.Upsert("a", ExtraView::Number(1), "p"), no);
    EXPECT_EQ(s.Erase("a", ExtraView::Number(1)), no);
    EXPECT_EQ(s.WriteWal(true), no);
    EXPECT_EQ(s.ReplayWal(), no);
    EXPECT_EQ(s.LoadSnapshot(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, true), no);
    EXPECT_EQ(s.WriteSnapshot(dir + "/out.fldb", nullptr, nullptr), no);
    EXPECT_EQ(s.WriteSnapshotAsync(dir + "/out.fldb", nullptr, nullptr), no);
    EXPECT_EQ(s.RebuildPrefix(nullptr, nullptr, nullptr), no);
    EXPECT_EQ(s.BulkImportSnapshot({}, [](BulkBuilder::Writer&) { return Status::ok; }), no);
    EXPECT_EQ(s.VerifySnapshotCrc(false, nullptr, nullptr), no);
    EXPECT_EQ(s.RebuildOffsetMap(), no);
    EXPECT_FALSE(std::filesystem::exists(dir + "/out.fldb"));
  }
}

}  // namespace
}  // namespace vexa::fldb
