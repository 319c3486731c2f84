// VEXA_FLDB_EXPORT marks what libvexa-fldb exports: the library is built with
// hidden visibility, so only its interface is visible to other modules.
#pragma once

#if defined(VEXA_FLDB_BUILDING) || defined(__GNUC__)
#define VEXA_FLDB_EXPORT __attribute__((visibility("default")))
#else
#define VEXA_FLDB_EXPORT
#endif
