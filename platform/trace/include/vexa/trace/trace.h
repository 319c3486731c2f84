// The one logging function of the system, and the three line forms that call
// sites use. Every deliverable but the lexicon store and the uinput service
// carries its own copy of _trace (see trace.cc).
//
// Typed text never goes into a trace line unless debugging is on: the trace
// and short forms are only evaluated when _debugging_enabled() is true.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include "vexa/utility/switches.h"

// printf-style; the text is cut at 16383 bytes. Never fails towards the caller.
void _trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Trace form: "[file,line@pid|tid] message ".
#define VEXA_TRACE(fmt, ...)                                                      \
  do {                                                                            \
    if (_debugging_enabled())                                                     \
      _trace("[%s,%d@%lu|%lu] " fmt, __FILE__, __LINE__, (unsigned long)getpid(), \
             (unsigned long)pthread_self() __VA_OPT__(, ) __VA_ARGS__);           \
  } while (0)

// Short form: "[file,line] message ".
#define VEXA_TRACE_SHORT(fmt, ...)                                           \
  do {                                                                       \
    if (_debugging_enabled())                                                \
      _trace("[%s,%d] " fmt, __FILE__, __LINE__ __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// Error form: "[file,line@pid] ERROR: message ", always written.
#define VEXA_ERROR(fmt, ...) \
  _trace("[%s,%d@%d] ERROR: " fmt, __FILE__, __LINE__, (int)getpid() __VA_OPT__(, ) __VA_ARGS__)
