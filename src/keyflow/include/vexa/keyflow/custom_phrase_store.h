// CustomPhraseStore: a user's custom phrases (short codes shown as fixed
// candidates), kept in a lexicon store in a per-user folder, imported from and
// exported to the custom-phrase exchange formats
// (docs/formats/custom-phrase-exchange.md), and fed by a silent-import folder.
//
// Value layout in the lexicon store: key = code, numeric extra = position,
// value = one flag byte (bit 0 enabled, bit 1 system entry) + the phrase.
//
// Thread safety: every public operation may be called from any thread. Two
// threads use a store: its owner's and the silent-import watcher's. Changes
// are serialised by a writer mutex; the store mutex guards the fields and is
// held only briefly (lookups, swapping in a new snapshot), so a large import
// builds its snapshot without holding up Query. Lock order: writer mutex, then
// store mutex. The post-process hook runs without either and may call the
// store again.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/fldb/lexicon_store.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"
#include "vexa/keyflow/export.h"

namespace vexa::fldb {
class LexiconStore;
}

namespace vexa::keyflow {

struct VEXA_KEYFLOW_EXPORT CustomEntry {
  std::string code;
  uint16_t position = 0;  // 1-based candidate position
  std::string phrase;     // UTF-8; a leading '#' marks a phrase with macros
  bool enabled = true;
  uint8_t level = 0;  // 0 user entry, 1 system entry

  bool operator==(const CustomEntry&) const = default;
};

// Level chosen by ExportAll: 0 user entries, 1 system entries, any other all.
using CustomPhraseLevelFilter = int;

class VEXA_KEYFLOW_EXPORT CustomPhraseStore {
 public:
  using Status = vexa::fldb::Status;
  using PostProcessHook = std::function<void(const std::vector<CustomEntry>&)>;

  struct Options {
    std::string data_directory;
    std::string snapshot_name = "custom_phrases";
    uint32_t fsync_record_threshold = 8;
    uint32_t fsync_byte_threshold = 65536;
    uint32_t small_batch_threshold = 50;  // 0 means 50
    uint8_t fsync_mode = vexa::fldb::kFsyncEveryChange;
    std::string incoming_directory;  // empty: no watcher
    int64_t watch_interval_ms = 2000;
    bool system_dictionary_enabled = true;
    bool read_only = false;
  };

  class CustomPhraseSilentImportDirectoryWatcher;

  CustomPhraseStore();
  ~CustomPhraseStore();
  CustomPhraseStore(const CustomPhraseStore&) = delete;
  CustomPhraseStore& operator=(const CustomPhraseStore&) = delete;

  Status Init(const Options& options);
  bool initialized() const;

  Status Upsert(const std::vector<CustomEntry>& entries);
  Status UpdatePhrase(const std::string& code, uint16_t position, const std::string& phrase,
                      bool enabled);
  Status Delete(const std::string& code, uint16_t position);
  Status SetEnabled(const std::string& code, uint16_t position, bool enabled);
  // Removes or switches several user entries with one snapshot write. Every
  // pair is tried; `results` (when given) gets one status per pair. Returns ok
  // when all succeeded, else the first failing status.
  Status DeleteMany(const std::vector<CustomEntry>& keys, std::vector<Status>* results);
  Status SetEnabledMany(const std::vector<CustomEntry>& keys, bool enabled,
                        std::vector<Status>* results);

  // Enabled entries of one code, macros expanded, sorted by code and position;
  // the hook sees the list before the caller does.
  Status Query(const std::string& code, std::vector<CustomEntry>* out) const;
  // Every entry of one code as stored, sorted by position.
  Status QueryAll(const std::string& code, std::vector<CustomEntry>* out) const;
  // Every entry of one level in the snapshot file, sorted by code and position.
  Status ExportAll(std::vector<CustomEntry>* out, CustomPhraseLevelFilter filter) const;

  Status ReloadSnapshot();
  Status WriteSnapshotNow();

