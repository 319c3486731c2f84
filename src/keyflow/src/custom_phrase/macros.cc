// Date and time macros of custom phrases: "#" at the start of a phrase, then
// "$name" tokens replaced by parts of the current local time.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow {
namespace custom_phrase {
namespace {

// Turns a "#" phrase into text for one moment in time. RunSogouExpression picks that moment, from
// the injected clock or the system, and hands its local form to ExpandPhraseMacros. That scans the
// phrase once and asks MacroValue for the text of each "$" token, which the small number helpers
// format. Phrases without the "#" come back unchanged, and a token with an unknown name stays in
// the output as written.
constexpr const char* kDigits[] = {"零", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
constexpr const char* kWeekdays[] = {"日", "一", "二", "三", "四", "五", "六"};

std::string Decimal(int v) { return std::to_string(v); }

std::string TwoDigits(int v) {
  // Widened before abs, because the smallest int has no positive int counterpart.
  std::string s = std::to_string(std::abs(static_cast<long>(v)));
  if (s.size() < 2) s.insert(0, 2 - s.size(), '0');
  // The sign goes on after padding, so -5 gives "-05".
  return v < 0 ? "-" + s : s;
}

std::string ChineseDigits(const std::string& text) {
  std::string out;
  // Works byte by byte: "2024" becomes "二零二四", while a minus sign or other byte passes through.
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += kDigits[c - '0'];
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Chinese numeral for 0..99; other values fall back to digit by digit.
std::string ChineseNumeral(int v) {
  if (v < 0 || v > 99) return ChineseDigits(Decimal(v));
  if (v < 10) return kDigits[v];
  // The tens digit is left out below 20 and the ones digit when it is zero: 15 gives "十五", 20
  // "二十", 25 "二十五".
  std::string out = v < 20 ? "" : kDigits[v / 10];
  out += "十";
  if (v % 10 != 0) out += kDigits[v % 10];
  return out;
}

bool MacroValue(std::string_view name, const std::tm& t, std::string* out) {
  const int year = t.tm_year + 1900, month = t.tm_mon + 1, hour = t.tm_hour;
  // Maps 0..23 to 12, 1..11, 12, 1..11: hour 0 gives 11 % 12 + 1 = 12, and hour 13 gives 24 % 12 +
  // 1 = 1.
  const int half = (hour + 11) % 12 + 1;
  const bool am = hour < 12;
  struct Row {
    std::string_view name;
    std::string value;
  };
  // Every value is computed on each call, whichever name is asked for, so each row must cope with
  // any tm; the weekday row checks its index for that reason.
  const Row rows[] = {
      {"year", Decimal(year)},
      {"year_yy", TwoDigits(year % 100)},
      {"year_cn", ChineseDigits(Decimal(year))},
      {"year_yy_cn", ChineseDigits(TwoDigits(year % 100))},
      {"month", Decimal(month)},
      {"month_mm", TwoDigits(month)},
      {"month_cn", ChineseNumeral(month)},
      {"day", Decimal(t.tm_mday)},
      {"day_dd", TwoDigits(t.tm_mday)},
      {"day_cn", ChineseNumeral(t.tm_mday)},
      {"weekday", Decimal(t.tm_wday)},
      {"weekday_cn", t.tm_wday >= 0 && t.tm_wday <= 6 ? kWeekdays[t.tm_wday] : "?"},
      {"fullhour", Decimal(hour)},
      {"fullhour_hh", TwoDigits(hour)},
      {"fullhour_cn", ChineseNumeral(hour)},
      {"halfhour", Decimal(half)},
      {"halfhour_hh", TwoDigits(half)},
      {"halfhour_cn", ChineseNumeral(half)},
      {"ampm", am ? "AM" : "PM"},
      {"ampm_cn", am ? "上午" : "下午"},
      {"minute", Decimal(t.tm_min)},
      {"minute_cn", ChineseDigits(TwoDigits(t.tm_min))},
      {"second", Decimal(t.tm_sec)},
      {"second_cn", ChineseDigits(TwoDigits(t.tm_sec))},
  };
  for (const Row& row : rows) {
    if (row.name == name) {
      *out = row.value;
      return true;
    }
  }
  return false;
}

// The cast matters for UTF-8 bytes: isalnum is undefined for a negative char.
bool IsTokenChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

}  // namespace

std::string ExpandPhraseMacros(const std::string& phrase, const std::tm& now) {
  if (phrase.empty() || phrase[0] != '#') return phrase;
  const std::string_view body = std::string_view(phrase).substr(1);
  std::string out;
  for (size_t i = 0; i < body.size();) {
    if (body[i] != '$') {
      out.push_back(body[i++]);
      continue;
    }
    // Takes the longest run of name characters, so "$year_yy" is never read as "$year" plus "_yy".
    // A lone "$" gives an empty name, matches no row and is copied; end is still past i, so the
    // loop moves on.
    size_t end = i + 1;
    while (end < body.size() && IsTokenChar(body[end])) ++end;
    std::string value;
    if (MacroValue(body.substr(i + 1, end - i - 1), now, &value)) {
      out += value;
    } else {
      out.append(body.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace custom_phrase

std::string CustomPhraseStore::RunSogouExpression(const CustomEntry& entry) const {
  if (entry.phrase.empty() || entry.phrase[0] != '#') return entry.phrase;
  std::function<std::time_t()> clock;
  {
    // Only the copy is made under mutex_; the clock runs unlocked. Callers must not hold mutex_
    // here.
    std::lock_guard<std::mutex> lock(mutex_);
    clock = clock_;
  }
  const std::time_t now = clock ? clock() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return custom_phrase::ExpandPhraseMacros(entry.phrase, local);
}

}  // namespace vexa::keyflow
