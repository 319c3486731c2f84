// Counting choices, keeping each code's top list, and re-ranking pages.
#include "vexa/fldb/hot_ranker.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

namespace vexa::fldb {

namespace {

uint64_t Combine(uint64_t seed, uint64_t v) {
  return seed ^ (v + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
}

// Most codes one association yields when the options set no lower limit.
constexpr uint64_t kMaxAssociatedCodes = 65535;

}  // namespace

uint64_t HotRanker::HashPhrase(StringView phrase) { return HashBytes(phrase.data, phrase.size); }

size_t HotRanker::HotEntryKeyHash::operator()(const HotEntryKey& k) const {
  const uint64_t x =
      k.extra.is_string ? HashBytes(k.extra.str.data(), k.extra.str.size()) : k.extra.num;
  return Combine(x, k.phrase_hash);
}

bool HotRanker::HotEntryKeyEqual::operator()(const HotEntryKey& a, const HotEntryKey& b) const {
  if (a.extra.is_string != b.extra.is_string) return false;
  if (a.extra.is_string ? a.extra.str != b.extra.str : a.extra.num != b.extra.num) return false;
  return a.phrase_hash == b.phrase_hash;
}

HotRanker::HotExtraKey HotRanker::MakeExtraKey(const ExtraView& extra) {
  HotExtraKey k;
  k.is_string = extra.is_string;
  if (extra.is_string) {
    k.str.assign(extra.str ? extra.str : "", extra.len);
  } else {
    k.num = extra.num;
  }
  return k;
}

HotRanker::HotEntryKey HotRanker::MakeEntryKey(const ExtraView& extra, StringView phrase) {
  return HotEntryKey{MakeExtraKey(extra), HashPhrase(phrase)};
}

bool HotRanker::KeyEqualsExtra(const HotExtraKey& key, const ExtraView& extra) {
  if (key.is_string != extra.is_string) return false;
  return key.is_string ? key.str == extra.text().view() : key.num == extra.num;
}

bool HotRanker::KeyMatchesItem(const HotEntryKey& key, const LexItem& item) {
  return KeyEqualsExtra(key.extra, item.extra) && key.phrase_hash == HashPhrase(item.phrase);
}

// Folds each key with its count into one number; the multiplication after each step makes the
// order of the keys matter. The result stands for a ranking in page tokens.
uint64_t HotRanker::FingerprintTopLocked(const std::vector<HotEntryKey>& keys,
                                         const std::vector<uint32_t>& counts) {
  uint64_t fp = kFnvOffsetBasis;
  for (size_t i = 0; i < keys.size() && i < counts.size(); ++i) {
    const HotEntryKey& k = keys[i];
    uint64_t h = Combine(k.phrase_hash, k.extra.is_string ? 1 : 0);
    h = Combine(
        h, k.extra.is_string ? HashBytes(k.extra.str.data(), k.extra.str.size()) : k.extra.num);
    fp = (fp ^ Combine(h, counts[i])) * kFnvPrime;
  }
  return fp;
}

Status HotRanker::Init(const HotRankerOptions& options) {
  std::lock_guard<std::mutex> lock(mutex_);
  options_ = options;
  initialized_ = true;
  buckets_.clear();
  assoc_map_ = options.associations;
  choices_since_decay_ = wal_bytes_ = wal_records_ = choices_ = 0;
  cache_hits_ = cache_misses_ = 0;
  next_cache_id_ = 1;
  lru_.clear();
  lru_index_.clear();
  token_cache_.clear();
  ++snapshot_epoch_;  // a fold under way belongs to the former options
  wal_.reset();
  wal_pending_ = 0;
  if (!options_.enabled) return Status::ok;
  if (options_.snapshot_only) return LoadSnapshotLocked();
  if (options_.wal_path.empty()) return Status::invalid_param;
  const Status opened = OpenWalLocked();
  if (opened != Status::ok) return opened;
  // The snapshot has to be loaded before the replay: logged credits are added onto its counts, and
  // its fold mark tells the replay which records it already holds.
  const Status loaded = LoadSnapshotLocked();
  if (loaded != Status::ok) return loaded;
  uint64_t end = 0;
  const Status replayed = ReplayWalLocked(&end);
  if (replayed != Status::ok) return replayed;
  if (wal_damaged_) return SalvageDamagedWalLocked();
  const Status cut = CutTornWalTailLocked(end);
  if (cut != Status::ok) return cut;
  // A power cut can leave the log shorter than the snapshot says it folded
  // (its tail was not synced yet). The snapshot holds all of it; records
  // appended there would be passed over at the next open as folded ones.
  if (has_fold_ && folded_generation_ == wal_generation_ && wal_bytes_ < folded_bytes_) {
    // With 500 folded bytes and a log of 300, a record appended at 300 would pass for folded. The
    // emptied log starts a new generation, which the old fold mark no longer matches.
    return TruncateWalLocked();
  }
  return Status::ok;
}

Status HotRanker::LoadSnapshot() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  return LoadSnapshotLocked();
}

Status HotRanker::UpdateAssocMap(const AssocMap& map) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  assoc_map_ = map;
  return Status::ok;
}

