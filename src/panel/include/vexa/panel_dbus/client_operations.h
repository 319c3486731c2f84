// The panel operations every D-Bus panel client forwards to the service
// (declared inside each client class).
#pragma once

// Gives a D-Bus client class the override declarations of the panel operations, so that the
// sd-bus, libdbus, GDBus and Qt clients share one list. The expansion sets no access level of its
// own, so the classes place it under public. Because the declarations say override, the base must
// have a virtual function of the same signature for each, or the class does not compile. Results
// come back through reference parameters beside the int return value. The macro is one logical
// line: a new operation needs a backslash on the line before it, and a // comment inside would
// swallow the declarations after it.
#define VEXA_PANEL_CLIENT_OPERATIONS                                                              \
  int create_windows() override;                                                                  \
  int show(const std::string& name) override;                                                     \
  int hide(const std::string& name) override;                                                     \
  int page(const std::string& name, const std::string& page) override;                            \
  int move(const std::string& name, int x, int y) override;                                       \
  int skin(const std::string& skin) override;                                                     \
  int mode(const std::string& mode, const std::string& language) override;                        \
  int resize(const std::string& name, int width, int height) override;                            \
  int check_window_virtual() override;                                                            \
  int acquire_engine_stat(const std::string& key, std::string& value) override;                   \
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace)         \
      override;                                                                                   \
  int acquire_window_rect(const std::string& name, int& x, int& y, int& width, int& height)       \
      override;                                                                                   \
  int acquire_render_data(const std::string& name, unsigned char*& data, int& width, int& height, \
                          int& size) override;                                                    \
  int acquire_workarea(int& x, int& y, int& width, int& height) override;                         \
  int key_down(int vkey) override;                                                                \
  int key_up(int vkey) override;                                                                  \
  int touch_down(const std::string& name, int x, int y) override;                                 \
  int touch_up(const std::string& name, int x, int y) override;                                   \
  int touch_move(const std::string& name, int x, int y) override;
