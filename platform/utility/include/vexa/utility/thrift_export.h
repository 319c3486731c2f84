// Export macro of libvexa-utility-thrift: the library is built with hidden
// visibility and exports only what carries this mark.
#pragma once

#define VEXA_UTILITY_THRIFT_EXPORT __attribute__((visibility("default")))
