// Status codes and StatusOr of the lexicon store. Every fallible operation of
// libvexa-fldb returns one of these; nothing in the library throws.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "vexa/fldb/export.h"

namespace vexa::fldb {

enum class [[nodiscard]] Status : uint8_t{
    ok = 0,        not_initialized = 1, busy_mutating = 2, invalid_param = 3,     unsupported = 4,
    corrupted = 5, io_error = 6,        out_of_memory = 7, permission_denied = 8,
};

VEXA_FLDB_EXPORT const char* StatusToString(Status status);

template <typename T>
struct [[nodiscard]] StatusOr {
  Status status = Status::ok;
  bool has_value = false;
  T value{};

  StatusOr() = default;
  StatusOr(Status s) : status(s), has_value(s == Status::ok) {}  // NOLINT: implicit by design
  StatusOr(T v) : status(Status::ok), has_value(true), value(std::move(v)) {}  // NOLINT
  bool ok() const { return status == Status::ok; }
};

// The result of a store lookup. Its views point into the store's layers as
// they were at the lookup; `pin` shares ownership of those layers, so the
// views stay valid for as long as the result lives, however many snapshots
// the store writes, loads or folds meanwhile. Copy the whole result (not only
// `value`) to keep the views.
template <typename T>
struct LookupResult : StatusOr<T> {
  using StatusOr<T>::StatusOr;
  LookupResult(StatusOr<T> r) : StatusOr<T>(std::move(r)) {}  // NOLINT: implicit by design
  std::shared_ptr<const void> pin;
};

}  // namespace vexa::fldb
