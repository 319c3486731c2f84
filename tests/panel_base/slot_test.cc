// The panel interface's virtual table order is fixed: transport stubs and
// libraries built apart rely on it (slot numbering: see vtable_slot.h).
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "../common/vtable_slot.h"
#include "vexa/panel/ipanel.h"

namespace vexa::panel {
namespace {

using vexa::vtable::slots;

// A method inserted or moved in the interface shifts each slot after it, so callers built against
// the old order would reach the wrong method.
TEST(PanelInterface, VirtualOperationsKeepTheirSlots) {
  using P = IPanel;
  // Listed in the expected slot order, since the comparison goes by position: install must come
  // out as 2, remove as 3 and reconnect, the last, as 55. A method added to the interface but not
  // here goes unnoticed.
  const std::vector<size_t> actual = slots(
      &P::install, &P::remove, &P::call, &P::create_windows, &P::show, &P::show_batch, &P::hide,
      &P::hide_batch, &P::page, &P::page_batch, &P::move, &P::move_batch, &P::skin, &P::skin_batch,
      &P::mode, &P::mode_batch, &P::resize, &P::resize_batch, &P::highlight_custom_key,
      &P::highlight_custom_key_batch, &P::check_window_virtual, &P::check_window_virtual_batch,
      &P::check_window_shown, &P::check_window_shown_batch, &P::acquire_engine_stat,
      &P::acquire_engine_stat_batch_start, &P::acquire_engine_stat_batch,
      &P::acquire_engine_stat_batch_finish, &P::acquire_engine_stat_batch_decode,
      &P::rewrite_engine_stat, &P::rewrite_engine_stat_batch_start, &P::rewrite_engine_stat_batch,
      &P::rewrite_engine_stat_batch_finish, &P::rewrite_engine_stat_batch_decode,
      &P::acquire_window_page, &P::acquire_window_page_batch, &P::acquire_window_rect,
      &P::acquire_window_rect_batch, &P::acquire_render_data, &P::acquire_workarea,
      &P::acquire_workarea_batch, &P::key_down, &P::key_down_batch, &P::key_up, &P::key_up_batch,
      &P::touch_down, &P::touch_down_batch, &P::touch_up, &P::touch_up_batch, &P::touch_move,
      &P::touch_move_batch, &P::stop_acquire_event, &P::start_acquire_event, &P::reconnect);
  // One entry per listed operation; vectors of different length compare unequal, so this count
  // must grow with the list.
  std::vector<size_t> expected(54);
  // Counting starts at 2 because a virtual destructor declared first takes slots 0 and 1 in the
  // Itanium C++ ABI.
  std::iota(expected.begin(), expected.end(), 2);
  EXPECT_EQ(actual, expected);
}

}  // namespace
}  // namespace vexa::panel
