#include <dlfcn.h>
// Calls dlopen directly, without SharedLibrary, and returns the bare handle.
void* Load() { return ::dlopen("libx.so", RTLD_NOW); }
