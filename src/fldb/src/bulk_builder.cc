#include "vexa/fldb/bulk_builder.h"

namespace vexa::fldb {

Status BulkBuilder::Init(const Options& options) {
  if (ready_) return Status::invalid_param;
  options_ = options;
  if (options_.expected_entries == 0) options_.expected_entries = 1024;
  if (options_.expected_string_bytes == 0) options_.expected_string_bytes = 32768;
  Status s = pool_.Init(static_cast<size_t>(options_.expected_string_bytes));
  if (s != Status::ok) return s;
  s = index_.Init(static_cast<size_t>(options_.expected_entries));
  if (s != Status::ok) return s;
  index_.ConfigurePrimaryKey(options_.primary_key_mode, options_.primary_key_flag);
  index_.BindPool(&pool_);
  loader_.reset();
  loader_ = std::make_unique<ExactIndex::BulkLoader>(
      index_.StartBulkLoad(static_cast<size_t>(options_.expected_entries)));
  ready_ = true;
  finished_ = false;
  return Status::ok;
}

Status BulkBuilder::EnsureReady() const {
  if (!ready_) return Status::not_initialized;
  return finished_ ? Status::invalid_param : Status::ok;
}

Status BulkBuilder::MaterializeString(StringView text, StatusOr<uint32_t>* id, StringView* copy) {
  const StatusOr<unsigned int> r = pool_.Add(text);
  if (r.ok()) {
    *id = StatusOr<uint32_t>(static_cast<uint32_t>(r.value));
    if (copy) *copy = pool_.Get(r.value);
  } else {
    *id = StatusOr<uint32_t>(r.status);
  }
  return r.status;
}

Status BulkBuilder::Add(StringView code, ExtraView extra, StringView phrase) {
  const Status ready = EnsureReady();
  if (ready != Status::ok) return ready;
  if (!loader_) return Status::invalid_param;
  StatusOr<uint32_t> code_id, phrase_id, extra_id(kNoId);
  StringView code_copy, phrase_copy, extra_copy;
  Status s = MaterializeString(code, &code_id, &code_copy);
  if (s != Status::ok) return s;
  s = MaterializeString(phrase, &phrase_id, &phrase_copy);
  if (s != Status::ok) return s;
  if (extra.is_string) {
    s = MaterializeString(extra.text(), &extra_id, &extra_copy);
    if (s != Status::ok) return s;
    extra = ExtraView::String(extra_copy);
  }
  return loader_->Add(code_copy, extra, phrase_copy, code_id.value, phrase_id.value,
                      extra_id.value);
}

Status BulkBuilder::Finish() {
  if (!ready_) return Status::not_initialized;
  if (finished_) return Status::ok;
  if (loader_) loader_->Finish();
  loader_.reset();
  finished_ = true;
  return Status::ok;
}

Status BulkBuilder::Build(const std::function<Status(Writer&)>& fill) {
  if (!fill) return Status::invalid_param;
  const Status ready = EnsureReady();
  if (ready != Status::ok) return ready;
  Writer writer(this);
  const Status s = fill(writer);
  if (s != Status::ok) return s;
  return Finish();
}

Status BulkBuilder::Writer::Upsert(StringView code, ExtraView extra, StringView phrase) {
  if (builder_ == nullptr) return Status::invalid_param;
  return builder_->Add(code, extra, phrase);
}

Status BulkBuilder::WriteSnapshot(const std::string& path, ProgressCallback progress, void* user,
                                  Persistence::SnapshotMetadata* metadata, FileSystem* fs,
                                  uint32_t file_mode) {
  const Status s = Finish();
  if (s != Status::ok) return s;
  return Persistence(fs, file_mode).WriteSnapshot(index_, pool_, path, progress, user, metadata);
}

}  // namespace vexa::fldb
