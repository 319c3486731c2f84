// The symbol picker on the default skin as shipped: its symbols are found
// by what a plain keyboard can type. A process of its own: the UI INI's skin
// folder is read once per process.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "ime_fixture.h"
#include "symbol_data.h"
#include "window_symbol.h"

namespace vexa::ime_ui::test {
namespace {

class ShippedSymbolsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(StartUi()); }
  void SetUp() override {
    ime_ = std::make_unique<CWindowIme>(WriteUiIni("shipped_symbols.ini"));
    ime_->Init(&callback_, &notify_);
    ASSERT_NE(ime_->CreateImeWindow(nullptr), 0);
    picker_ = ime_->GetSymbolWnd();
    ASSERT_NE(picker_, nullptr);
  }
  CUIControl* Ctl(const char* name) { return picker_->FindControl(name); }
  void Search(const char* keyword) {
    Ctl("et_search")->SetText(keyword);
    picker_->SendNotify(Ctl("btn_search"), DUI_MSGTYPE_CLICK);
  }
  // The symbols the last search listed, in order.
  std::vector<std::string> Found() {
    std::vector<std::string> out;
    auto* page = static_cast<CUIContainer*>(Ctl("page_search_result"));
    for (int i = 0; i < page->GetCount(); ++i) {
      auto* row = static_cast<CUIContainer*>(page->GetItemAt(i));
      for (int j = 0; j < row->GetCount(); ++j) out.push_back(row->GetItemAt(j)->GetText());
    }
    return out;
  }
  bool Visible(const char* page) { return Ctl(page)->IsVisibleSelf(); }

  FakeCallback callback_;
  FakeNotify notify_;
  std::unique_ptr<CWindowIme> ime_;
  CWindowSymbol* picker_ = nullptr;
};

TEST_F(ShippedSymbolsTest, PinyinInitialsAndEnglishFindTheSymbol) {
  std::vector<SymbolEntry> shipped;
  std::ifstream file(SkinParent() + "/default/symbol/symbol.json");
  const std::string text{std::istreambuf_iterator<char>(file), {}};
  ASSERT_TRUE(ParseSymbolData(text, shipped));
  ASSERT_GT(shipped.size(), 80u);
  for (const SymbolEntry& e : shipped) {
    // Typed on a plain keyboard: every entry has a key of ASCII letters.
    const bool typable = std::any_of(e.keys.begin(), e.keys.end(), [](const std::string& k) {
      return !k.empty() && std::all_of(k.begin(), k.end(), [](char c) { return c > 0; });
    });
    EXPECT_TRUE(typable) << e.name;
  }
  struct Case {
    const char* keyword;
    std::vector<std::string> found;  // empty: none
  };
  const Case cases[] = {
      {"douhao", {"，"}},
      {"DouHao", {"，"}},
      {"comma", {"，"}},
      {"逗号", {"，"}},
      {"dh", {"，", "、", "＝", "≠", "≈", "√"}},  // 逗号 顿号 等号 不等号 约等号 对号
      {"baifenhao", {"％"}},
      {"arrow", {"←", "↑", "→", "↓", "⇔", "↔", "↖", "↗", "↙", "↘"}},
      {"qzxj", {}},
  };
  for (const Case& c : cases) {
    Search(c.keyword);
    EXPECT_EQ(Found(), c.found) << c.keyword;
    EXPECT_EQ(Visible("page_search_empty"), c.found.empty()) << c.keyword;
    EXPECT_EQ(Visible("page_search_result"), !c.found.empty()) << c.keyword;
  }
  // An empty box lists every symbol, in the file's order.
  Search("");
  std::vector<std::string> all;
  for (const SymbolEntry& e : shipped) all.push_back(e.symbol);
  EXPECT_EQ(Found(), all);
  EXPECT_EQ(Ctl("lb_search_result")->GetText(), "共找到" + std::to_string(all.size()) + "个结果");
}

}  // namespace
}  // namespace vexa::ime_ui::test
