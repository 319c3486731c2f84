// UrlMailStore completes web and e-mail addresses while they are typed: known
// address keys (a shipped list plus what the user committed) in a lexicon
// store with a prefix index, ordered by how often the user chose them for the
// typed prefix and then by their stored weight.
//
// Address key: an e-mail address from its '@' on, a web address whole.
// Lexicon entries: code = key, numeric extra = weight, phrase = offered text.
//
// Learning is one logged change per address; the lexicon store writes its
// snapshots on its own writer thread, and the use ranker's log is folded into
// its snapshot on a thread of this store once it reaches half of
// hot.max_wal_bytes (when that bound is set), so a choice never waits for a
// snapshot it caused. Both threads end with the store.
//
// Thread safety: one mutex serialises every operation but ClearState,
// ExtractQueryKey and BuildSnapshotPath. composition() hands out a reference
// that the caller must not hold across a push from another thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/fldb/hot_ranker.h"
#include "vexa/fldb/lexicon_store.h"
#include "vexa/fldb/status.h"
#include "vexa/fldb/types.h"
#include "vexa/keyflow/export.h"

namespace vexa::fldb {
class LexiconStore;
}

namespace vexa::keyflow {

namespace urlmail {
class HotLogFolder;
}

struct VEXA_KEYFLOW_EXPORT UrlMailEntry {
  std::string code;     // the stored code (the query key for the typed-text candidate)
  uint64_t weight = 0;  // the stored weight; 0 for the typed-text candidate
  std::string text;     // shown and committed

  bool operator==(const UrlMailEntry&) const = default;
};

class VEXA_KEYFLOW_EXPORT UrlMailStore {
 public:
  using Status = vexa::fldb::Status;

  struct Options {
    std::string data_directory;
    std::string name = "url_mail";
    uint32_t fsync_record_threshold = 128;
    uint32_t fsync_byte_threshold = 262144;
    uint8_t fsync_mode = vexa::fldb::kFsyncByThresholds;
    bool read_only = false;
    uint64_t page_size = 100;  // 0 means 200
    bool hot_ranking = true;
    vexa::fldb::HotRankerOptions hot;  // empty paths are filled in at Init
  };

  UrlMailStore();
  ~UrlMailStore();
  UrlMailStore(const UrlMailStore&) = delete;
  UrlMailStore& operator=(const UrlMailStore&) = delete;

  Status Init(const Options& options);
  bool initialized() const;

  // Applies the bytes (8 removes the last byte) and lists the candidates.
  Status PushAndQuery(const std::string& chars, std::vector<UrlMailEntry>* out);
  Status SelectCandidate(size_t index, std::string* text);
  Status AddPhraseToStore(const std::string& text);
  Status AddQueryToStore();
  void ClearState();
  // Forgets what the user taught and goes back to the shipped list.
  Status ClearUserDict();

  const std::string& composition() const;
  size_t candidates_count() const;
  std::string ExtractQueryKey(const std::string& text) const;
  std::string BuildSnapshotPath(const std::string& dir, const std::string& name) const;

  // The shipped list that ClearUserDict restores; empty: the application's.
  void SetSeedPathForTesting(const std::string& path);
  // Runs on the folding thread just before each fold of the use log.
  void SetHotLogFoldHookForTesting(std::function<void()> hook);

 private:
  // REQUIRES mutex_ held.
  Status InitLocked();
  Status OpenLexiconLocked();
  // Replaces the ranker (none without hot_ranking) and its log's folder.
  Status OpenRankerLocked();
  bool EnsureSnapshotExistsLocked();
  Status QueryInternal(const std::string& key, std::vector<UrlMailEntry>* out);
  Status RankByUse(const std::string& key, const std::vector<vexa::fldb::LexItem>& sorted,
                   std::vector<size_t>* order);
  Status AddPhraseToStoreLocked(const std::string& text);
  Status LearnLocked(const std::string& key);
  Status CreditChoiceLocked(const std::string& code, const vexa::fldb::ExtraView& extra,
                            vexa::fldb::StringView phrase);
  void ClearStateUnlocked();
  std::string SeedPathLocked() const;

  mutable std::mutex mutex_;
  bool initialized_ = false;
  Options options_;
  std::string snapshot_path_;
  std::unique_ptr<vexa::fldb::LexiconStore> lexicon_;
  std::unique_ptr<vexa::fldb::HotRanker> ranker_;
  // Folds ranker_'s log; stopped before ranker_ is replaced or destroyed.
  std::unique_ptr<urlmail::HotLogFolder> folder_;
  std::string composition_;
  std::string query_key_;
  // The last query's candidates: items are views into the lexicon store (or
  // into typed_text_), valid until the next push, clear or store change.
  std::vector<vexa::fldb::LexItem> current_items_;
  // The lookup results current_items_ point into, kept alive with them.
  std::vector<std::shared_ptr<const void>> current_pins_;
  std::vector<std::string> current_codes_;
  std::vector<UrlMailEntry> current_entries_;
  bool typed_text_flag_ = false;
  std::string typed_text_;
  std::string seed_path_;
};

}  // namespace vexa::keyflow
