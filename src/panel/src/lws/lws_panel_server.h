// The WebSocket panel server: request lines from clients drive the in-process
// panel of each identity, and each panel's events go back as JSON frames to
// the connections that sent commands for that identity.
//
// Event contexts: each panel carries a key into a process-wide relay table,
// never a pointer to the server. The server owns its entries; before it is
// destroyed it removes its relay from every panel and erases its entries under
// the relay lock, so an event raised later (or already on its way) finds no
// server and is dropped.
//
// Thread safety: on_message and the commands run on the serving thread; the
// relay runs on the thread that raises the event (normally the UI thread).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "vexa/panel/ipanel.h"
#include "vexa/remote/identity_registry.h"
#include "vexa/utility/lws_server.h"

namespace vexa::panel::lws_service {

// The event context of one panel (held in the relay table).
struct tagUIDWithServer {
  std::string uid;  // the uid text of the first request
  class lws_panel_server* server = nullptr;
  IPanel* panel = nullptr;
};

class lws_panel_server : public vexa::helper::lws_server {
 public:
  using params_t = std::map<std::string, std::string>;
  using command_t = std::function<int(std::string, params_t)>;

  lws_panel_server(int port, const char* iface, bool ssl, const char* ca, const char* cert,
                   const char* key, vexa::helper::lws_policy policy);
  ~lws_panel_server() override;

  int on_message(void* data, unsigned long length, bool binary) override;
  void on_closed(const char* peer, const char* origin, const char* path) override;

  // The service INI handed to the loader; its [service] max_panels bounds the
  // live panels (the least recently used goes first).
  void set_ini(const std::string& ini);
  IPanel* acquire_panel(const char* uid);
  // At shutdown, after serving stopped: detaches and destroys every panel
  // this server acquired.
  void destroy_panels();
  static void _event_handler(int event, void* context, const char* data, unsigned long size);

  int show(std::string uid, params_t parameters);
  int hide(std::string uid, params_t parameters);
  int page(std::string uid, params_t parameters);
  int move(std::string uid, params_t parameters);
  int skin(std::string uid, params_t parameters);
  int mode(std::string uid, params_t parameters);
  int resize(std::string uid, params_t parameters);
  int check_window_virtual(std::string uid, params_t parameters);
  int acquire_engine_stat(std::string uid, params_t parameters);
  int rewrite_engine_stat(std::string uid, params_t parameters);
  int acquire_window_rect(std::string uid, params_t parameters);
  int acquire_render_data(std::string uid, params_t parameters);
  int key_down(std::string uid, params_t parameters);
  int key_up(std::string uid, params_t parameters);
  int touch_down(std::string uid, params_t parameters);
  int touch_up(std::string uid, params_t parameters);
  int touch_move(std::string uid, params_t parameters);

  static std::string string_value(const params_t& parameters, std::string key,
                                  std::string fallback);

 private:
  int handle_line(const std::string& line);
  // The panel of the uid, remembering the current connection as a listener.
  IPanel* panel_for(const std::string& uid);
  void send(IPanel* panel, const std::string& frame);
  void detach_panels();
  // Before a released panel is handed back: no more frames for it.
  void forget_panel(IPanel* panel);

  std::map<std::string, command_t> commands_;
  vexa::remote::IdentityRegistry<IPanel, tagUIDWithServer> panels_;
  std::mutex listeners_lock_;
  std::map<IPanel*, std::set<uint64_t>> listeners_;  // guarded by listeners_lock_
};

}  // namespace vexa::panel::lws_service