  void SetPostProcessHook(PostProcessHook hook);
  void ClearPostProcessHook();
  void SetSystemDictionaryEnabled(bool enabled);
  bool system_dictionary_enabled() const;
  void SetSmallBatchThreshold(unsigned threshold);
  unsigned small_batch_threshold() const;
  const std::string& data_directory() const;
  const std::string& snapshot_path() const;

  // The clock used by RunSogouExpression; null restores the system clock.
  void SetClockForTesting(std::function<std::time_t()> clock);
  // Makes the watcher of a later Init scan by interval instead of inotify.
  void DisableInotifyForTesting();

  // Exchange formats (docs/formats/custom-phrase-exchange.md).
  static std::string EncodeCustomPhraseIniValue(const std::string& phrase);
  static bool DecodeCustomPhraseIniValue(const std::string& text, std::string* out);
  static bool ParseImportFile(const std::string& path, std::vector<CustomEntry>* out,
                              std::string* error);
  // The entry's phrase with its date and time macros expanded.
  std::string RunSogouExpression(const CustomEntry& entry) const;

  // Lexicon-store codecs.
  static vexa::fldb::ExtraView MakeExtra(uint16_t position);
  static bool DecodeExtra(const vexa::fldb::ExtraView& extra, uint16_t* position);
  static std::string EncodeValue(const CustomEntry& entry);
  static void DecodeEntry(vexa::fldb::StringView value, CustomEntry* entry);

 private:
  friend class CustomPhraseSilentImportDirectoryWatcher;

  // Init phases; REQUIRES both mutexes held.
  Status OpenLexiconLocked();
  Status TryOpenLexiconLocked();
  void SetDamagedStoreAsideLocked(Status why);
  Status EnsureSnapshotExistsLocked();
  void StartSilentImportWatcherLocked();
  void StopSilentImportWatcher();

  // Changes; REQUIRES write_mutex_ held (they take mutex_ where they must).
  bool ShouldUseBulkPath(size_t count) const;
  Status BulkImportLocked(const std::vector<CustomEntry>& entries);
  Status UpsertSmallBatchLocked(const std::vector<CustomEntry>& entries);
  Status WriteEntriesLocked(const std::vector<CustomEntry>& entries);
  Status WriteSnapshotLocked();
  Status FindUserEntryLocked(const std::string& code, uint16_t position, CustomEntry* out) const;
  Status ChangeManyLocked(const std::vector<CustomEntry>& keys, bool erase, bool enabled,
                          std::vector<Status>* results);
  // The watcher's write of one parsed file: not_initialized leaves it in place.
  Status ImportParsedFile(const std::vector<CustomEntry>& entries);

  // REQUIRES mutex_ held (lookup views die with the next snapshot swap).
  Status CollectEntriesLocked(const std::string& code, std::vector<CustomEntry>* out,
                              bool include_disabled) const;
  Status ReadSnapshotEntries(const std::string& path, std::vector<CustomEntry>* out) const;
  void InvokePostProcessHook(const std::vector<CustomEntry>& entries) const;

  mutable std::mutex write_mutex_;
  mutable std::mutex mutex_;
  bool initialized_ = false;                           // guarded by mutex_
  Options options_;                                    // guarded by mutex_
  std::string snapshot_path_;                          // guarded by mutex_; fixed after Init
  std::unique_ptr<vexa::fldb::LexiconStore> lexicon_;  // guarded by mutex_
  unsigned small_batch_threshold_ = 50;                // guarded by mutex_
  std::string incoming_directory_;                     // guarded by mutex_
  int64_t watch_interval_ms_ = 2000;                   // guarded by mutex_
  std::unique_ptr<CustomPhraseSilentImportDirectoryWatcher> watcher_;  // guarded by mutex_
  PostProcessHook hook_;                                               // guarded by mutex_
  std::function<std::time_t()> clock_;                                 // guarded by mutex_
  bool inotify_disabled_ = false;                                      // guarded by mutex_
  // The snapshot file holds the whole content and the log nothing; written
  // under both mutexes, read under write_mutex_.
  bool snapshot_current_ = false;
  std::atomic<bool> system_dictionary_enabled_{true};
};

}  // namespace vexa::keyflow
