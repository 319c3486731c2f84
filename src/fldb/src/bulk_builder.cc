/*
 * Collects entries of code, extra and phrase and turns them into a string pool and an exact index
 * in one bulk load. Init sets up both and starts the load, Add puts the texts into the pool and
 * passes the pooled views with their numbers to the loader, and Finish closes the load. The loader
 * holds the index mutex from Init to Finish, so the index can be used only afterwards, which is
 * why WriteSnapshot finishes first. A finished builder takes no more entries.
 */
#include "vexa/fldb/bulk_builder.h"

#include "bulk_builder_state.h"
#include "persistence.h"

namespace vexa::fldb {

BulkBuilder::BulkBuilder() : state_(std::make_unique<State>()) {}
BulkBuilder::~BulkBuilder() = default;

Status BulkBuilder::Init(const Options& options) {
  if (state_->ready) return Status::invalid_param;
  state_->options = options;
  if (state_->options.expected_entries == 0) state_->options.expected_entries = 1024;
  if (state_->options.expected_string_bytes == 0) state_->options.expected_string_bytes = 32768;
  Status s = state_->pool.Init(static_cast<size_t>(state_->options.expected_string_bytes));
  if (s != Status::ok) return s;
  s = state_->index.Init(static_cast<size_t>(state_->options.expected_entries));
  if (s != Status::ok) return s;
  // Key mode and pool are set before StartBulkLoad because both setters lock the index mutex,
  // which the loader then keeps. The reset inside StartBulkLoad leaves these settings alone.
  state_->index.ConfigurePrimaryKey(state_->options.primary_key_mode,
                                    state_->options.primary_key_flag);
  state_->index.BindPool(&state_->pool);
  state_->loader.reset();
  state_->loader = std::make_unique<ExactIndex::BulkLoader>(
      state_->index.StartBulkLoad(static_cast<size_t>(state_->options.expected_entries)));
  // Set last, so that a failed pool or index set-up leaves the builder not ready and Init can be
  // called again.
  state_->ready = true;
  state_->finished = false;
  state_->last_code = {};
  state_->last_code_id = kNoId;
  return Status::ok;
}

Status BulkBuilder::EnsureReady() const {
  if (!state_->ready) return Status::not_initialized;
  return state_->finished ? Status::invalid_param : Status::ok;
}

Status BulkBuilder::MaterializeString(StringView text, StatusOr<uint32_t>* id, StringView* copy) {
  const StatusOr<unsigned int> r = state_->pool.Add(text);
  if (r.ok()) {
    *id = StatusOr<uint32_t>(static_cast<uint32_t>(r.value));
    if (copy) *copy = state_->pool.Get(r.value);
  } else {
    *id = StatusOr<uint32_t>(r.status);
  }
  return r.status;
}

Status BulkBuilder::Add(StringView code, ExtraView extra, StringView phrase) {
  const Status ready = EnsureReady();
  if (ready != Status::ok) return ready;
  if (!state_->loader) return Status::invalid_param;
  StatusOr<uint32_t> code_id, phrase_id, extra_id(kNoId);
  StringView code_copy, phrase_copy, extra_copy;
  Status s = Status::ok;
  // Saves a trip to the pool for a run of equal codes. The kNoId test keeps an empty first code
  // from matching the still empty last_code, which has no number yet.
  if (state_->last_code_id != kNoId && code == state_->last_code) {
    code_id = StatusOr<uint32_t>(state_->last_code_id);
    code_copy = state_->last_code;
  } else {
    s = MaterializeString(code, &code_id, &code_copy);
    if (s != Status::ok) return s;
    // Keeps the pooled view, not the caller's, whose buffer may be gone by the next Add.
    state_->last_code = code_copy;
    state_->last_code_id = code_id.value;
  }
  s = MaterializeString(phrase, &phrase_id, &phrase_copy);
  if (s != Status::ok) return s;
  if (extra.is_string) {
    s = MaterializeString(extra.text(), &extra_id, &extra_copy);
    if (s != Status::ok) return s;
    extra = ExtraView::String(extra_copy);
  }
  return state_->loader->Add(code_copy, extra, phrase_copy, code_id.value, phrase_id.value,
                             extra_id.value);
}

Status BulkBuilder::Finish() {
  if (!state_->ready) return Status::not_initialized;
  if (state_->finished) return Status::ok;
  if (state_->loader) state_->loader->Finish();
  state_->loader.reset();
  state_->finished = true;
  return Status::ok;
}

Status BulkBuilder::Build(const std::function<Status(Writer&)>& fill) {
  if (!fill) return Status::invalid_param;
  const Status ready = EnsureReady();
  if (ready != Status::ok) return ready;
  Writer writer(this);
  const Status s = fill(writer);
  // A failing fill leaves the builder open: entries it already added stay, and the load is not
  // finished.
  if (s != Status::ok) return s;
  return Finish();
}

Status BulkBuilder::Writer::Upsert(StringView code, ExtraView extra, StringView phrase) {
  if (builder_ == nullptr) return Status::invalid_param;
  return builder_->Add(code, extra, phrase);
}

Status BulkBuilder::WriteSnapshot(const std::string& path, ProgressCallback progress, void* user,
                                  SnapshotMetadata* metadata, FileSystem* fs, uint32_t file_mode) {
  const Status s = Finish();
  if (s != Status::ok) return s;
  return Persistence(fs, file_mode)
      .WriteSnapshot(state_->index, state_->pool, path, progress, user, metadata);
}

}  // namespace vexa::fldb
