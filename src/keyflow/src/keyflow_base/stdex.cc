// Decimal conversion with the C library's rules and exception reporting.
#include "vexa/keyflow/stdex.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace stdex {
namespace {

// Restores the caller's errno when the conversion leaves, by return or by throw.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) { errno = 0; }
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

bool HasNonZeroDigit(const char* begin, const char* end) {
  for (const char* p = begin; p < end; ++p)
    if (*p >= '1' && *p <= '9') return true;
  return false;
}

// A result at the 64-bit limits may be a saturated overflow: convert the digits once
// more without sign, unsigned, and see whether they fit.
bool SaturatedOverflow(const char* begin, const char* end, long long value, int base) {
  if (value != LLONG_MAX && value != LLONG_MIN) return false;
  std::string digits(begin, end);
  for (char& c : digits)
    if (c == '-') c = '+';
  errno = 0;
  const unsigned long long magnitude = std::strtoull(digits.c_str(), nullptr, base);
  if (errno == ERANGE) return true;
  return value == LLONG_MAX ? magnitude > static_cast<unsigned long long>(LLONG_MAX)
                            : magnitude > static_cast<unsigned long long>(LLONG_MAX) + 1ULL;
}

template <typename Result>
Result Convert(const std::string& text, size_t* pos, int base, long long low, long long high,
               const char* invalid, const char* range) {
  ErrnoKeeper keeper;
  const char* begin = text.c_str();
  char* end = nullptr;
  const long long value = std::strtoll(begin, &end, base);
  if (end == begin) throw std::invalid_argument(invalid);
  const bool range_error = errno == ERANGE && SaturatedOverflow(begin, end, value, base);
  const bool zero_text = errno != 0 && value == 0 && !HasNonZeroDigit(begin, end);
  if (!zero_text && (range_error || value < low || value > high)) throw std::out_of_range(range);
  if (pos != nullptr) *pos = static_cast<size_t>(end - begin);
  return static_cast<Result>(zero_text ? 0 : value);
}

}  // namespace

int stoi(const std::string& text, size_t* pos, int base) {
  return Convert<int>(text, pos, base, INT_MIN, INT_MAX, "invalid stdex::stoi argument",
                      "stdex::stoi argument out of range");
}

long long stoll(const std::string& text, size_t* pos, int base) {
  return Convert<long long>(text, pos, base, LLONG_MIN, LLONG_MAX, "invalid stdex::stoll argument",
                            "stdex::stoll argument out of range");
}

}  // namespace stdex
