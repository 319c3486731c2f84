// V-mode decoding: which form the typed text has (number, money, date) and
// the calculator as the fallback for everything else.
#include "vexa/keyflow/features/vmode.h"

#include <cmath>
#include <cstdio>

#include "vmode/mode_text.h"
#include "vmode/numerals.h"

namespace vexa::keyflow {
namespace {

// Result of scanning the text with the form pattern.
struct Scan {
  // Number of fields filled, 0 to 7; the fields after that keep their zero defaults.
  int conversions = 0;
  unsigned long long n = 0;
  char c1 = 0, c2 = 0, c3 = 0, c4 = 0;
  int i1 = 0, i2 = 0;
};

Scan ScanForms(const std::string& text) {
  Scan s;
  // The count tells the forms apart: "v12" fills 1 field, "v12.5" 3, "v2024.5.1" 5 and
  // "v2024n5y1r" 6. The seventh field only catches something typed after a complete date.
  s.conversions = std::sscanf(text.c_str(), "v%19llu%c%4d%c%2d%c%c", &s.n, &s.c1, &s.i1, &s.c2,
                              &s.i2, &s.c3, &s.c4);
  // sscanf returns EOF when the text ends before the first number, as in "v ".
  if (s.conversions < 0) s.conversions = 0;
  return s;
}

// Re-scans with a trailing "%8s" to make sure only white space follows the
// fields a form uses.
bool OnlySpaceAfter(const std::string& text, int fields) {
  unsigned long long n;
  char c1, c2, c3;
  int i1, i2;
  // Eight characters for "%8s" plus the terminator.
  char rest[9];
  switch (fields) {
    case 2:
      // "%8s" skips white space and then needs at least one character, so the count stays at
      // `fields` exactly when nothing else follows.
      return std::sscanf(text.c_str(), "v%19llu%c%8s", &n, &c1, rest) == 2;
    case 4:
      return std::sscanf(text.c_str(), "v%19llu%c%4d%c%8s", &n, &c1, &i1, &c2, rest) == 4;
    default:
      return std::sscanf(text.c_str(), "v%19llu%c%4d%c%2d%c%8s", &n, &c1, &i1, &c2, &i2, &c3,
                         rest) == 6;
  }
}

}  // namespace

// Typed characters accumulate in text_ across calls, while the candidates are rebuilt from the
// whole text each time. The returned reference is to a member, so the next Decode, Select or Clear
// changes what it shows.
const std::vector<std::string>& VMode::Decode(const std::string& chars) {
  ApplyTypedChars(text_, chars);
  candidates_.clear();
  Recognise();
  return candidates_;
}

int VMode::Select(int index, std::string& out) {
  // The copy has to come before Clear, which empties the list. An index out of range also ends the
  // input.
  const int rc = CopyCandidate(candidates_, index, out);
  Clear();
  return rc;
}

void VMode::Clear() {
  kind_ = kText;
  text_.clear();
  candidates_.clear();
}

void VMode::AppendText(int32_t kind) {
  kind_ = kind;
  candidates_.push_back(text_);
}

void VMode::Recognise() {
  if (text_.size() < 2) {
    AppendText(kText);
    return;
  }
  // A leading minus goes straight to the calculator, because %llu would accept the sign.
  if (text_[1] == '-' || !RecogniseForms()) Calculator();
}

// Replaces the candidates. For 1 to 9 the symbol table of that number follows its numerals.
void VMode::NumberForms(uint64_t n) {
  kind_ = kNumber;
  candidates_ = numerals::NumberList(n);
  if (n >= 1 && n <= 9) {
    for (auto& symbol : numerals::SymbolTable(static_cast<int>(n))) candidates_.push_back(symbol);
  }
}

// Appends to the candidates and returns false when the day does not exist. The weekday needs a
// full date with a non-zero year.
bool VMode::DateForms(uint64_t y, int m, int d, bool weekday) {
  std::vector<std::string> dates = numerals::DateForms(y, m, d);
  if (weekday && !dates.empty()) {
    std::string suffix = numerals::WeekdaySuffix(y, m, d);
    for (auto& date : dates) date += suffix;
  }
  for (auto& date : dates) candidates_.push_back(date);
  return !dates.empty();
}

// True when a number, money or date form produced the final candidates;
// false hands the text to the calculator (possibly after date candidates).
bool VMode::RecogniseForms() {
  Scan s = ScanForms(text_);
  // A sign read by %llu wraps around to more digits than the numeral tables hold.
  if (s.conversions >= 1 && s.n > numerals::kMaxPositional) return false;
  int conversions = s.conversions;
  // A complete "n y r" date may be followed by white space only; anything else becomes 0 and falls
  // to the default case.
  if (conversions == 7) conversions = OnlySpaceAfter(text_, 6) ? 6 : 0;
  if (conversions == 4 && !OnlySpaceAfter(text_, 4)) return false;
  if (conversions == 4) {
    if (s.c1 == 'n') {
      if (s.c2 != 'y' || s.n == 0 || s.i1 < 1 || s.i1 > 12) return false;
      kind_ = kDate;
      DateForms(s.n, s.i1, 0, false);
      return true;
    }
    // In "v12.5 " the space was read as c2, so the text is handled like the three-field "v12.5".
    if (s.c2 != ' ') return false;
    conversions = 3;
  }
  switch (conversions) {
    case 1:
      NumberForms(s.n);
      return true;
    case 2:
      if (!OnlySpaceAfter(text_, 2)) return false;
      if (s.c1 == 'n' && s.n != 0) {
        kind_ = kDate;
        DateForms(s.n, 0, 0, false);
        return true;
      }
      // "v12." is still being typed, so it is offered back unchanged.
      if (s.c1 == '.') {
        AppendText(kNumber);
        return true;
      }
      if (s.c1 == ' ') {
        NumberForms(s.n);
        return true;
      }
      return false;
    case 3:
      if (s.c1 == '.') {
        if (s.n == 0 && s.i1 <= 0) return false;
        kind_ = kNumber;
        // The fraction comes from the text and not from i1, which has lost leading zeros: "v3.05"
        // has i1 = 5, but MoneyForms needs "05" to write 三元五分.
        candidates_ = numerals::MoneyForms(s.n, text_.substr(text_.find('.') + 1));
        return true;
      }
      // "v3/14" can be a date or a quotient. The date candidates go in here and the false return
      // lets Calculator append its own and set kind_ again.
      if (s.c1 == '/' && s.n != 0 && s.i1 > 0) {
        if (s.i1 <= 31 && s.n <= 12) {
          kind_ = kDate;
          DateForms(0, static_cast<int>(s.n), s.i1, false);
        } else if (s.n > 12 && s.i1 <= 12) {
          kind_ = kDate;
          DateForms(s.n, s.i1, 0, false);
        }
      }
      return false;
    case 5: {
      if (s.n == 0 || s.i1 < 1 || s.i1 > 12 || s.i2 < 1 || s.i2 > 31) return false;
      // Dots add the weekday and slashes do not; mixed separators are no date.
      bool dotted = s.c1 == '.' && s.c2 == '.';
      if (!dotted && !(s.c1 == '/' && s.c2 == '/')) return false;
      kind_ = kDate;
      // For "v2024.2.30" no date is added, so the text itself becomes the candidate.
      if (!DateForms(s.n, s.i1, s.i2, dotted)) AppendText(kText);
      return true;
    }
    case 6:
      if (s.i1 < 1 || s.i1 > 12 || s.i2 < 1 || s.i2 > 31 || s.c1 != 'n' || s.c2 != 'y' ||
          s.c3 != 'r') {
        return false;
      }
      kind_ = kDate;
      if (!DateForms(s.n, s.i1, s.i2, false)) AppendText(kText);
      return true;
    default:
      return false;
  }
}

void VMode::Calculator() {
  lexer();
  if (error_ != kNone) {
    AppendText(error_ == kIncompleteInput ? kIncomplete : kText);
    return;
  }
  double value = calculate(0, static_cast<int>(tokens_.size()) - 1);
  if (error_ != kNone) {
    AppendText(error_ == kIncompleteInput ? kIncomplete : kText);
    return;
  }
  // Division by zero, a factorial out of range and similar cases arrive here as infinity or NaN.
  if (!std::isfinite(value)) {
    AppendText(kText);
    return;
  }
  std::string r = FormatValue(value);
  kind_ = kCalculated;
  candidates_.push_back(r);
  candidates_.push_back(text_.substr(1) + "=" + r);
  // The numeral functions take unsigned numbers, and zero has no money form.
  if (r[0] == '-' || r == "0") return;
  size_t dot = r.find('.');
  // Eighteen digits fit both std::stoull and the numeral tables.
  if (dot == std::string::npos && r.size() <= 18) {
    std::vector<std::string> list = numerals::NumberList(std::stoull(r));
    candidates_.push_back(list[0] + "元整");
    candidates_.push_back(list[1] + "元整");
  } else if (dot != std::string::npos && dot <= 18) {
    for (auto& money : numerals::MoneyForms(std::stoull(r.substr(0, dot)), r.substr(dot + 1))) {
      candidates_.push_back(money);
    }
  }
}

// Prints six decimals and trims them: "2.500000" becomes "2.5" and "3.000000" becomes "3". The
// first snprintf call only measures the length.
std::string VMode::FormatValue(double value) {
  int size = std::snprintf(nullptr, 0, "%f", value);
  if (size <= 0) return "nan";
  std::string out(static_cast<size_t>(size) + 1, '\0');
  std::snprintf(out.data(), out.size(), "%f", value);
  out.resize(static_cast<size_t>(size));
  if (out.find('.') != std::string::npos) {
    size_t last = out.find_last_not_of('0');
    out.erase(out[last] == '.' ? last : last + 1);
  }
  return out;
}

}  // namespace vexa::keyflow
