// Phases: (1) depth-first walk over blocks of sorted codes with an explicit
// stack; (2) per node, group the codes by their next byte and place the
// children first-fit; (3) progress reports and optional traces on the side.
#include "prefix_trie_builder.h"

#include <chrono>
#include <cstdio>

#include "debug_switch.h"

namespace vexa::fldb {
namespace {

// Answers "smallest free slot at or after p" in near-constant amortised time
// (union-find with path compression). Slots at or past the end are free, which
// matches a bitmap whose unset tail counts as clear.
class FreeSlots {
 public:
  explicit FreeSlots(uint64_t n) { Grow(n); }
  void Grow(uint64_t n) {
    const uint64_t old = next_.size();
    // New slots point at themselves, meaning free. A link that led to the old end now reaches the
    // first new slot, so older links stay right.
    next_.resize(n);
    for (uint64_t i = old; i < n; ++i) next_[i] = i;
  }
  uint64_t Find(uint64_t p) {
    // With slots 1, 2 and 3 used, Find(1) follows 1, 2, 3 to 4; the second loop then points 1 and
    // 2 straight at 4, which shortens later searches.
    uint64_t root = p;
    while (root < next_.size() && next_[root] != root) root = next_[root];
    while (p < next_.size() && next_[p] != root) {
      const uint64_t up = next_[p];
      next_[p] = root;
      p = up;
    }
    return root;
  }
  bool Used(uint64_t p) const { return p < next_.size() && next_[p] != p; }
  void Use(uint64_t p) { next_[p] = p + 1; }

 private:
  std::vector<uint64_t> next_;
};

// Measures the build in units that Raise and Placed move forward, and decides in Offer which steps
// reach the callback. The total grows with the trie: 10 codes start at 21, and 30 placed children
// make it 51.
class Progress {
 public:
  Progress(ProgressCallback cb, void* user, uint64_t codes)
      : cb_(cb),
        user_(user),
        codes_(codes),
        trace_(internal::EnvSwitchOn("FLDB_DEBUG_PREFIX_PROGRESS")),
        trace_step_(codes / 1000 ? codes / 1000 : 1) {}

  uint64_t Total() const { return 2 * codes_ + placed_; }
  void Placed() {
    ++placed_;
    Raise(codes_ + placed_);
  }
  // Deeper levels scan low positions again, so smaller values are ignored and progress doesn't run
  // backwards.
  void Raise(uint64_t d) {
    if (d > done_) done_ = d;
  }
  uint64_t placed() const { return placed_; }

  void Start() {
    TagLine("start");
    Report(0, "force");
  }
  void Finish() {
    // The walk raises done_ to at most codes plus placed nodes, so this call brings the report up
    // to the total.
    Report(Total(), "force");
    TagLine("summary");
    if (trace_) {
      std::fprintf(stderr,
                   "[PrefixProgressTrace] totals units=%llu total=%llu used_nodes=%llu "
                   "skips=%llu emits=%llu\n",
                   ull(done_), ull(Total()), ull(placed_), ull(skips_), ull(emits_));
    }
  }
  void Offer(const char* event, uint64_t depth, uint64_t b, uint64_t e) {
    if (trace_ && done_ >= next_trace_) {
      TagLine(event, depth, b, e);
      next_trace_ = done_ + trace_step_;
    }
    if (!cb_) return;
    const uint64_t t = Total(), s = Stride(t);
    const auto now = std::chrono::steady_clock::now();
    if (done_ > t) return Report(t, "tail");
    // Near the end, or a full stride after the last report, the callback runs at once; otherwise
    // 200 ms must have passed, unless the total is at most 256.
    if (t - done_ <= s) return Report(done_, "tail");
    if (done_ >= last_ + s) return Report(done_, "stride");
    const bool recent = now - last_time_ < std::chrono::milliseconds(200);
    if (t > 256 && recent) {
      if (++skips_ % 262144 == 0 && trace_) {
        std::fprintf(stderr,
                     "[PrefixProgressTrace] skip units=%llu total=%llu stride=%llu next=%llu "
                     "due(units=0 timer=0 tail=0 small=0)\n",
                     ull(done_), ull(t), ull(s), ull(last_ + s));
      }
      return;
    }
    Report(done_, t <= 256 ? "small" : "timer");
  }

