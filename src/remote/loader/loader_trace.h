// Trace and error lines of the loaders. They carry the loader's own source
// name (VEXA_LOADER_SOURCE) rather than __FILE__, because one source file
// builds two loaders whose lines must tell them apart.
#pragma once

#include <pthread.h>
#include <unistd.h>

#include "vexa/trace/trace.h"

#define LOADER_TRACE(fmt, ...)                                                              \
  do {                                                                                      \
    if (_debugging_enabled())                                                               \
      _trace("[%s,%d@%lu|%lu] " fmt, VEXA_LOADER_SOURCE, __LINE__, (unsigned long)getpid(), \
             (unsigned long)pthread_self() __VA_OPT__(, ) __VA_ARGS__);                     \
  } while (0)

#define LOADER_ERROR(fmt, ...)                                   \
  _trace("[%s,%d@%d] ERROR: " fmt, VEXA_LOADER_SOURCE, __LINE__, \
         (int)getpid() __VA_OPT__(, ) __VA_ARGS__)
