// What a BulkBuilder builds: the store adopts the finished pool and index as
// its base layer.
#pragma once

#include <memory>

#include "exact_index.h"
#include "string_pool.h"
#include "vexa/fldb/bulk_builder.h"

namespace vexa::fldb {

struct BulkBuilder::State {
  Options options;
  bool ready = false;
  bool finished = false;
  StringPool pool;
  ExactIndex index;
  std::unique_ptr<ExactIndex::BulkLoader> loader;
  // The code of the last entry (sorted input repeats it): its pool copy and number.
  StringView last_code;
  uint32_t last_code_id = kNoId;
};

struct BulkBuilderAccess {
  static StringPool& pool(BulkBuilder& b) { return b.state_->pool; }
  static ExactIndex& index(BulkBuilder& b) { return b.state_->index; }
};

}  // namespace vexa::fldb
