// The engine interface's virtual table order is fixed: remote stubs and
// engine modules built apart rely on it (slot numbering: see vtable_slot.h).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "../common/vtable_slot.h"
#include "vexa/engine/base_engine.h"

namespace is::engine {
namespace {

using vexa::vtable::slots;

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
