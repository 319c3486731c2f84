// Decimal conversion of setting texts: the C library's strtol/strtoll rules (leading
// white space and a sign accepted, conversion stops at the first non-digit), with
// failures raised as exceptions carrying fixed messages.
//
// Thread safety: reentrant; the caller's errno is kept.
#pragma once

#include <cstddef>
#include <string>

#include "vexa/keyflow/export.h"

namespace stdex {

// Throws std::invalid_argument("invalid stdex::stoi argument") when no character
// converts and std::out_of_range("stdex::stoi argument out of range") outside the
// 32-bit signed range. `pos` (optional) gets the number of characters converted.
VEXA_KEYFLOW_EXPORT int stoi(const std::string& text, size_t* pos = nullptr, int base = 10);
// The same in 64 bits with the messages "invalid stdex::stoll argument" and
// "stdex::stoll argument out of range".
VEXA_KEYFLOW_EXPORT long long stoll(const std::string& text, size_t* pos = nullptr, int base = 10);

}  // namespace stdex