// Fills *out without duplicates: the code itself, then its mapped codes, then its shorter prefixes
// from the longest down. Without associate_self the code can be missing or the list empty;
// OnCandidateChosen and RankLocked each make up for that themselves.
void HotRanker::CollectAssociatedCodesLocked(const std::string& code,
                                             std::vector<std::string>* out) const {
  out->clear();
  if (!options_.association_enabled) {
    out->push_back(code);
    return;
  }
  const uint64_t limit = options_.max_associated_codes == 0
                             ? kMaxAssociatedCodes
                             : std::min(options_.max_associated_codes, kMaxAssociatedCodes);
  std::unordered_set<std::string> seen;
  auto add = [&](const std::string& c) {
    if (seen.size() >= limit) return false;
    if (seen.insert(c).second) out->push_back(c);
    return true;
  };
  if (options_.associate_self) {
    seen.insert(code);
    out->push_back(code);
  }
  auto it = assoc_map_.find(code);
  if (it != assoc_map_.end()) {
    for (const std::string& c : it->second) {
      if (!add(c)) break;
    }
  }
  const uint64_t p = options_.min_prefix_association;
  // With p 2, "abcd" adds "abc" and "ab". A p of zero has to stay out, as the unsigned len could
  // never fall below it.
  if (p != 0 && p < code.size()) {
    for (size_t len = code.size() - 1; len >= p; --len) {
      if (!add(code.substr(0, len))) break;
    }
  }
}

// Brings one changed count into the bucket's bounded top list. The list is kept in no particular
// order, since RankLocked sorts by count itself.
void HotRanker::UpdateTopListLocked(HotBucket* bucket, const HotEntryKey& key, uint32_t count) {
  auto& top = bucket->top_list;
  if (options_.top_list_capacity == 0) {
    top.clear();
    return;
  }
  if (count < options_.min_count) return;
  const HotEntryKeyEqual eq;
  if (std::any_of(top.begin(), top.end(), [&](const HotEntryKey& k) { return eq(k, key); })) {
    ++bucket->top_list_version;
    return;
  }
  if (top.size() < options_.top_list_capacity) {
    top.push_back(key);
    ++bucket->top_list_version;
    return;
  }
  size_t smallest = 0;
  uint32_t smallest_count = std::numeric_limits<uint32_t>::max();
  for (size_t i = 0; i < top.size(); ++i) {
    auto c = bucket->counts.find(top[i]);
    const uint32_t n = c == bucket->counts.end() ? 0 : c->second;
    if (n < smallest_count) {
      smallest_count = n;
      smallest = i;
    }
  }
  // A tie keeps the key already listed: with a full list of counts 5 and 3, a new 3 stays out and
  // a 4 replaces the 3.
  if (count <= smallest_count) return;
  top[smallest] = key;
  ++bucket->top_list_version;
}

// Rebuilds the top list from all counts, which the one-key update cannot do after a decay has
// lowered or erased many of them. Equal counts are ordered by phrase hash rather than by the map's
// iteration order.
void HotRanker::PruneBucketLocked(HotBucket* bucket) {
  bucket->top_list.clear();
  if (bucket->counts.empty() || options_.top_list_capacity == 0) return;
  std::vector<std::pair<HotEntryKey, uint32_t>> pairs(bucket->counts.begin(), bucket->counts.end());
  std::sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first.phrase_hash < b.first.phrase_hash;
  });
  const size_t n = std::min<uint64_t>(pairs.size(), options_.top_list_capacity);
  for (size_t i = 0; i < n; ++i) bucket->top_list.push_back(pairs[i].first);
  ++bucket->top_list_version;
}

// With divisor 2 and min_count 3, a count of 7 becomes 3 and stays, while 5 becomes 2 and is
// erased. A bucket left without counts stays in buckets_ and is still counted as a code by
// GetStats.
void HotRanker::ApplyDecayLocked() {
  if (!options_.decay_enabled || options_.decay_divisor <= 1) return;
  for (auto& [code, bucket] : buckets_) {
    for (auto it = bucket.counts.begin(); it != bucket.counts.end();) {
      const uint32_t n = it->second / options_.decay_divisor;
      if (n >= options_.min_count) {
        it->second = n;
        ++it;
      } else {
        it = bucket.counts.erase(it);
      }
    }
    PruneBucketLocked(&bucket);
  }
}

