/*
 * Checks how text typed after a leading v is read as a number, an amount of money, a date or a
 * calculation, and which candidates each reading gives. Tables of inputs drive most tests, with a
 * new VMode for each row because text and kind persist between calls. The calculator is also run
 * by hand: Decode stores the text, lexer splits it into tokens and calculate works on a range of
 * them. The last tests cover very large values and deep nesting.
 */
#include "vexa/keyflow/features/vmode.h"

#include <gtest/gtest.h>

#include "vmode/numerals.h"

namespace vexa::keyflow {
namespace {

using Strings = std::vector<std::string>;

struct Case {
  const char* typed;  // after the leading v
  // 1 is a number or an amount, 2 a date, 3 a calculation, 4 an expression that is still
  // unfinished and 0 none of these. For 0 and 4 the typed text is the only candidate.
  int kind;
  Strings candidates;
};

// Some inputs have two readings: 10/4 is both a date and 2.5, and the date comes first. 2/30 is no
// date, so only the division is left; its value is rounded to 0.066667, while the money form is
// cut after four decimals, 0.0666. A date with dots adds the weekday, one with slashes does not. A
// run of zeros inside a number is read as a single 〇, as in 10005. 20! still fits a signed 64-bit
// integer and 21! does not, so it is refused.
const Case kCases[] = {
    {"0", 1, {"〇", "零"}},
    {"10", 1, {"十", "拾", "一〇", "壹零", "X"}},
    {"12", 1, {"十二", "拾贰", "一二", "壹贰", "XII"}},
    {"100", 1, {"一百", "壹佰", "一〇〇", "壹零零"}},
    {"105", 1, {"一百〇五", "壹佰零伍", "一〇五", "壹零伍"}},
    {"1010", 1, {"一千〇一十", "壹仟零壹拾", "一〇一〇", "壹零壹零"}},
    {"10005", 1, {"一万〇五", "壹万零伍", "一〇〇〇五", "壹零零零伍"}},
    {"11000", 1, {"一万一千", "壹万壹仟", "一一〇〇〇", "壹壹零零零"}},
    {"12.", 1, {"v12."}},
    {"12.5", 1, {"十二元五角", "拾贰元伍角"}},
    {"12.05", 1, {"十二元五分", "拾贰元伍分"}},
    {"0.05", 1, {"五分", "伍分"}},
    {"2024n", 2, {"2024年", "二〇二四年"}},
    {"2024n12y", 2, {"2024年12月", "二〇二四年十二月"}},
    {"2024n12y25r", 2, {"2024年12月25日", "二〇二四年十二月二十五日"}},
    {"0n12y25r", 2, {"12月25日", "十二月二十五日"}},
    {"2024.12.25", 2, {"2024年12月25日(星期三)", "二〇二四年十二月二十五日(星期三)"}},
    {"2024/12/25", 2, {"2024年12月25日", "二〇二四年十二月二十五日"}},
    {"2024.2.29", 2, {"2024年2月29日(星期四)", "二〇二四年二月二十九日(星期四)"}},
    // Leap years are checked when the year is known.
    {"2023.2.29", 0, {"v2023.2.29"}},
    {"2023n2y29r", 0, {"v2023n2y29r"}},
    {"0n2y29r", 2, {"2月29日", "二月二十九日"}},
    {"2024.2.30", 0, {"v2024.2.30"}},
    {"2024.4.31", 0, {"v2024.4.31"}},
    {"12/25", 3, {"12月25日", "十二月二十五日", "0.48", "12/25=0.48", "四角八分", "肆角捌分"}},
    {"2/30", 3, {"0.066667", "2/30=0.066667", "六分六厘六毫", "陆分陆厘陆毫"}},
    {"1+1", 3, {"2", "1+1=2", "二元整", "贰元整"}},
    {"45/18", 3, {"2.5", "45/18=2.5", "二元五角", "贰元伍角"}},
    {"10/4", 3, {"10月4日", "十月四日", "2.5", "10/4=2.5", "二元五角", "贰元伍角"}},
    {"-5", 3, {"-5", "-5=-5"}},
    {"SIN(0)", 3, {"0", "SIN(0)=0"}},
    {"1+", 4, {"v1+"}},
    {"(1+2", 4, {"v(1+2"}},
    {"1+*2", 0, {"v1+*2"}},
    {"1=2", 0, {"v1=2"}},
    {"foo", 0, {"vfoo"}},
    {"1/0", 0, {"v1/0"}},
    {"ln0", 0, {"vln0"}},
    {"sqrt(-1)", 0, {"vsqrt(-1)"}},
    {"99999999999999999999", 0, {"v99999999999999999999"}},
    // Not finite instead of a crash or a 2^31-step loop.
    {"5 mod 0", 0, {"v5 mod 0"}},
    {"(-9223372036854775807-1) mod -1", 0, {"v(-9223372036854775807-1) mod -1"}},
    {"1e", 0, {"v1e"}},
    {"21!", 0, {"v21!"}},
    {"2147483648!", 0, {"v2147483648!"}},
    {"-1!", 0, {"v-1!"}},
    {"20!", 3, {"2432902008176640000", "20!=2432902008176640000"}},
};

TEST(VModeTest, Forms) {
  for (const auto& c : kCases) {
    VMode v;
    Strings got = v.Decode(std::string("v") + c.typed);
    EXPECT_EQ(v.kind(), c.kind) << c.typed;
    EXPECT_EQ(got, c.candidates) << c.typed;
  }
}

TEST(VModeTest, SingleDigitsAddTheirSymbolTable) {
  // Index 0 is only a filler, since the loop starts at 1.
  const size_t sizes[10] = {0, 94, 72, 94, 83, 86, 77, 66, 69, 76};
  for (int n = 1; n <= 9; ++n) {
    EXPECT_EQ(numerals::SymbolTable(n).size(), sizes[n]) << n;
  }
  VMode v;
  Strings got = v.Decode("v5");
  // The three numeral forms come first, then the 86 symbols of the table for 5, so got[3] is that
  // table's first symbol.
  ASSERT_EQ(got.size(), 3u + 86u);
  EXPECT_EQ(Strings(got.begin(), got.begin() + 3), (Strings{"五", "伍", "V"}));
  EXPECT_EQ(got[3], "ァ");
  EXPECT_EQ(numerals::SymbolTable(1)[0], "\xE3\x80\x80");  // ideographic space
}

TEST(VModeTest, TypingBackspaceSelectAndClear) {
  VMode v;
  EXPECT_EQ(v.Decode("v"), Strings{"v"});
  EXPECT_EQ(v.kind(), 0);
  v.Decode("1");
  v.Decode("2");
  EXPECT_EQ(v.Decode("\b").front(), "一");
  EXPECT_EQ(v.text(), "v1");
  // Removes the 1 and then the v itself. The list then holds one empty string rather than nothing.
  v.Decode("\b\b");
  EXPECT_EQ(v.candidates(), Strings{""});

  v.Decode("v1+1");
  std::string out;
  EXPECT_EQ(v.Select(1, out), 0);
  EXPECT_EQ(out, "1+1=2");
  EXPECT_EQ(v.text(), "");
  v.Decode("v1");
  // A failed selection still resets the text and the kind.
  EXPECT_EQ(v.Select(99, out), -1);
  EXPECT_EQ(v.text(), "");
  EXPECT_EQ(v.kind(), 0);
}

struct Calc {
  const char* expression;
  // 0 is a valid expression, 1 a malformed one, 2 one that ends too early and 4 a number too large
  // to hold. Decode turns 2 into kind 4, so that typing can go on, and 1 into kind 0.
  int error;
  // Null where an error is expected; the value is then not compared.
  const char* value;
};

// The minus sign binds before ^, so -2^2 is (-2)^2 = 4, and mod takes the sign of its left side.
// Angles are in radians and log is to base ten. var and stdev divide by the count: for 1,2,3,4 the
// squared distances from 2.5 add up to 5, and 5/4 = 1.25.
const Calc kCalculations[] = {
    {"2+3*4", 0, "14"},
    {"2*3^2", 0, "18"},   // ^ binds tighter than *
    {"2^3^2", 0, "512"},  // and groups from the right
    {"2^3*4", 0, "32"},
    {"2*3!", 0, "12"},
    {"-2^2", 0, "4"},
    {"7 mod 3", 0, "1"},
    {"-7 mod 3", 0, "-1"},
    {"1.05+1", 0, "2.05"},
    {"-0.5*2", 0, "-1"},
    {"sin30", 0, "-0.988032"},
    {"sin(0)", 0, "0"},
    {"max(1,2*3,-4)", 0, "6"},
    {"min(3,(1+1),5)", 0, "2"},
    {"avg(1,2,3,4)", 0, "2.5"},
    {"var(1,2,3,4)", 0, "1.25"},
    {"stdev(2,4,4,4,5,5,7,9)", 0, "2"},
    {"avg5", 0, "5"},
    {"log100", 0, "2"},
    {"ln1", 0, "0"},
    {"exp0", 0, "1"},
    {"1/3", 0, "0.333333"},
    {"((2))", 0, "2"},
    {"1+", 2, nullptr},
    {"(1+2", 2, nullptr},
    {"-", 2, nullptr},
    {"1.", 2, nullptr},
    {"sin", 2, nullptr},
    {"1+*2", 1, nullptr},
    {"1=2", 1, nullptr},
    {"foo", 1, nullptr},
    {"(1)2", 1, nullptr},
    {"1..2", 1, nullptr},
    {"max(1,)", 1, nullptr},
    {"max(,1)", 1, nullptr},
    {"sin(1,2)", 1, nullptr},
    {"99999999999999999999", 4, nullptr},
};

TEST(VModeCalculatorTest, Expressions) {
  for (const auto& c : kCalculations) {
    VMode v;
    v.Decode(std::string("v") + c.expression);
    // Works on the text that Decode stored, so Decode has to come first.
    v.lexer();
    double value = 0;
    // The range includes both ends, hence the index of the last token. Tokens are evaluated only
    // if the lexer found no error; calculate may still set one, so error() is read again below.
    if (v.error() == 0) value = v.calculate(0, static_cast<int>(v.tokens().size()) - 1);
    EXPECT_EQ(v.error(), c.error) << c.expression;
    if (c.value) {
      EXPECT_EQ(VMode::FormatValue(value), c.value) << c.expression;
    }
  }
}

// Values far longer than a small print buffer are printed whole.
TEST(VModeCalculatorTest, HugeValuesPrintWhole) {
  VMode v;
  Strings got = v.Decode("v2^1000");
  ASSERT_EQ(v.kind(), 3);
  // 1000 × log10(2) is about 301.03, so the number has 302 digits.
  EXPECT_EQ(got[0].size(), 302u);
  EXPECT_EQ(got[0].substr(0, 6), "107150");
  EXPECT_EQ(got[1], "2^1000=" + got[0]);
  EXPECT_EQ(got.size(), 2u);  // too long for money forms
}

TEST(VModeCalculatorTest, DeepNestingIsRefusedNotOverflowed) {
  VMode v;
  // Recursing once per bracket without a limit could exhaust the stack at this depth.
  std::string text = "v" + std::string(100000, '(') + "1" + std::string(100000, ')');
  EXPECT_EQ(v.Decode(text), Strings{text});
  EXPECT_EQ(v.kind(), 0);
}

// Each list argument is evaluated once: nested var( and stdev( take work in
// proportion to the text, not doubling with each level.
TEST(VModeCalculatorTest, NestedListFunctionsEvaluateEachArgumentOnce) {
  const struct {
    const char* open;
    const char* value;
  } kNestings[] = {{"var(", "0"}, {"stdev(", "0"}, {"avg(1,", "1"}, {"max(1,", "1"}};
  for (const auto& n : kNestings) {
    std::string expression = "v";
    // If each level evaluated its argument twice, 30 levels would take 2^30 evaluations, over a
    // billion.
    for (int i = 0; i < 30; ++i) expression += n.open;
    expression += "1";
    expression += std::string(30, ')');
    VMode v;
    Strings got = v.Decode(expression);
    SCOPED_TRACE(expression);
    ASSERT_EQ(v.kind(), 3);
    EXPECT_EQ(got[0], n.value);
    // Bounds the work by the length of the input, which is steadier than measuring time.
    EXPECT_LE(v.evaluations(), static_cast<int>(v.tokens().size()) + 1);
  }
}

}  // namespace
}  // namespace vexa::keyflow
