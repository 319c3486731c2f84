// The visible content a lexicon store must show, as a plain multimap, and a
// deterministic stream of random operations for model and crash tests.
#pragma once

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb::testing {

// One step for both Model::Apply and ApplyToStore. For kSnapshot and kImport the code, extra and
// phrase are still filled in, but neither function uses their values.
struct Op {
  enum Kind { kUpsert, kErase, kSnapshot, kImport } kind;
  std::string code;
  bool extra_is_string = false;
  std::string extra_text;
  uint64_t extra_num = 0;
  std::string phrase;

  ExtraView extra() const {
    return extra_is_string ? ExtraView::String(extra_text) : ExtraView::Number(extra_num);
  }
  // The tag keeps a string extra "1" (s:1) apart from the number 1 (n:1). ItemText must build its
  // keys the same way, or equal contents would compare as different.
  std::string extra_key() const {
    return extra_is_string ? "s:" + extra_text : "n:" + std::to_string(extra_num);
  }
};

// Op number i of stream `seed`: a few codes sharing prefixes, a few extras,
// so that the same keys are upserted and erased again and again.
inline Op MakeOp(uint64_t seed, uint64_t i, int snapshot_every) {
  // A fresh generator per operation makes op i depend on seed and i alone, so callers can ask for
  // any index without producing the earlier ones.
  std::mt19937_64 rng(seed * 1000003 + i);
  Op op;
  static const char* codes[] = {"a", "ab", "abc", "abd", "b", "ba", "bcd", "c", "ni", "nihao"};
  op.code = codes[rng() % 10];
  op.extra_is_string = rng() % 3 == 0;
  if (op.extra_is_string) {
    op.extra_text = std::string(1 + rng() % 2, char('x' + rng() % 3));
  } else {
    op.extra_num = rng() % 4;
  }
  op.phrase = "p" + std::to_string(rng() % 50);
  const uint64_t r = rng() % 100;
  op.kind = r < 55 ? Op::kUpsert : Op::kErase;
  // With snapshot_every 97 this picks i = 96, 193, 290 and so on; 0 turns snapshots off.
  if (snapshot_every > 0 && i % uint64_t(snapshot_every) == uint64_t(snapshot_every) - 1)
    op.kind = Op::kSnapshot;
  // Comes last, so an import wins over a snapshot due at the same index. It falls on i = 100, 311,
  // 522 and so on, whatever snapshot_every is.
  if (i % 211 == 100) op.kind = Op::kImport;  // replaces everything by two entries
  return op;
}

class Model {
 public:
  Model(PrimaryKeyMode mode, bool flag) : mode_(mode), flag_(flag) {}

  void Apply(const Op& op) {
    auto& list = content_[op.code];
    const std::string key = op.extra_key();
    if (op.kind == Op::kUpsert) {
      // The new item replaces those with the same extra: n:1=p3 followed by n:1=p7 leaves just
      // n:1=p7. Modes that match neither condition append, so duplicates pile up.
      if (mode_ == PrimaryKeyMode::unique_code_extra) Drop(&list, key);
      if (mode_ == PrimaryKeyMode::one_per_code && !flag_) list.clear();
      list.push_back(key + "=" + op.phrase);
    } else if (op.kind == Op::kImport) {
      // Clearing the map destroys the vector that list refers to, hence the return below before
      // list is used again.
      content_.clear();
      content_["ab"] = {"n:1=imported"};
      content_["nihao"] = {"s:x=imported"};
      return;
    } else if (op.kind == Op::kErase) {
      // In this mode an erase empties the code even if its extra differs from the stored one.
      if (mode_ == PrimaryKeyMode::one_per_code && !flag_) {
        list.clear();
      } else {
        Drop(&list, key);
      }
    }
    // The operator[] above creates an empty list for an unknown code; removing it here keeps
    // content() to codes that have items.
    if (list.empty()) content_.erase(op.code);
  }

  // Sorted "extra=phrase" items of a code.
  std::vector<std::string> Items(const std::string& code) const {
    auto it = content_.find(code);
    if (it == content_.end()) return {};
    std::vector<std::string> v = it->second;
    // Lists are in insertion order. StoreItems sorts too, so comparisons ignore order but still
    // count duplicates.
    std::sort(v.begin(), v.end());
    return v;
  }
  const std::map<std::string, std::vector<std::string>>& content() const { return content_; }

 private:
  static void Drop(std::vector<std::string>* list, const std::string& key) {
    // Including "=" in the match stops n:1 from also removing n:12=p4.
    list->erase(std::remove_if(list->begin(), list->end(),
                               [&](const std::string& s) { return s.rfind(key + "=", 0) == 0; }),
                list->end());
  }
  PrimaryKeyMode mode_;
  bool flag_;
  std::map<std::string, std::vector<std::string>> content_;
};

inline std::string ItemText(const LexItem& it) {
  const std::string key =
      it.extra.is_string ? "s:" + it.extra.text().str() : "n:" + std::to_string(it.extra.num);
  return key + "=" + it.phrase.str();
}

// A read-only open of the snapshot at `path` (which must outlive the open),
// exact and prefix lookups.
inline InitOptions ReadOnlyWithPrefixes(const std::string& path) {
  InitOptions o;
  o.snapshot_path = path.c_str();
  o.index_mode = kIndexModeExactAndPrefix;
  o.read_only = true;
  return o;
}

inline std::vector<std::string> StoreItems(const LexiconStore& store, const std::string& code) {
  std::vector<std::string> v;
  auto r = store.LookupExact(code, 0, SIZE_MAX);
  for (const LexItem& it : r.value) v.push_back(ItemText(it));
  std::sort(v.begin(), v.end());
  return v;
}

inline Status ApplyToStore(LexiconStore* store, const Op& op, const std::string& path) {
  switch (op.kind) {
    case Op::kUpsert:
      return store->Upsert(op.code, op.extra(), op.phrase);
    case Op::kErase:
      return store->Erase(op.code, op.extra());
    case Op::kSnapshot:
      return store->WriteSnapshot(path, nullptr, nullptr);
    case Op::kImport:
      // Must write the same two entries as the import branch of Model::Apply.
      return store->BulkImportSnapshot({}, [](BulkBuilder::Writer& w) {
        Status s = w.Upsert("ab", ExtraView::Number(1), "imported");
        return s == Status::ok ? w.Upsert("nihao", ExtraView::String("x"), "imported") : s;
      });
  }
  return Status::invalid_param;
}

// Every code the ops can name, for whole-content comparison.
inline std::vector<std::string> AllCodes() {
  // Has to list the same codes as MakeOp, since SameContent and ContentDiff look at no others.
  return {"a", "ab", "abc", "abd", "b", "ba", "bcd", "c", "ni", "nihao"};
}

// The codes whose items differ, for failure messages.
inline std::string ContentDiff(const LexiconStore& store, const Model& model) {
  std::string out;
  for (const std::string& code : AllCodes()) {
    const auto got = StoreItems(store, code), want = model.Items(code);
    if (got == want) continue;
    out += code + ": store {";
    for (const auto& g : got) out += g + " ";
    out += "} model {";
    for (const auto& w : want) out += w + " ";
    out += "}\n";
  }
  return out;
}

inline bool SameContent(const LexiconStore& store, const Model& model) {
  for (const std::string& code : AllCodes()) {
    if (StoreItems(store, code) != model.Items(code)) return false;
  }
  return true;
}

}  // namespace vexa::fldb::testing