// Credits one choice to each code that CollectAssociatedCodesLocked yields, each with its own
// count, top list update and log record.
Status HotRanker::OnCandidateChosen(StringView code, const ExtraView& extra, StringView phrase,
                                    uint32_t delta) {
  if (delta == 0) return Status::ok;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  const HotEntryKey key = MakeEntryKey(extra, phrase);
  std::vector<std::string> codes;
  CollectAssociatedCodesLocked(code.str(), &codes);
  // With associate_self off and nothing associated the list is empty; the credit then goes to the
  // code itself rather than being lost.
  if (codes.empty()) codes.push_back(code.str());
  for (const std::string& c : codes) {
    HotBucket& bucket = buckets_[c];
    auto it = bucket.counts.find(key);
    uint64_t now;
    if (it != bucket.counts.end()) {
      // Counts saturate at the ceiling, or at the largest 32-bit value.
      now = std::min<uint64_t>(uint64_t(it->second) + delta, std::numeric_limits<uint32_t>::max());
      if (options_.max_count != 0 && now > options_.max_count) now = options_.max_count;
      it->second = static_cast<uint32_t>(now);
    } else {
      // A lowered delta also serves the later codes and the log record, with the same outcome:
      // against a ceiling of 100, credits of 250 and of 100 both end at 100.
      if (options_.max_count != 0 && delta > options_.max_count) delta = options_.max_count;
      bucket.counts.emplace(key, delta);
      now = delta;
    }
    UpdateTopListLocked(&bucket, key, static_cast<uint32_t>(now));
    // The count is raised before the record is logged: a full log makes AppendWalLocked write a
    // snapshot instead of the record, and that snapshot must already hold this credit.
    if (Persisting()) {
      const Status s = AppendWalLocked(key, c, delta);
      if (s != Status::ok) return s;
    }
  }
  // The step counter moves only while decay is on, and once per choice however many codes were
  // credited. With an interval of 1000 the decay runs inside the 1000th call.
  if (options_.decay_enabled && options_.decay_interval != 0 &&
      ++choices_since_decay_ >= options_.decay_interval) {
    ApplyDecayLocked();
    choices_since_decay_ = 0;
    // A decay is not logged: made durable at once, or a restart would replay
    // the credits before it over the old snapshot.
    if (Persisting() && options_.decay_divisor > 1) {
      Status s = WriteSnapshotLocked();
      if (s == Status::ok) s = TruncateWalLocked();
      if (s != Status::ok) return s;
    }
  }
  // Page tokens handed out earlier stop being current here, since PostProcess compares their
  // choice_version with this counter.
  ++choices_;
  return Status::ok;
}

// The ranked order of the items: hot keys (from the top lists of the code
// and its associated codes) by count, then everything else in input order.
std::vector<uint64_t> HotRanker::RankLocked(const std::string& code, Span<LexItem> items,
                                            uint64_t* fingerprint) const {
  std::vector<std::string> codes;
  CollectAssociatedCodesLocked(code, &codes);
  if (std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  std::unordered_map<HotEntryKey, uint32_t, HotEntryKeyHash, HotEntryKeyEqual> merged;
  for (const std::string& c : codes) {
    auto b = buckets_.find(c);
    if (b == buckets_.end()) continue;
    for (const HotEntryKey& k : b->second.top_list) {
      auto n = b->second.counts.find(k);
      if (n == b->second.counts.end()) continue;
      uint32_t& best = merged[k];
      // The largest count wins, not the sum: one choice can credit several codes, so adding 4
      // under "ab" to the same 4 under "abc" would count it twice.
      best = std::max(best, n->second);
    }
  }
  const size_t n = items.size;
  std::vector<uint64_t> order;
  order.reserve(n);
  *fingerprint = 0;
  if (!merged.empty()) {
    std::unordered_map<HotEntryKey, uint64_t, HotEntryKeyHash, HotEntryKeyEqual> first;
    first.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      // emplace keeps the first position of a duplicate item; later copies stay among the rest in
      // input order.
      first.emplace(MakeEntryKey(items.data[i].extra, items.data[i].phrase), i);
    }
    std::vector<HotEntryKey> keys;
    std::vector<uint32_t> counts;
    std::vector<std::pair<uint32_t, uint64_t>> hot;  // count, position
    for (const auto& [key, count] : merged) {
      auto f = first.find(key);
      if (f == first.end()) continue;
      keys.push_back(key);
      counts.push_back(count);
      hot.emplace_back(count, f->second);
    }
    if (!hot.empty()) {
      std::sort(hot.begin(), hot.end(), [](const auto& a, const auto& b) {
        // The position breaks ties, so the order does not depend on how the hash map happened to
        // list the keys.
        return a.first != b.first ? a.first > b.first : a.second < b.second;
      });
      std::vector<bool> taken(n);
      for (const auto& h : hot) {
        order.push_back(h.second);
        taken[h.second] = true;
      }
      for (size_t i = 0; i < n; ++i) {
        if (!taken[i]) order.push_back(i);
      }
      *fingerprint = FingerprintTopLocked(keys, counts);
      return order;
    }
  }
  for (size_t i = 0; i < n; ++i) order.push_back(i);
  return order;
}

