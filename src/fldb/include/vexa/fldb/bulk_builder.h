// BulkBuilder builds a fresh base layer (pool and exact index) from a stream of
// entries, without a log and without per-entry locking, and writes it as a
// snapshot.
//
// Thread safety: one thread drives a builder. From Init to Finish the bulk
// loader holds the builder's index mutex.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "vexa/fldb/export.h"
#include "vexa/fldb/file_system.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

class VEXA_FLDB_EXPORT BulkBuilder {
 public:
  struct Options {
    uint64_t expected_entries = 0;       // 0: 1024
    uint64_t expected_string_bytes = 0;  // 0: 32768
    PrimaryKeyMode primary_key_mode = PrimaryKeyMode::unique_code_extra;
    bool primary_key_flag = true;
  };

  class VEXA_FLDB_EXPORT Writer {
   public:
    explicit Writer(BulkBuilder* builder) : builder_(builder) {}
    Status Upsert(StringView code, ExtraView extra, StringView phrase);

   private:
    BulkBuilder* builder_;
  };

  BulkBuilder();
  ~BulkBuilder();
  BulkBuilder(const BulkBuilder&) = delete;
  BulkBuilder& operator=(const BulkBuilder&) = delete;

  Status Init(const Options& options);
  Status EnsureReady() const;
  Status MaterializeString(StringView text, StatusOr<uint32_t>* id, StringView* copy);
  Status Add(StringView code, ExtraView extra, StringView phrase);
  Status Finish();
  Status Build(const std::function<Status(Writer&)>& fill);
  // `file_mode`: the mode of a newly written file (system lexicons 0644).
  Status WriteSnapshot(const std::string& path, ProgressCallback progress, void* user,
                       SnapshotMetadata* metadata, FileSystem* fs = nullptr,
                       uint32_t file_mode = 0644);

 private:
  friend struct BulkBuilderAccess;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vexa::fldb
