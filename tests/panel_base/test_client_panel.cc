/*
 * Gives a panel whose operations do nothing and return fixed results, with C functions to create
 * it, destroy it and cast it inside this library. A panel made here is handed out as the interface
 * pointer and goes back to the destroy function.
 */
#include "test_client_panel.h"

namespace vexa::panel::testing {

// CBasePanel is a virtual base, so a class derived further must initialise it itself; this
// initialiser is then skipped.
CTestClientPanel::CTestClientPanel(const std::string& identity) : CBasePanel(identity) {}
CTestClientPanel::~CTestClientPanel() = default;
int CTestClientPanel::create_windows() { return -1; }
int CTestClientPanel::show(const std::string&) { return 0; }
int CTestClientPanel::hide(const std::string&) { return 0; }
int CTestClientPanel::page(const std::string&, const std::string&) { return 0; }
int CTestClientPanel::move(const std::string&, int, int) { return 0; }
int CTestClientPanel::skin(const std::string&) { return 0; }
int CTestClientPanel::mode(const std::string&, const std::string&) { return 0; }
int CTestClientPanel::resize(const std::string&, int, int) { return 0; }
int CTestClientPanel::check_window_virtual() { return -1; }
int CTestClientPanel::acquire_engine_stat(const std::string&, std::string&) { return 0; }
int CTestClientPanel::rewrite_engine_stat(const std::string&, const std::string&, bool) {
  return 0;
}
// Returns 0 without writing the four references, so the caller's values stay as they were.
int CTestClientPanel::acquire_window_rect(const std::string&, int&, int&, int&, int&) { return 0; }
int CTestClientPanel::acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) {
  return -1;
}
int CTestClientPanel::acquire_workarea(int&, int&, int&, int&) { return 0; }
int CTestClientPanel::key_down(int) { return 0; }
int CTestClientPanel::key_up(int) { return 0; }
int CTestClientPanel::touch_down(const std::string&, int, int) { return 0; }
int CTestClientPanel::touch_up(const std::string&, int, int) { return 0; }
int CTestClientPanel::touch_move(const std::string&, int, int) { return 0; }

}  // namespace vexa::panel::testing

// The identity becomes a std::string, so it must not be null.
vexa::panel::IPanel* acquire_test_client_panel(const char* identity) {
  return new vexa::panel::testing::CTestClientPanel(identity);
}

// Deleting here keeps allocation and release in one library; null is harmless.
void destroy_test_client_panel(vexa::panel::IPanel* panel) { delete panel; }

// Returns 1 only if this library's type information for CBasePanel matches that of the object,
// which may come from another library; null gives 0.
int test_client_sees_base_panel(vexa::panel::IPanel* panel) {
  return dynamic_cast<vexa::panel::CBasePanel*>(panel) != nullptr ? 1 : 0;
}
