#include "store_model.h"

#include <gtest/gtest.h>

#include <set>

#include "mem_file_system.h"

namespace vexa::fldb {
namespace {

using testing::AllCodes;
using testing::MemFileSystem;
using testing::Model;

struct ModeCase {
  PrimaryKeyMode mode;
  bool flag;
};

class StoreModelTest : public ::testing::TestWithParam<ModeCase> {
 protected:
  InitOptions Options() {
    InitOptions o;
    o.snapshot_path = "/u/store.fldb";
    o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
    o.fsync_mode = vexa::fldb::kFsyncNever;
    o.primary_key_mode = GetParam().mode;
    o.primary_key_flag = GetParam().flag;
    o.file_system = &fs_;
    return o;
  }

 public:
  // Pages through every prefix the codes share and compares the multiset of
  // (code, item) with the model.
  void ComparePrefixes(const LexiconStore& store, const Model& model) {
    for (const char* prefix : {"", "a", "ab", "b", "n", "zz"}) {
      std::multiset<std::string> got, want;
      for (const auto& [code, items] : model.content()) {
        if (code.rfind(prefix, 0) != 0) continue;
        for (const auto& it : items) want.insert(code + "/" + it);
      }
      uint64_t offset = 0;
      for (int page = 0; page < 50; ++page) {
        auto r = store.LookupPrefix(prefix, offset, 3, page == 0);
        ASSERT_TRUE(r.ok()) << prefix;
        ASSERT_EQ(r.value.items.size(), r.value.codes.size());
        for (size_t i = 0; i < r.value.items.size(); ++i) {
          got.insert(r.value.codes[i].str() + "/" + testing::ItemText(r.value.items[i]));
        }
        if (!r.value.has_more) break;
        ASSERT_GT(r.value.next_offset, offset);
        offset = r.value.next_offset;
      }
      EXPECT_EQ(got, want) << "prefix '" << prefix << "'";
    }
  }

 protected:
  MemFileSystem fs_;
};

// Random upserts and erasures with snapshot writes and reopenings in between,
// against the content the primary-key mode promises.
TEST_P(StoreModelTest, RandomOperationsMatchTheModel) {
  (void)fs_.CreateDir("/u", 0700);
  Model model(GetParam().mode, GetParam().flag);
  auto store = std::make_unique<LexiconStore>();
  ASSERT_EQ(store->Init(Options()), Status::ok);
  for (uint64_t i = 0; i < 3000; ++i) {
    const testing::Op op = testing::MakeOp(42, i, 97);
    ASSERT_EQ(testing::ApplyToStore(store.get(), op, "/u/store.fldb"), Status::ok) << i;
    model.Apply(op);
    if (i % 50 == 0 || i % 97 == 96) {
      ASSERT_TRUE(testing::SameContent(*store, model)) << "after op " << i;
      ComparePrefixes(*store, model);
    }
    if (i % 500 == 499) {
      store = std::make_unique<LexiconStore>();
      ASSERT_EQ(store->Init(Options()), Status::ok);
      ASSERT_TRUE(testing::SameContent(*store, model)) << "after reopen at " << i;
    }
  }
  store = std::make_unique<LexiconStore>();
  ASSERT_EQ(store->Init(Options()), Status::ok);
  EXPECT_TRUE(testing::SameContent(*store, model));
  ComparePrefixes(*store, model);
}

// A snapshot write takes the overlay as it stands and writes without the
// store mutex: changes made while it runs (here from its progress callback,
// so at a known point between the freeze and the swap) must be visible at
// once, stay visible after the swap, and survive a power cut once the write
// has returned. Every third write fails at its rename, which leaves the
// layers it took in place for the next write to fold with the later ones.
TEST_P(StoreModelTest, ChangesDuringSnapshotWritesMatchTheModel) {
  (void)fs_.CreateDir("/u", 0700);
  InitOptions opts = Options();
  opts.fsync_mode = vexa::fldb::kFsyncEveryChange;
  opts.auto_snapshot = false;
  struct During {
    StoreModelTest* test;
    LexiconStore* store;
    Model* model;
    uint64_t* next;
    bool done = false;
  };
  Model model(GetParam().mode, GetParam().flag);
  auto store = std::make_unique<LexiconStore>();
  ASSERT_EQ(store->Init(opts), Status::ok);
  uint64_t next = 0;
  auto progress = [](size_t, size_t, void* user) {
    auto* d = static_cast<During*>(user);
    if (d->done) return;
    d->done = true;
    for (int k = 0; k < 12; ++k) {
      const testing::Op op = testing::MakeOp(5, (*d->next)++, 0);
      const Status st = testing::ApplyToStore(d->store, op, "/u/store.fldb");
      if (op.kind == testing::Op::kImport) {
        // Replacing the base under the running write is refused, not waited for.
        EXPECT_EQ(st, Status::busy_mutating);
        continue;
      }
      ASSERT_EQ(st, Status::ok);
      d->model->Apply(op);
    }
    EXPECT_TRUE(testing::SameContent(*d->store, *d->model))
        << "during the write\n"
        << testing::ContentDiff(*d->store, *d->model);
    d->test->ComparePrefixes(*d->store, *d->model);
  };
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(round);
    for (int k = 0; k < 15; ++k) {
      const testing::Op op = testing::MakeOp(5, next++, 0);
      ASSERT_EQ(testing::ApplyToStore(store.get(), op, "/u/store.fldb"), Status::ok);
      model.Apply(op);
    }
    During during{this, store.get(), &model, &next};
    const bool fail = round % 3 == 2;
    if (fail) fs_.SetFaults({.fail_rename = true});
    EXPECT_EQ(store->WriteSnapshot("/u/store.fldb", progress, &during),
              fail ? Status::io_error : Status::ok);
    fs_.SetFaults({});
    ASSERT_TRUE(during.done);
    ASSERT_TRUE(testing::SameContent(*store, model)) << "after the write\n"
                                                     << testing::ContentDiff(*store, model);
    ComparePrefixes(*store, model);
    if (round % 4 == 3) {
      store.reset();
      fs_.Crash();
      store = std::make_unique<LexiconStore>();
      ASSERT_EQ(store->Init(opts), Status::ok);
      ASSERT_TRUE(testing::SameContent(*store, model)) << "after a power cut\n"
                                                       << testing::ContentDiff(*store, model);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, StoreModelTest,
                         ::testing::Values(ModeCase{PrimaryKeyMode::keep_all, true},
                                           ModeCase{PrimaryKeyMode::one_per_code, false},
                                           ModeCase{PrimaryKeyMode::one_per_code, true},
                                           ModeCase{PrimaryKeyMode::unique_code_extra, true}),
                         [](const auto& info) {
                           return "mode" + std::to_string(int(info.param.mode)) +
                                  (info.param.flag ? "_flag" : "_noflag");
                         });

}  // namespace
}  // namespace vexa::fldb
