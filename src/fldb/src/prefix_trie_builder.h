// Builds the double-array trie of a sorted list of code ids (the prefix
// segment of a snapshot; layout in docs/formats/fldb-snapshot.md).
#pragma once

#include <cstdint>
#include <vector>

#include "prefix_index.h"
#include "string_pool.h"
#include "vexa/fldb/types.h"

namespace vexa::fldb {

struct PrefixTrie {
  std::vector<PrefixDatNode> nodes;
  std::vector<PrefixDatRange> ranges;
};

// REQUIRES: ids sorted in code order, no two naming equal bytes; the pool
// unchanged during the call. Placement is first-fit and depth-first with
// children in ascending byte order; the node numbers it yields are part of
// the file format's expectations and must not change.
PrefixTrie BuildPrefixTrie(const std::vector<uint32_t>& sorted_ids, const StringPool& pool,
                           ProgressCallback progress, void* user);

}  // namespace vexa::fldb
