// The fallback panel: what services answer with when no panel can be had for
// an identity. It has no user session: every operation answers -2 ("panel is
// not open") and leaves its outputs alone; key_down/key_up answer 0 (not
// handled), so the application keeps the key. It keeps no event handler.
#pragma once

#include "vexa/panel/base_export.h"
#include "vexa/panel/base_panel.h"

namespace vexa::panel {

class VEXA_PANEL_BASE_EXPORT CFakePanel : public virtual CBasePanel {
 public:
  // The process-wide instance; never null, never destroyed.
  // Thread safety: may be called from any thread; the panel holds no state.
  static CFakePanel* acquire_instance();

  int install(int id, callback_t callback, void* context) override;
  int remove(int id) override;
  int call(int event, const char* data, unsigned long size) override;
  int create_windows() override;
  int show(const std::string& name) override;
  int hide(const std::string& name) override;
  int page(const std::string& name, const std::string& page) override;
  int move(const std::string& name, int x, int y) override;
  int skin(const std::string& skin) override;
  int mode(const std::string& mode, const std::string& language) override;
  int resize(const std::string& name, int width, int height) override;
  int highlight_custom_key(const std::string& name, const std::string& key, bool on) override;
  int check_window_virtual() override;
  int check_window_shown(const std::string& name) override;
  int acquire_engine_stat(const std::string& key, std::string& value) override;
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace) override;
  int acquire_window_page(const std::string& name, std::string& page) override;
  int acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                          int& height) override;
  int acquire_render_data(const std::string& name, unsigned char*& data, int& width, int& height,
                          int& size) override;
  int acquire_workarea(int& x, int& y, int& width, int& height) override;
  int key_down(int vkey) override;
  int key_up(int vkey) override;
  int touch_down(const std::string& name, int x, int y) override;
  int touch_up(const std::string& name, int x, int y) override;
  int touch_move(const std::string& name, int x, int y) override;
  int stop_acquire_event() override;
  int start_acquire_event() override;
  int reconnect() override;

 private:
  CFakePanel();
  ~CFakePanel() override;
};

}  // namespace vexa::panel
