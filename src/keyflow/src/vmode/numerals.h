// Chinese and Roman numerals, money amounts and dates as V mode writes them.
//
// Thread safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vexa::keyflow::numerals {

// Largest number the positional forms can write (19 decimal positions).
constexpr uint64_t kMaxPositional = 9999999999999999999ull;

// Positional form, plain (〇一二...十百千万亿) or financial (零壹贰...拾佰仟).
// REQUIRES: n <= kMaxPositional.
std::string Positional(uint64_t n, bool financial);
// Digit by digit, most significant first.
std::string DigitByDigit(uint64_t n, bool financial);
// Positional plain and financial; digit-by-digit both when n >= 10; the
// Roman form when 1 <= n <= 99.
std::vector<std::string> NumberList(uint64_t n);
// Two money strings (plain, financial) for n yuan and the fraction digits of
// `fraction`; empty when both would be empty.
std::vector<std::string> MoneyForms(uint64_t n, const std::string& fraction);
// Arabic and Chinese date texts; empty when the day does not exist in that
// month (February 29 only in leap years when the year is known).
std::vector<std::string> DateForms(uint64_t y, int m, int d);
// "(星期X)" for a full Gregorian date.
std::string WeekdaySuffix(uint64_t y, int m, int d);
// The characters of symbol table 1..9, one string per character.
std::vector<std::string> SymbolTable(int table);

}  // namespace vexa::keyflow::numerals
