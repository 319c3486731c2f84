// Owner of a library loaded at run time (dlopen). Every run-time load of the
// system goes through it, so each handle has one owner that closes it, or is
// handed over on purpose with release() when the library must stay loaded.
//
// Thread safety: an object is used by one thread at a time; dlerror() texts are
// per thread.
#pragma once

#include <string>

#include "vexa/utility/export.h"

namespace vexa::helper {

class VEXA_UTILITY_EXPORT SharedLibrary {
 public:
  SharedLibrary() = default;
  // Loads `path` with the dlopen `flags`; on failure loaded() is false and
  // error() says why.
  SharedLibrary(const std::string& path, int flags);
  ~SharedLibrary();
  SharedLibrary(SharedLibrary&& other) noexcept;
  SharedLibrary& operator=(SharedLibrary&& other) noexcept;
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool loaded() const { return handle_ != nullptr; }
  void* handle() const { return handle_; }
  // The dlerror() text of the failed load or symbol look-up ("" when none).
  const std::string& error() const { return error_; }

  // The address of `name`, or null (error() says why).
  void* symbol(const char* name);
  template <typename T>
  T symbol_as(const char* name) {
    return reinterpret_cast<T>(symbol(name));
  }
  // Sets `slot` to the address of `name`; false (slot null) when missing.
  template <typename T>
  bool bind(const char* name, T& slot) {
    slot = symbol_as<T>(name);
    return slot != nullptr;
  }

  // Closes the library now; 0, or dlclose's failure (error() says why).
  int close();
  // Gives up ownership: the library stays loaded, the handle is returned.
  void* release();

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace vexa::helper
