/*
 * Turns a Status value into its enumerator's name as a string literal, which callers may keep and
 * need not free.
 */
#include "vexa/fldb/status.h"

namespace vexa::fldb {

const char* StatusToString(Status status) {
  switch (status) {
    case Status::ok:
      return "ok";
    case Status::not_initialized:
      return "not_initialized";
    case Status::busy_mutating:
      return "busy_mutating";
    case Status::invalid_param:
      return "invalid_param";
    case Status::unsupported:
      return "unsupported";
    case Status::corrupted:
      return "corrupted";
    case Status::io_error:
      return "io_error";
    case Status::out_of_memory:
      return "out_of_memory";
    case Status::permission_denied:
      return "permission_denied";
  }
  // Reached by a value outside the listed enumerators, so callers get a printable string rather
  // than a null pointer.
  return "unknown";
}

}  // namespace vexa::fldb
