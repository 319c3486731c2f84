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
