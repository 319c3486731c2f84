/*
 * Turns numbers, money amounts and dates into UTF-8 Chinese text and expands code point ranges
 * into symbol strings. Positional and DigitByDigit are the two digit writers; their flag picks the
 * plain or the financial one of two parallel tables. NumberList puts their results in a fixed
 * order, and MoneyForms relies on the first two entries, so that order must stay. DateForms checks
 * the day before writing anything, and WeekdaySuffix supplies text to append to a full date. No
 * result is kept between calls; an empty vector means there is no form to offer.
 */
#include "vmode/numerals.h"

#include <utility>

namespace vexa::keyflow::numerals {
namespace {

const char* const kPlainDigits[10] = {"〇", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
const char* const kFinancialDigits[10] = {"零", "壹", "贰", "叁", "肆",
                                          "伍", "陆", "柒", "捌", "玖"};
// Indexed by decimal position, ones first. Positions 4, 8, 12 and 16 carry the unit of a whole
// group of four digits.
const char* const kPlainUnits[19] = {"",   "十", "百", "千", "万", "十", "百", "千", "亿", "十",
                                     "百", "千", "万", "十", "百", "千", "亿", "十", "百"};
const char* const kFinancialUnits[19] = {"",   "拾", "佰", "仟", "万", "拾", "佰", "仟", "亿", "拾",
                                         "佰", "仟", "万", "拾", "佰", "仟", "亿", "拾", "佰"};
// Indexed by the 1-based place after the decimal point, so slot 0 is only padding.
const char* const kMoneyUnits[5] = {"", "角", "分", "厘", "毫"};
const char* const kRomanOnes[10] = {"", "I", "II", "III", "IV", "V", "VI", "VII", "VIII", "IX"};
const char* const kRomanTens[10] = {"", "X", "XX", "XXX", "XL", "L", "LX", "LXX", "LXXX", "XC"};
// February has 29 here so that a date without a year may be the 29th; DateForms rejects it
// separately when a known year is not a leap year.
const int kDaysOfMonth[13] = {0, 31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
const char* const kWeekdays[7] = {"六", "日", "一", "二",
                                  "三", "四", "五"};  // Zeller: 0 = Saturday

bool StartsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool IsLeap(uint64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Writes one to three bytes: 0x00B7 becomes C2 B7 and 0x3000 becomes E3 80 80. There is no
// four-byte branch, so code points must stay below 0x10000.
void AppendUtf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

using Ranges = std::vector<std::pair<unsigned, unsigned>>;

// Rows 1-9 of the GB 2312 symbol area in code order, with the vertical forms
// and pinyin letters GBK adds to rows 6 and 8.
const Ranges& Table(int table) {
  // Built on the first call and kept, which is why a reference can be returned. Both ends of a
  // range are inclusive.
  static const Ranges kTables[9] = {
      {{0x3000, 0x3002}, {0x00B7, 0x00B7}, {0x02C9, 0x02C9}, {0x02C7, 0x02C7}, {0x00A8, 0x00A8},
       {0x3003, 0x3003}, {0x3005, 0x3005}, {0x2014, 0x2014}, {0xFF5E, 0xFF5E}, {0x2016, 0x2016},
       {0x2026, 0x2026}, {0x2018, 0x2019}, {0x201C, 0x201D}, {0x3014, 0x3015}, {0x3008, 0x300F},
       {0x3016, 0x3017}, {0x3010, 0x3011}, {0x00B1, 0x00B1}, {0x00D7, 0x00D7}, {0x00F7, 0x00F7},
       {0x2236, 0x2236}, {0x2227, 0x2228}, {0x2211, 0x2211}, {0x220F, 0x220F}, {0x222A, 0x222A},
       {0x2229, 0x2229}, {0x2208, 0x2208}, {0x2237, 0x2237}, {0x221A, 0x221A}, {0x22A5, 0x22A5},
       {0x2225, 0x2225}, {0x2220, 0x2220}, {0x2312, 0x2312}, {0x2299, 0x2299}, {0x222B, 0x222B},
       {0x222E, 0x222E}, {0x2261, 0x2261}, {0x224C, 0x224C}, {0x2248, 0x2248}, {0x223D, 0x223D},
       {0x221D, 0x221D}, {0x2260, 0x2260}, {0x226E, 0x226F}, {0x2264, 0x2265}, {0x221E, 0x221E},
       {0x2235, 0x2235}, {0x2234, 0x2234}, {0x2642, 0x2642}, {0x2640, 0x2640}, {0x00B0, 0x00B0},
       {0x2032, 0x2033}, {0x2103, 0x2103}, {0xFF04, 0xFF04}, {0x00A4, 0x00A4}, {0xFFE0, 0xFFE1},
       {0x2030, 0x2030}, {0x00A7, 0x00A7}, {0x2116, 0x2116}, {0x2606, 0x2606}, {0x2605, 0x2605},
       {0x25CB, 0x25CB}, {0x25CF, 0x25CF}, {0x25CE, 0x25CE}, {0x25C7, 0x25C7}, {0x25C6, 0x25C6},
       {0x25A1, 0x25A1}, {0x25A0, 0x25A0}, {0x25B3, 0x25B3}, {0x25B2, 0x25B2}, {0x203B, 0x203B},
       {0x2192, 0x2192}, {0x2190, 0x2191}, {0x2193, 0x2193}, {0x3013, 0x3013}},
      {{0x2488, 0x249B}, {0x2474, 0x2487}, {0x2460, 0x2469}, {0x3220, 0x3229}, {0x2160, 0x216B}},
      {{0xFF01, 0xFF03}, {0xFFE5, 0xFFE5}, {0xFF05, 0xFF5D}, {0xFFE3, 0xFFE3}},
      {{0x3041, 0x3093}},
      {{0x30A1, 0x30F6}},
      {{0x0391, 0x03A1},
       {0x03A3, 0x03A9},
       {0x03B1, 0x03C1},
       {0x03C3, 0x03C9},
       {0xE78D, 0xE793},
       {0xFE35, 0xFE36},
       {0xFE39, 0xFE3A},
       {0xFE3F, 0xFE40},
       {0xFE3D, 0xFE3E},
       {0xFE41, 0xFE44},
       {0xE794, 0xE795},
       {0xFE3B, 0xFE3C},
       {0xFE37, 0xFE38},
       {0xFE31, 0xFE31},
       {0xE796, 0xE796},
       {0xFE33, 0xFE34}},
      {{0x0410, 0x0415}, {0x0401, 0x0401}, {0x0416, 0x0435}, {0x0451, 0x0451}, {0x0436, 0x044F}},
      {{0x0101, 0x0101}, {0x00E1, 0x00E1}, {0x01CE, 0x01CE}, {0x00E0, 0x00E0}, {0x0113, 0x0113},
       {0x00E9, 0x00E9}, {0x011B, 0x011B}, {0x00E8, 0x00E8}, {0x012B, 0x012B}, {0x00ED, 0x00ED},
       {0x01D0, 0x01D0}, {0x00EC, 0x00EC}, {0x014D, 0x014D}, {0x00F3, 0x00F3}, {0x01D2, 0x01D2},
       {0x00F2, 0x00F2}, {0x016B, 0x016B}, {0x00FA, 0x00FA}, {0x01D4, 0x01D4}, {0x00F9, 0x00F9},
       {0x01D6, 0x01D6}, {0x01D8, 0x01D8}, {0x01DA, 0x01DA}, {0x01DC, 0x01DC}, {0x00FC, 0x00FC},
       {0x00EA, 0x00EA}, {0x0251, 0x0251}, {0xE7C7, 0xE7C7}, {0x0144, 0x0144}, {0x0148, 0x0148},
       {0xE7C8, 0xE7C8}, {0x0261, 0x0261}, {0x3105, 0x3129}},
      {{0x2500, 0x254B}},
  };
  return kTables[table - 1];
}

}  // namespace

// Walks the digits from the ones upwards; see the zero rules inline.
std::string Positional(uint64_t n, bool financial) {
  const char* const* digits = financial ? kFinancialDigits : kPlainDigits;
  const char* const* units = financial ? kFinancialUnits : kPlainUnits;
  if (n == 0) return digits[0];
  std::string result;
  int last = -1;  // position of the last non-zero digit handled
  // The bound matches the 19 entries of the unit tables; higher digits would be dropped, hence the
  // limit on n.
  for (int i = 0; n != 0 && i < 19; ++i, n /= 10) {
    int d = static_cast<int>(n % 10);
    if (d == 0) continue;
    // Lowest position of the current group of four, for example 4 for positions 4 to 7.
    int group = i / 4 * 4;
    // A zero is written for a gap inside a group or across a group boundary.
    if (last >= 0 && ((group > last && group > last + 1) || (group <= last && last + 1 < i))) {
      // In 1001, last is 0 when i is 3; both lie in group 0 and 1 < 3, so the result is 一千零一. In
      // 11000, last is 3 and group is 4, which are adjacent, so 一万一千 gets no zero.
      result.insert(0, digits[0]);
    }
    // The group's lowest non-zero digit also brings the group unit, unless it sits on the group
    // position and units[i] is that unit already. For 200000, i is 5: 万 goes in first, then 十 and
    // 二, giving 二十万.
    if ((last < 0 || group > last) && group < i) result.insert(0, units[group]);
    result.insert(0, units[i]);
    result.insert(0, digits[d]);
    last = i;
  }
  // Drops only the leading 一, which is three bytes in UTF-8, so 12 reads 十二 and not 一十二.
  if (StartsWith(result, "一十")) result.erase(0, 3);
  if (StartsWith(result, "壹拾")) result.erase(0, 3);
  return result;
}

std::string DigitByDigit(uint64_t n, bool financial) {
  const char* const* digits = financial ? kFinancialDigits : kPlainDigits;
  std::string result;
  // Tests at the end so that zero still yields one digit.
  do {
    result.insert(0, digits[n % 10]);
    n /= 10;
  } while (n != 0);
  return result;
}

std::vector<std::string> NumberList(uint64_t n) {
  std::vector<std::string> list = {Positional(n, false), Positional(n, true)};
  if (n >= 10) {
    list.push_back(DigitByDigit(n, false));
    list.push_back(DigitByDigit(n, true));
  }
  // The tables cover one tens digit and one ones digit: 42 is XL followed by II.
  if (n >= 1 && n <= 99) list.push_back(std::string(kRomanTens[n / 10]) + kRomanOnes[n % 10]);
  return list;
}

std::vector<std::string> MoneyForms(uint64_t n, const std::string& fraction) {
  std::string plain, financial;
  // A zero amount leaves out the 元 part altogether, so 0 with "5" gives just 五角.
  if (n != 0) {
    std::vector<std::string> list = NumberList(n);
    plain = list[0] + "元";
    financial = list[1] + "元";
  }
  for (size_t pos = 1; pos <= 4 && pos <= fraction.size(); ++pos) {
    char c = fraction[pos - 1];
    // A skipped character still uses up its place: "05" writes nothing for 角 and then 五分. Digits
    // after the fourth are ignored.
    if (c < '1' || c > '9') continue;
    plain.append(kPlainDigits[c - '0']).append(kMoneyUnits[pos]);
    financial.append(kFinancialDigits[c - '0']).append(kMoneyUnits[pos]);
  }
  if (plain.empty()) return {};
  return {plain, financial};
}

std::vector<std::string> DateForms(uint64_t y, int m, int d) {
  // The month is range-checked first because it indexes the table.
  if (m >= 1 && m <= 12 && d > kDaysOfMonth[m]) return {};
  if (y != 0 && m == 2 && d == 29 && !IsLeap(y)) return {};
  std::string arabic, chinese;
  if (y != 0) {
    arabic += std::to_string(y) + "年";
    chinese += (y >= 10 ? DigitByDigit(y, false) : Positional(y, false)) + "年";
  }
  // Zero means absent for year, month and day alike; a day is written only together with a month.
  if (m > 0) {
    arabic += std::to_string(m) + "月";
    chinese += Positional(static_cast<uint64_t>(m), false) + "月";
    if (d > 0) {
      arabic += std::to_string(d) + "日";
      chinese += Positional(static_cast<uint64_t>(d), false) + "日";
    }
  }
  return {arabic, chinese};
}

// Zeller's congruence for the Gregorian calendar.
std::string WeekdaySuffix(uint64_t y, int m, int d) {
  uint64_t month = static_cast<uint64_t>(m);
  // January and February count as months 13 and 14 of the previous year. The year must be at least
  // 1, since 0 would wrap around here.
  if (month < 3) {
    month += 12;
    y -= 1;
  }
  uint64_t k = y % 100, j = y / 100;
  // All terms are added because the arithmetic is unsigned; 5 * j stands in for -2 * j modulo 7.
  // For 2024-01-01, month is 13, k is 23 and j is 20: 1 + 36 + 23 + 5 + 5 + 30 = 100, and 100 % 7
  // = 2 selects 一, Monday.
  uint64_t h =
      (static_cast<uint64_t>(d) + 13 * (month + 1) / 5 + k + k / 4 + j / 4 + 5 * (j % 7)) % 7;
  return std::string("(星期") + kWeekdays[h] + ")";
}

std::vector<std::string> SymbolTable(int table) {
  std::vector<std::string> out;
  if (table < 1 || table > 9) return out;
  for (const auto& [from, to] : Table(table)) {
    for (unsigned cp = from; cp <= to; ++cp) {
      out.emplace_back();
      AppendUtf8(out.back(), cp);
    }
  }
  return out;
}

}  // namespace vexa::keyflow::numerals
