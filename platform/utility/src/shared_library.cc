/*
 * Owns a dlopen handle: the constructor opens the library, and close() or the destructor gives it
 * back unless release() has handed it over. A null handle stands for failed, moved-from, closed or
 * released, and symbol() and close() accept it. Failures leave dlerror's text in error_, which a
 * later success does not clear.
 */
#include "vexa/utility/shared_library.h"

#include <dlfcn.h>

#include <utility>

namespace vexa::helper {
namespace {

std::string LastError() {
  const char* text = ::dlerror();
  return text != nullptr ? text : "";
}

}  // namespace

SharedLibrary::SharedLibrary(const std::string& path, int flags)
    : handle_(::dlopen(path.c_str(), flags)) {
  if (handle_ == nullptr) error_ = LastError();
}

SharedLibrary::~SharedLibrary() { (void)close(); }

SharedLibrary::SharedLibrary(SharedLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), error_(std::move(other.error_)) {}

SharedLibrary& SharedLibrary::operator=(SharedLibrary&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, nullptr);
    error_ = std::move(other.error_);
  }
  return *this;
}

void* SharedLibrary::symbol(const char* name) {
  if (handle_ == nullptr || name == nullptr) return nullptr;
  ::dlerror();  // a null symbol is told from a failure by dlerror alone
  void* address = ::dlsym(handle_, name);
  if (address == nullptr) error_ = LastError();
  return address;
}

int SharedLibrary::close() {
  if (handle_ == nullptr) return 0;
  // Cleared before dlclose, so the destructor does not try a failed close again.
  void* handle = std::exchange(handle_, nullptr);
  if (::dlclose(handle) == 0) return 0;
  error_ = LastError();
  return -1;
}

void* SharedLibrary::release() { return std::exchange(handle_, nullptr); }

}  // namespace vexa::helper
