/*
 * Runs the lexicon store behind the benchmark's Backend interface. Build writes the corpus through
 * a BulkBuilder into one snapshot, lex.fldb; Open starts a LexiconStore on that path, and lookups
 * and writes go to it, so Open must come first. Switching between synced and unsynced writes
 * replaces the store.
 */
#include "backend_fldb.h"

#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb::bench {
namespace {

class FldbBackend : public Backend {
 public:
  std::string name() const override { return "fldb"; }

  void Build(const Corpus& corpus, const std::string& dir) override {
    BulkBuilder builder;
    BulkBuilder::Options o;
    o.expected_entries = corpus.entries.size();
    o.expected_string_bytes = 16 * corpus.entries.size();
    o.primary_key_mode = PrimaryKeyMode::keep_all;
    (void)builder.Init(o);
    for (const Entry& e : corpus.entries) (void)builder.Add(e.code, ExtraView::Number(0), e.phrase);
    SnapshotMetadata md;
    md.present = true;
    md.primary_key_mode = PrimaryKeyMode::keep_all;
    md.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
    (void)builder.WriteSnapshot(dir + "/lex.fldb", nullptr, nullptr, &md, nullptr, 0600);
  }

  void Open(const std::string& dir) override {
    path_ = dir + "/lex.fldb";
    Reopen(2);
  }
  void Close() override { store_.reset(); }

  size_t Exact(const std::string& code) override {
    return store_->LookupExact(code, 0, SIZE_MAX).value.size();
  }
  size_t PrefixPage(const std::string& prefix, size_t limit) override {
    return store_->LookupPrefix(prefix, 0, limit, true).value.items.size();
  }
  bool Write(const std::string& code, const std::string& phrase, bool sync) override {
    // Open starts in mode 2, so unsynced writes use the store as it is; the first synced one needs
    // mode 0 and pays for a reopen, later ones do not.
    const uint8_t mode = sync ? 0 : 2;
    if (mode != fsync_mode_) Reopen(mode);
    return store_->Upsert(code, ExtraView::Number(1), phrase) == Status::ok;
  }

 private:
  // The assignment destroys the previous store before Init runs on the same path. path_ must be
  // set by then.
  void Reopen(uint8_t fsync_mode) {
    store_ = std::make_unique<LexiconStore>();
    InitOptions o;
    o.snapshot_path = path_.c_str();
    o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
    o.primary_key_mode = PrimaryKeyMode::keep_all;
    o.fsync_mode = fsync_mode;
    o.auto_snapshot = false;
    (void)store_->Init(o);
    fsync_mode_ = fsync_mode;
  }
  std::string path_;
  std::unique_ptr<LexiconStore> store_;
  uint8_t fsync_mode_ = vexa::fldb::kFsyncNever;
};

}  // namespace

std::unique_ptr<Backend> MakeFldb() { return std::make_unique<FldbBackend>(); }

}  // namespace vexa::fldb::bench
