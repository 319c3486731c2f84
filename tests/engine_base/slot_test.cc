// The engine interface's virtual table order is fixed: remote stubs and
// engine modules built apart rely on it. Itanium C++ ABI: a pointer to a
// virtual member function holds 1 + the byte offset of its slot; the two
// destructor entries take slots 0 and 1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "vexa/engine/base_engine.h"

namespace is::engine {
namespace {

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

TEST(EngineInterface, VirtualOperationsKeepTheirSlots) {
  using E = IEngine;
  const std::vector<size_t> actual =
      slots(&E::install, &E::remove, &E::call, &E::acquire_result, &E::acquire_information,
            &E::push_chars, &E::push_coordinates, &E::push_voice_data, &E::select_candidate,
            &E::page_up, &E::page_down, &E::set_values, &E::set_mode, &E::clear, &E::destroy);
  std::vector<size_t> expected(15);
  std::iota(expected.begin(), expected.end(), 2);
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace is::engine
