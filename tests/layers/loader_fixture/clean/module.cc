// Loads through the owner; the word dlopen in a comment is no call.
#include "vexa/utility/shared_library.h"
void* Load() { return vexa::helper::SharedLibrary("libx.so", 2).release(); }