 private:
  static unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
  // The steps join up: 51200 / 200 is 256, and 13107399 / 200 is 65536 in integer division.
  static uint64_t Stride(uint64_t t) {
    if (t <= 256) return 1;
    if (t <= 51199) return 256;
    if (t <= 13107399) return t / 200;
    return 65536;
  }
  void Report(uint64_t d, const char* reason) {
    if (!cb_) return;
    const uint64_t t = Total();
    cb_(static_cast<size_t>(d), static_cast<size_t>(t), user_);
    last_ = d;
    last_time_ = std::chrono::steady_clock::now();
    ++emits_;
    if (trace_) {
      std::fprintf(stderr,
                   "[PrefixProgressTrace] emit reason=%s units=%llu total=%llu stride=%llu\n",
                   reason, ull(d), ull(t), ull(Stride(t)));
      TagLine("emit");
    }
  }
  void TagLine(const char* tag, uint64_t depth = 0, uint64_t b = 0, uint64_t e = 0) {
    if (!trace_) return;
    std::fprintf(stderr,
                 "[PrefixProgressTrace] tag=%s units=%llu total=%llu used_nodes=%llu codes=%llu "
                 "depth=%zu span=[%zu,%zu]\n",
                 tag, ull(done_), ull(Total()), ull(placed_), ull(codes_), size_t(depth), size_t(b),
                 size_t(e));
  }

  ProgressCallback cb_;
  void* user_;
  uint64_t codes_;
  bool trace_;
  uint64_t trace_step_;
  uint64_t next_trace_ = 0;
  // Starts at 1 for the root, which Builder marks as used without calling Placed.
  uint64_t placed_ = 1;
  uint64_t done_ = 0;
  uint64_t last_ = 0;
  std::chrono::steady_clock::time_point last_time_ = std::chrono::steady_clock::now();
  uint64_t skips_ = 0;
  uint64_t emits_ = 0;
};

struct Frame {
  // Positions from begin up to but not including end share their first depth bytes, the path from
  // the root to node.
  uint64_t begin, end, depth, node;
  bool finished_child;  // a marker that the subtree of `node` is complete
};

// Needs ids in code order, since a node stores its codes as one contiguous range of positions.
// nodes, ranges and free_ keep the same length, so a slot number is valid in each.
class Builder {
 public:
  Builder(const std::vector<uint32_t>& ids, const StringPool& pool, Progress* progress)
      : ids_(ids), pool_(pool), progress_(progress), free_(1024) {
    trie_.nodes.assign(1024, PrefixDatNode{0, -1});
    trie_.ranges.assign(1024, PrefixDatRange{0, 0});
    // A check of -1 marks an unused slot; the root names itself and occupies slot 0.
    trie_.nodes[0].check = 0;
    free_.Use(0);
  }

  PrefixTrie Run() {
    std::vector<Frame> stack{{0, ids_.size(), 0, 0, false}};
    while (!stack.empty()) {
      const Frame f = stack.back();
      stack.pop_back();
      if (f.finished_child) {
        progress_->Offer("child_done", f.depth, f.begin, f.end);
        continue;
      }
      Expand(f, &stack);
    }
    return std::move(trie_);
  }

 private:
  struct Group {
    unsigned char label;
    uint64_t first;
  };

  StringView Code(uint64_t pos) const { return pool_.Get(ids_[pos]); }

