// Virtual table slots of member functions, for tests that pin the order of an
// interface's virtual table. Itanium C++ ABI (GCC and Clang on Linux): a
// pointer to a virtual member function holds 1 + the byte offset of its slot,
// counted from the address point, where the two destructor entries take
// slots 0 and 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vexa::vtable {

// REQUIRES: `member` points to a virtual member function of a class without
// virtual bases.
template <typename Member>
size_t slot_of(Member member) {
  struct {
    uintptr_t pointer;
    ptrdiff_t adjustment;
  } raw;
  static_assert(sizeof(raw) == sizeof(member));
  std::memcpy(&raw, &member, sizeof(raw));
  return (raw.pointer - 1) / sizeof(void*);
}

template <typename... Members>
std::vector<size_t> slots(Members... members) {
  return {slot_of(members)...};
}

}  // namespace vexa::vtable
