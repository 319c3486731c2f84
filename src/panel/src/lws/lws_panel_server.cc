/*
 * Turns request lines from WebSocket clients into calls on the panel of each uid and sends the
 * panels' events back. on_message cuts a message into lines, handle_line picks the command by
 * name, and a command reaches its panel through panel_for, which also records the connection as a
 * listener. Events travel the other way: _event_handler looks its context up in g_relays, and send
 * writes the frame to the panel's listeners. That path takes g_relay_lock before listeners_lock_,
 * so code that needs both at once must keep this order.
 */
#include "lws/lws_panel_server.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lws/protocol.h"
#include "service/host_model.h"
#include "vexa/panel/fake_panel.h"
#include "vexa/panel/panel_client.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/log_excerpt.h"

namespace vexa::panel::lws_service {
namespace {

// The relay table: event contexts are keys into it, so a context never points
// at a server that may be gone.
std::mutex g_relay_lock;
std::map<uintptr_t, tagUIDWithServer> g_relays;  // guarded by g_relay_lock
// Keys only count up, so a late event that carries an erased key can not land on a newer panel's
// entry.
uintptr_t g_next_relay = 1;                      // guarded by g_relay_lock

IPanel* fallback_panel() { return CFakePanel::acquire_instance(); }

// Erases the relay entries of `server` (its panels no longer call the relay).
void drop_relays(const lws_panel_server* server) {
  // _event_handler holds this lock for as long as it uses the server, so taking it here also waits
  // out an event that is being sent.
  std::lock_guard<std::mutex> relays(g_relay_lock);
  for (auto it = g_relays.begin(); it != g_relays.end();) {
    it = it->second.server == server ? g_relays.erase(it) : std::next(it);
  }
}

// The fallback stands in for an absent key only. A value that is not a number reads as 0, and
// "12px" reads as 12, because strtol stops at the first character it can not use.
int int_value(const lws_panel_server::params_t& parameters, const std::string& key, int fallback) {
  auto found = parameters.find(key);
  if (found == parameters.end()) return fallback;
  return static_cast<int>(strtol(found->second.c_str(), nullptr, 10));
}

// A key answers 1 when the panel handled it and 0 when not; both are
// successes, so that a message of several keys runs to its end.
int key_result(int answer) { return answer == 1 ? 0 : answer; }

}  // namespace

// The leading :: picks the global acquire_panel; inside the class the plain name means the member
// function.
lws_panel_server::lws_panel_server(int port, const char* iface, bool ssl, const char* ca,
                                   const char* cert, const char* key,
                                   vexa::helper::lws_policy policy)
    : lws_server(port, iface, ssl, ca, cert, key, std::move(policy)),
      panels_({&::acquire_panel, &::destroy_panel, &fallback_panel}, /*trace_lock=*/true) {
  using namespace std::placeholders;
// The method's own name, turned into text by #name, is the command word clients send, so renaming
// a method changes the protocol.
#define VEXA_LWS_COMMAND(name) commands_[#name] = std::bind(&lws_panel_server::name, this, _1, _2)
  VEXA_LWS_COMMAND(show);
  VEXA_LWS_COMMAND(hide);
  VEXA_LWS_COMMAND(page);
  VEXA_LWS_COMMAND(move);
  VEXA_LWS_COMMAND(skin);
  VEXA_LWS_COMMAND(mode);
  VEXA_LWS_COMMAND(resize);
  VEXA_LWS_COMMAND(check_window_virtual);
  VEXA_LWS_COMMAND(acquire_engine_stat);
  VEXA_LWS_COMMAND(rewrite_engine_stat);
  VEXA_LWS_COMMAND(acquire_window_rect);
  VEXA_LWS_COMMAND(acquire_render_data);
  VEXA_LWS_COMMAND(key_down);
  VEXA_LWS_COMMAND(key_up);
  VEXA_LWS_COMMAND(touch_down);
  VEXA_LWS_COMMAND(touch_up);
  VEXA_LWS_COMMAND(touch_move);
#undef VEXA_LWS_COMMAND
}

// The body runs while the members and the base class still exist, so an event that drop_relays
// waits out can still use listeners_ and write_to.
lws_panel_server::~lws_panel_server() { detach_panels(); }

// Call this before serving starts: it sets the bound on live panels and the callback that cleans
// up after a released one.
void lws_panel_server::set_ini(const std::string& ini) {
  panels_.set_ini(ini);
  // Every lookup and every release runs on the serving thread.
  panels_.set_bound(service::max_panels(ini),
                    [this](IPanel* panel, tagUIDWithServer*) { forget_panel(panel); });
}

void lws_panel_server::forget_panel(IPanel* panel) {
  // The relay is taken off the panel before its entry goes. An event already on its way then
  // either finishes under g_relay_lock or finds no entry and is dropped.
  panel->remove(0);
  {
    std::lock_guard<std::mutex> relays(g_relay_lock);
    for (auto it = g_relays.begin(); it != g_relays.end();) {
      bool mine = it->second.server == this && it->second.panel == panel;
      it = mine ? g_relays.erase(it) : std::next(it);
    }
  }
  // The relay lock is already released here, so the two locks are not nested. The entry must go
  // because listeners_ is keyed by address: a later panel at the same address would inherit the
  // old connections.
  std::lock_guard<std::mutex> lock(listeners_lock_);
  listeners_.erase(panel);
}

void lws_panel_server::detach_panels() {
  panels_.forget_all([](IPanel* panel, tagUIDWithServer*) { panel->remove(0); });
  drop_relays(this);
}

void lws_panel_server::destroy_panels() {
  panels_.destroy_all([](IPanel* panel, tagUIDWithServer*) { panel->remove(0); });
  drop_relays(this);
}

IPanel* lws_panel_server::acquire_panel(const char* uid) {
  return panels_.acquire(uid, [this, uid](IPanel* panel) {
    uintptr_t key = 0;
    {
      // The entry must be in the table before install, since events can use the key from then on.
      // The lock ends with this block because an event raised on this thread by install or
      // create_windows would lock the same non-recursive mutex again in _event_handler.
      std::lock_guard<std::mutex> relays(g_relay_lock);
      key = g_next_relay++;
      g_relays[key] = tagUIDWithServer{uid != nullptr ? uid : "", this, panel};
    }
    panel->install(0, &lws_panel_server::_event_handler, reinterpret_cast<void*>(key));
    (void)panel->create_windows();  // its errors leave the panel in service all the same
    return std::unique_ptr<tagUIDWithServer>();  // the context lives in the relay table
  });
}

IPanel* lws_panel_server::panel_for(const std::string& uid) {
  IPanel* panel = acquire_panel(uid.c_str());
  uint64_t connection = current_connection();
  // The fallback panel is left out, as on_closed would otherwise hand it to panels_.release when
  // its last listener leaves. A new panel has no listener until this insert, so frames raised
  // during its setup reach nobody.
  if (connection != 0 && panel != CFakePanel::acquire_instance()) {
    std::lock_guard<std::mutex> lock(listeners_lock_);
    listeners_[panel].insert(connection);
  }
  return panel;
}

// The panels that only the closed connection used are released: a later
// line of their identity sets them up anew.
void lws_panel_server::on_closed(const char*, const char*, const char*) {
  uint64_t connection = current_connection();
  std::vector<IPanel*> unused;
  {
    std::lock_guard<std::mutex> lock(listeners_lock_);
    for (auto& [panel, connections] : listeners_) {
      // Testing the result of erase skips panels this connection never used. With A used by {5}
      // and B by {5, 7}, closing 5 releases A and leaves B with {7}.
      if (connections.erase(connection) == 1 && connections.empty()) unused.push_back(panel);
    }
  }
  // Releasing waits until the lock is dropped, because forget_panel takes listeners_lock_ itself
  // and erases from the map the loop above walks.
  for (IPanel* panel : unused) panels_.release(panel);
}

void lws_panel_server::send(IPanel* panel, const std::string& frame) {
  // The lock is held across all the writes, so the set of connections can not change under the
  // loop. Each listener of the panel gets the frame, not just the one whose command caused the
  // event.
  std::lock_guard<std::mutex> lock(listeners_lock_);
  auto found = listeners_.find(panel);
  if (found == listeners_.end()) return;
  for (uint64_t connection : found->second) {
    // A connection that closed meanwhile drops the frame.
    (void)write_to(connection, reinterpret_cast<const unsigned char*>(frame.data()), frame.size(),
                   false);
  }
}

void lws_panel_server::_event_handler(int event, void* context, const char* data,
                                      unsigned long size) {
  // The frame is built before the lock is taken, so events that are not relayed cost no locking
  // and JSON work does not hold up other panels.
  std::string frame = event_frame(event, data, size);
  if (frame.empty()) return;
  std::lock_guard<std::mutex> relays(g_relay_lock);
  auto found = g_relays.find(reinterpret_cast<uintptr_t>(context));
  if (found == g_relays.end()) return;  // its server has ended
  found->second.server->send(found->second.panel, frame);
}

int lws_panel_server::on_message(void* data, unsigned long length, bool binary) {
  if (binary) {
    VEXA_ERROR("can not parse binary protocol ");
    return 0;
  }
  std::string text(static_cast<const char*>(data), length);
  VEXA_TRACE("recvie messages: [\n%s\n], binary: [%s] ", text.c_str(), "false");
  std::vector<std::string> lines = split_lines(text);
  // Checked before the first line runs, so a message that is too long has no partial effect. 256
  // lines pass and 257 close the connection; empty lines count too.
  if (lines.size() > kMaxMessageLines) {
    VEXA_ERROR("message has too many lines: [%zu], closing the connection ", lines.size());
    close_current("too many lines");
    return -1;
  }
  for (const std::string& line : lines) {
    int ret = handle_line(line);
    // The first failing line ends the message; the lines before it have already taken effect and
    // are not undone.
    if (ret != 0) return ret;
  }
  return 0;
}

int lws_panel_server::handle_line(const std::string& line) {
  VEXA_TRACE("recvie one message: [%s] ", line.c_str());
  tagRequest request = parse_request_line(line);
  auto uid = request.parameters.find("uid");
  if (uid == request.parameters.end()) {
    VEXA_ERROR("has no uid ");
    // A line without a uid, or with an unknown command below, is logged and answered with 0 so the
    // lines after it still run. Neither case sets up a panel, since that happens inside the
    // command.
    return 0;
  }
  auto command = commands_.find(request.command);
  if (command == commands_.end()) {
    VEXA_ERROR("unknown command: [%s] ", vexa::helper::log_excerpt(request.command).c_str());
    return 0;
  }
  int ret = command->second(uid->second, request.parameters);
  if (ret != 0) {
    VEXA_ERROR("call command: [%s] error, ret: [%d] ",
               vexa::helper::log_excerpt(request.command).c_str(), ret);
  }
  return ret;
}

// A key that is present with an empty value gives the empty string, not the fallback.
std::string lws_panel_server::string_value(const params_t& parameters, std::string key,
                                           std::string fallback) {
  auto found = parameters.find(key);
  return found != parameters.end() ? found->second : fallback;
}

// As with every command that goes through panel_for, the first one for a uid sets its panel up and
// subscribes the connection. The panel's result goes back to handle_line, where anything but 0
// ends the message.
int lws_panel_server::show(std::string uid, params_t p) {
  return panel_for(uid)->show(string_value(p, "window", "softkeyboard"));
}
int lws_panel_server::hide(std::string uid, params_t p) {
  return panel_for(uid)->hide(string_value(p, "window", "softkeyboard"));
}
int lws_panel_server::page(std::string uid, params_t p) {
  return panel_for(uid)->page(string_value(p, "window", "softkeyboard"),
                              string_value(p, "page", "shuzi"));
}
int lws_panel_server::move(std::string uid, params_t p) {
  return panel_for(uid)->move(string_value(p, "window", "softkeyboard"), int_value(p, "x", 0),
                              int_value(p, "y", 0));
}
int lws_panel_server::skin(std::string uid, params_t p) {
  return panel_for(uid)->skin(string_value(p, "skin", "Default"));
}
int lws_panel_server::mode(std::string uid, params_t p) {
  return panel_for(uid)->mode(string_value(p, "mode", "invalid"),
                              string_value(p, "language", "invalid"));
}
// Width and height fall back separately: a request with only w=800 asks for 800 by 320.
int lws_panel_server::resize(std::string uid, params_t p) {
  return panel_for(uid)->resize(string_value(p, "window", "softkeyboard"), int_value(p, "w", 640),
                                int_value(p, "h", 320));
}
int lws_panel_server::check_window_virtual(std::string, params_t) { return 0; }
int lws_panel_server::acquire_engine_stat(std::string, params_t) { return 0; }
int lws_panel_server::rewrite_engine_stat(std::string uid, params_t p) {
  return panel_for(uid)->rewrite_engine_stat(string_value(p, "key", "no_key"),
                                             string_value(p, "value", "no_value"), true);
}
int lws_panel_server::acquire_window_rect(std::string, params_t) { return 0; }
int lws_panel_server::acquire_render_data(std::string, params_t) { return 0; }
int lws_panel_server::key_down(std::string uid, params_t p) {
  return key_result(panel_for(uid)->key_down(int_value(p, "code", 254)));
}
int lws_panel_server::key_up(std::string uid, params_t p) {
  return key_result(panel_for(uid)->key_up(int_value(p, "code", 254)));
}
// The touch commands return the panel's answer without key_result, so even a 1 ends the message
// here. A missing coordinate counts as 0: x=15 alone means the point (15, 0).
int lws_panel_server::touch_down(std::string uid, params_t p) {
  return panel_for(uid)->touch_down(string_value(p, "window", "softkeyboard"), int_value(p, "x", 0),
                                    int_value(p, "y", 0));
}
int lws_panel_server::touch_up(std::string uid, params_t p) {
  return panel_for(uid)->touch_up(string_value(p, "window", "softkeyboard"), int_value(p, "x", 0),
                                  int_value(p, "y", 0));
}
int lws_panel_server::touch_move(std::string uid, params_t p) {
  return panel_for(uid)->touch_move(string_value(p, "window", "softkeyboard"), int_value(p, "x", 0),
                                    int_value(p, "y", 0));
}

}  // namespace vexa::panel::lws_service
