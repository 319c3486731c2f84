/*
 * Implements the panel calls without any panel behind them: each returns a fixed code at once and
 * leaves its output arguments as they were. key_down and key_up return 0; the others return -2.
 * acquire_instance gives the same object to the whole process.
 */
#include "vexa/panel/fake_panel.h"

namespace vexa::panel {
namespace {

constexpr int kNotOpen = -2;
constexpr int kNotHandled = 0;

}  // namespace

CFakePanel* CFakePanel::acquire_instance() {
  // Deliberately never destroyed: services hand it out until the process ends,
  // also from threads that may outlive static destruction.
  static CFakePanel* const instance = new CFakePanel();
  // Callers must not delete the pointer, since every later call returns it again. The local static
  // is initialized once even when threads race for the first call.
  return instance;
}

CFakePanel::CFakePanel() : CBasePanel("") {}
CFakePanel::~CFakePanel() = default;

int CFakePanel::install(int, callback_t, void*) { return kNotOpen; }
int CFakePanel::remove(int) { return kNotOpen; }
int CFakePanel::call(int, const char*, unsigned long) { return kNotOpen; }
int CFakePanel::create_windows() { return kNotOpen; }
int CFakePanel::show(const std::string&) { return kNotOpen; }
int CFakePanel::hide(const std::string&) { return kNotOpen; }
int CFakePanel::page(const std::string&, const std::string&) { return kNotOpen; }
int CFakePanel::move(const std::string&, int, int) { return kNotOpen; }
int CFakePanel::skin(const std::string&) { return kNotOpen; }
int CFakePanel::mode(const std::string&, const std::string&) { return kNotOpen; }
int CFakePanel::resize(const std::string&, int, int) { return kNotOpen; }
int CFakePanel::highlight_custom_key(const std::string&, const std::string&, bool) {
  return kNotOpen;
}
int CFakePanel::check_window_virtual() { return kNotOpen; }
int CFakePanel::check_window_shown(const std::string&) { return kNotOpen; }
// value is not written, and the nonzero code makes acquire_engine_stat_batch_finish copy -2 into
// the recorded results.
int CFakePanel::acquire_engine_stat(const std::string&, std::string&) { return kNotOpen; }
int CFakePanel::rewrite_engine_stat(const std::string&, const std::string&, bool) {
  return kNotOpen;
}
int CFakePanel::acquire_window_page(const std::string&, std::string&) { return kNotOpen; }
int CFakePanel::acquire_window_rect(const std::string&, int&, int&, int&, int&) { return kNotOpen; }
int CFakePanel::acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) {
  return kNotOpen;
}
int CFakePanel::acquire_workarea(int&, int&, int&, int&) { return kNotOpen; }
// 0 rather than a negative code, so a caller that tests for failure by sign does not see one in a
// key press.
int CFakePanel::key_down(int) { return kNotHandled; }
int CFakePanel::key_up(int) { return kNotHandled; }
int CFakePanel::touch_down(const std::string&, int, int) { return kNotOpen; }
int CFakePanel::touch_up(const std::string&, int, int) { return kNotOpen; }
int CFakePanel::touch_move(const std::string&, int, int) { return kNotOpen; }
// This and the next two return -2 where the bodies in IPanel return 0.
int CFakePanel::stop_acquire_event() { return kNotOpen; }
int CFakePanel::start_acquire_event() { return kNotOpen; }
int CFakePanel::reconnect() { return kNotOpen; }

}  // namespace vexa::panel
