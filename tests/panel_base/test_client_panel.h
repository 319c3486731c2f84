// A panel class defined in a shared library of its own, built with hidden
// visibility, standing in for a transport client library.
#pragma once

#include "vexa/panel/base_panel.h"

#define VEXA_TEST_EXPORT __attribute__((visibility("default")))

namespace vexa::panel::testing {

class VEXA_TEST_EXPORT CTestClientPanel : public virtual CBasePanel {
 public:
  explicit CTestClientPanel(const std::string& identity);
  ~CTestClientPanel() override;
  int create_windows() override;
  int show(const std::string&) override;
  int hide(const std::string&) override;
  int page(const std::string&, const std::string&) override;
  int move(const std::string&, int, int) override;
  int skin(const std::string&) override;
  int mode(const std::string&, const std::string&) override;
  int resize(const std::string&, int, int) override;
  int check_window_virtual() override;
  int acquire_engine_stat(const std::string&, std::string&) override;
  int rewrite_engine_stat(const std::string&, const std::string&, bool) override;
  int acquire_window_rect(const std::string&, int&, int&, int&, int&) override;
  int acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) override;
  int acquire_workarea(int&, int&, int&, int&) override;
  int key_down(int) override;
  int key_up(int) override;
  int touch_down(const std::string&, int, int) override;
  int touch_up(const std::string&, int, int) override;
  int touch_move(const std::string&, int, int) override;
};

}  // namespace vexa::panel::testing

extern "C" {
VEXA_TEST_EXPORT vexa::panel::IPanel* acquire_test_client_panel(const char* identity);
VEXA_TEST_EXPORT void destroy_test_client_panel(vexa::panel::IPanel* panel);
// Casts inside the library, to check the other direction.
VEXA_TEST_EXPORT int test_client_sees_base_panel(vexa::panel::IPanel* panel);
}