// Stores a ranking for later pages and returns its id, or 0 when caching is off; ids start at 1,
// so 0 never names an entry. The newest id sits at the front of lru_ and eviction takes from the
// back, so the entry just added stays.
uint64_t HotRanker::CacheOrderLocked(const std::string& code, uint64_t fingerprint,
                                     std::vector<uint64_t> order) const {
  if (options_.token_cache_capacity == 0) return 0;
  const uint64_t id = next_cache_id_++;
  const uint64_t n = order.size();
  token_cache_[id] = TokenCacheEntry{id, code, choices_, fingerprint, n, std::move(order)};
  lru_.push_front(id);
  lru_index_[id] = lru_.begin();
  while (token_cache_.size() > options_.token_cache_capacity) {
    const uint64_t old = lru_.back();
    lru_.pop_back();
    lru_index_.erase(old);
    token_cache_.erase(old);
  }
  return id;
}

// Ranks the items and cuts out one page. An accepted token supplies the offset and, if it names a
// cached ranking, the order too; with a rejected token the caller's offset is applied to a fresh
// ranking. The items passed with a token must be the same list in the same order as for the
// earlier page, because cached rankings hold positions, not items.
StatusOr<HotRankPageResult> HotRanker::PostProcess(StringView code, Span<LexItem> items,
                                                   const HotRankPageToken* token, size_t offset,
                                                   size_t limit) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!initialized_) return Status::not_initialized;
  HotRankPageResult page;
  if (limit == 0 || items.size == 0) return page;
  const std::string key = code.str();
  const uint64_t n = items.size;
  const std::vector<uint64_t>* order = nullptr;
  std::vector<uint64_t> computed;
  uint64_t fingerprint = 0, cache_id = 0;
  if (token != nullptr) {
    auto cached = token->cache_id ? token_cache_.find(token->cache_id) : token_cache_.end();
    const bool current = token->choice_version == choices_ && token->code == key;
    if (token->cache_id == 0 && current) {
      offset = token->next_offset;
      ++cache_hits_;
    } else if (token->cache_id != 0 && current && cached != token_cache_.end() &&
               token->item_count == n && token->fingerprint == cached->second.fingerprint) {
      // The item count was matched above because a cached position could otherwise lie past the
      // end of items.
      offset = token->next_offset;
      ++cache_hits_;
      lru_.splice(lru_.begin(), lru_, lru_index_[token->cache_id]);
      order = &cached->second.order;
      fingerprint = cached->second.fingerprint;
      cache_id = token->cache_id;
    } else {
      ++cache_misses_;
    }
  }
  if (order == nullptr) {
    computed = RankLocked(key, items, &fingerprint);
    cache_id = CacheOrderLocked(key, fingerprint, computed);
    order = &computed;
  }
  // An offset at or past the end gives an empty page without a next token. This also keeps n -
  // offset below from wrapping.
  if (offset >= n) return page;
  const uint64_t count = std::min<uint64_t>(limit, n - offset);
  for (uint64_t i = 0; i < count; ++i) page.items.push_back(items.data[(*order)[offset + i]]);
  // With 25 items and a limit of 10, offset 10 leaves a token for 20, and the page at 20 holds 5
  // items and no token.
  if (offset + count < n) {
    page.has_more = true;
    page.next_token = {key, offset + count, choices_, fingerprint, cache_id, n};
  }
  return page;
}

// Adds up all buckets under the mutex, so the cost grows with the number of codes. A key credited
// under three codes counts as three entries.
HotRankerStats HotRanker::GetStats() const {
  std::lock_guard<std::mutex> lock(mutex_);
  HotRankerStats s;
  s.codes = buckets_.size();
  for (const auto& [code, b] : buckets_) {
    s.entries += b.counts.size();
    s.top_entries += b.top_list.size();
  }
  s.wal_bytes = wal_bytes_;
  s.wal_records = wal_records_;
  s.choices = choices_;
  s.cache_hits = cache_hits_;
  s.cache_misses = cache_misses_;
  return s;
}

}  // namespace vexa::fldb