  void Expand(const Frame& f, std::vector<Frame>* stack) {
    // The range includes codes that end at this node: for a, ab, b the root gets {0, 3} and the
    // node for a gets {0, 2}.
    trie_.ranges[f.node] = {static_cast<uint32_t>(f.begin), static_cast<uint32_t>(f.end - f.begin)};
    std::vector<Group> groups;
    for (uint64_t pos = f.begin; pos < f.end; ++pos) {
      const StringView c = Code(pos);
      progress_->Raise(pos);
      if (c.size <= f.depth) {
        progress_->Offer("skip_shorter", f.depth, f.begin, f.end);
        continue;
      }
      const auto label = static_cast<unsigned char>(c.data[f.depth]);
      // Comparing with the last group is enough because sorted codes keep equal bytes together.
      if (groups.empty() || groups.back().label != label) {
        groups.push_back({label, pos});
        progress_->Offer("group_advance", f.depth, f.begin, f.end);
      }
    }
    if (groups.empty()) return;
    const int64_t base = Place(groups);
    trie_.nodes[f.node].base = static_cast<int32_t>(base);
    // The children are claimed before the walk goes deeper, so placements below can't take their
    // slots.
    for (const Group& g : groups) {
      const uint64_t child = base + g.label;
      trie_.nodes[child].check = static_cast<int32_t>(f.node);
      free_.Use(child);
      progress_->Placed();
      progress_->Offer("set_bit", f.depth, f.begin, f.end);
    }
    // Pushed in reverse so the stack yields the smallest label first. The marker lies under its
    // child's frame and surfaces once that whole subtree is done.
    for (size_t i = groups.size(); i-- > 0;) {
      const uint64_t end = i + 1 < groups.size() ? groups[i + 1].first : f.end;
      const uint64_t child = base + groups[i].label;
      stack->push_back({groups[i].first, end, f.depth + 1, child, true});
      stack->push_back({groups[i].first, end, f.depth + 1, child, false});
    }
  }

  // First fit: the lowest base at or after the hint whose child slots are all
  // free, found by jumping to the next free slot past each collision.
  int64_t Place(const std::vector<Group>& groups) {
    hint_ = free_.Find(hint_);
    int64_t base = static_cast<int64_t>(hint_) - groups.front().label;
    // A base of at least 1 keeps children off the root's slot 0.
    if (base < 1) base = 1;
    for (;;) {
      // Labels ascend, so the last one gives the highest slot; growing here keeps the child slots
      // in range. From 1024 slots, a top of 3000 grows to 3256.
      const uint64_t top = base + groups.back().label;
      if (top >= trie_.nodes.size()) Grow(std::max<uint64_t>(2 * trie_.nodes.size(), top + 256));
      bool moved = false;
      for (const Group& g : groups) {
        if (free_.Used(base + g.label)) {
          // base rises here, and the labels are tested again from the first. For a, ab, b the root
          // uses base 1 with slots 98 and 99; the b below a collides at 99 and moves to base 2,
          // slot 100.
          base = static_cast<int64_t>(free_.Find(base + g.label)) - g.label;
          moved = true;
          break;
        }
      }
      if (!moved) return base;
    }
  }

  void Grow(uint64_t n) {
    trie_.nodes.resize(n, PrefixDatNode{0, -1});
    trie_.ranges.resize(n, PrefixDatRange{0, 0});
    free_.Grow(n);
  }

  const std::vector<uint32_t>& ids_;
  const StringPool& pool_;
  Progress* progress_;
  PrefixTrie trie_;
  FreeSlots free_;
  uint64_t hint_ = 1;
};

}  // namespace

// sorted_ids must be in code order. A null progress skips the callback; otherwise it runs on this
// thread, first with 0 and last with the total. An empty input still yields 1024 slots, with an
// empty range at the root.
PrefixTrie BuildPrefixTrie(const std::vector<uint32_t>& sorted_ids, const StringPool& pool,
                           ProgressCallback progress, void* user) {
  Progress p(progress, user, sorted_ids.size());
  p.Start();
  PrefixTrie trie = Builder(sorted_ids, pool, &p).Run();
  p.Finish();
  return trie;
}

}  // namespace vexa::fldb
