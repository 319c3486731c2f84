// The client core of the four D-Bus panel clients (sd-bus, libdbus, GDBus,
// Qt D-Bus): the method and signal tables of com.vexa.panel and the forwarded
// operations with their reply conventions, over the remote kit's client core
// (retry rule, identity and owner filters of the signals, time-outs). The
// panel's policy: identities signed, time-outs from [dbus], a failed call
// answers 0 unless the transport says otherwise. A transport adds only
// connect, call, subscribe and convert (ClientTransport).
//
// Thread safety: none. A client is used by one thread at a time (the
// front-end's event loop); its signals arrive on the thread that dispatches
// its connection, which must be that thread too.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vexa/panel/base_panel.h"
#include "vexa/remote/client_core.h"
#include "vexa/remote/dbus_side.h"
#include "vexa/remote/instance_map.h"

namespace vexa::panel::client {

constexpr const char kService[] = "com.vexa.panel";
constexpr const char kPath[] = "/com/vexa/panel";
constexpr const char kInterface[] = "com.vexa.panel";

enum class eMethod : int {
  Show,
  Hide,
  Page,
  Move,
  Skin,
  Mode,
  Resize,
  CheckWindowVirtual,
  AcquireEngineStat,
  RewriteEngineStat,
  AcquireWindowRect,
  AcquireRenderData,
  KeyDown,
  KeyUp,
  TouchDown,
  TouchUp,
  TouchMove,
  AcquireWorkarea
};

using vexa::remote::identity_matches;
using vexa::remote::may_retry;
using vexa::remote::read_ini_bool;
using vexa::remote::tagArg;
using vexa::remote::tagFailure;
using vexa::remote::tagMethodInfo;
using vexa::remote::tagReply;
using vexa::remote::tagSignalInfo;
using vexa::remote::tagTimeouts;
using ClientTransport = vexa::remote::ClientTransport<eMethod>;

const tagMethodInfo& method_info(eMethod method);

// In subscription order: Preedit, BeginDragWindow, ..., UpdateUi.
extern const tagSignalInfo kSignals[11];
// The event code of a signal member, or 0.
int event_of_signal(const char* member);

// The panel clients' policy over the remote kit's core.
extern const vexa::remote::tagClientPolicy kPanelPolicy;
// The service and its signals for the GDBus and Qt D-Bus clients, whose
// signals arrive through the loop of the thread that made the client.
extern const vexa::remote::tagDbusSide kPanelDbusSide;
// isp.ini [dbus] call_timeout_ms (500) and start_timeout_ms (5000).
tagTimeouts read_timeouts(const std::string& ini);

// What every client shares: the 18 forwarded operations over the remote
// kit's core. Each client class (a panel) owns one and forwards its
// operations to it (VEXA_PANEL_CLIENT_FORWARDS).
class ClientCore : public vexa::remote::ClientCore {
 public:
  // `panel` is the client that owns this core: its identity is read, its
  // events are raised. It must outlive the core.
  ClientCore(CBasePanel& panel, const std::string& ini);

  CBasePanel& panel() const { return m_panel; }

  int show(const std::string& name);
  int hide(const std::string& name);
  int page(const std::string& name, const std::string& page);
  int move(const std::string& name, int x, int y);
  int skin(const std::string& skin);
  int mode(const std::string& mode, const std::string& language);
  int resize(const std::string& name, int width, int height);
  int check_window_virtual();
  int acquire_engine_stat(const std::string& key, std::string& value);
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool replace);
  int acquire_window_rect(const std::string& name, int& x, int& y, int& width, int& height);
  int acquire_render_data(const std::string& name, unsigned char*& data, int& width, int& height,
                          int& size);
  int acquire_workarea(int& x, int& y, int& width, int& height);
  int key_down(int vkey);
  int key_up(int vkey);
  int touch_down(const std::string& name, int x, int y);
  int touch_up(const std::string& name, int x, int y);
  int touch_move(const std::string& name, int x, int y);

 private:
  int invoke(eMethod method, const std::vector<tagArg>& args, tagReply& reply) {
    return vexa::remote::ClientCore::invoke(static_cast<int>(method), args, reply);
  }
  int failed(eMethod method) { return vexa::remote::ClientCore::failed(static_cast<int>(method)); }
  int simple(eMethod method, std::vector<tagArg> args);

  CBasePanel& m_panel;
  // The last key_down got no answer in time and was passed on
  // (IPanel's kKeyGivenUpKey).
  bool m_key_given_up = false;
  // The last key_down was taken on the service's word while it still ran.
  bool m_key_on_word = false;
};

// The core of a host's own calls (CPanelCaller): the panel's method table
// and time-outs, the identity as the host gives it, no signals.
class CallerCore : private is::CEvent, public vexa::remote::ClientCore {
 public:
  CallerCore(const std::string& full_uid, const std::string& ini);

  std::unique_ptr<vexa::remote::AsyncCall> call_async(eMethod method,
                                                      const std::vector<tagArg>& args,
                                                      const vexa::remote::tagAsyncOptions& options,
                                                      vexa::remote::tagCompletion done,
                                                      tagFailure& failure) {
    return vexa::remote::ClientCore::call_async(static_cast<int>(method), args, options,
                                                std::move(done), failure);
  }
  bool send(eMethod method, const std::vector<tagArg>& args,
            const vexa::remote::tagAsyncOptions& options) {
    return vexa::remote::ClientCore::send(static_cast<int>(method), args, options);
  }
  // Holds the transport the core calls through.
  void own_transport(std::unique_ptr<vexa::remote::TransportBase> transport) {
    m_transport = std::move(transport);
    set_transport(m_transport.get());
  }

 private:
  std::unique_ptr<vexa::remote::TransportBase> m_transport;
};

}  // namespace vexa::panel::client

// Defines the 19 panel operations of client class `Class` as calls of its
// core member `core_` (create_windows answers -1: the service creates the
// windows of its own panel).
#define VEXA_PANEL_CLIENT_FORWARDS(Class)                                                          \
  int Class::create_windows() { return -1; }                                                       \
  int Class::show(const std::string& n) { return core_->show(n); }                                 \
  int Class::hide(const std::string& n) { return core_->hide(n); }                                 \
  int Class::page(const std::string& n, const std::string& p) { return core_->page(n, p); }        \
  int Class::move(const std::string& n, int x, int y) { return core_->move(n, x, y); }             \
  int Class::skin(const std::string& s) { return core_->skin(s); }                                 \
  int Class::mode(const std::string& m, const std::string& l) { return core_->mode(m, l); }        \
  int Class::resize(const std::string& n, int w, int h) { return core_->resize(n, w, h); }         \
  int Class::check_window_virtual() { return core_->check_window_virtual(); }                      \
  int Class::acquire_engine_stat(const std::string& k, std::string& v) {                           \
    return core_->acquire_engine_stat(k, v);                                                       \
  }                                                                                                \
  int Class::rewrite_engine_stat(const std::string& k, const std::string& v, bool r) {             \
    return core_->rewrite_engine_stat(k, v, r);                                                    \
  }                                                                                                \
  int Class::acquire_window_rect(const std::string& n, int& x, int& y, int& w, int& h) {           \
    return core_->acquire_window_rect(n, x, y, w, h);                                              \
  }                                                                                                \
  int Class::acquire_render_data(const std::string& n, unsigned char*& d, int& w, int& h,          \
                                 int& s) {                                                         \
    return core_->acquire_render_data(n, d, w, h, s);                                              \
  }                                                                                                \
  int Class::acquire_workarea(int& x, int& y, int& w, int& h) {                                    \
    return core_->acquire_workarea(x, y, w, h);                                                    \
  }                                                                                                \
  int Class::key_down(int k) { return core_->key_down(k); }                                        \
  int Class::key_up(int k) { return core_->key_up(k); }                                            \
  int Class::touch_down(const std::string& n, int x, int y) { return core_->touch_down(n, x, y); } \
  int Class::touch_up(const std::string& n, int x, int y) { return core_->touch_up(n, x, y); }     \
  int Class::touch_move(const std::string& n, int x, int y) { return core_->touch_move(n, x, y); }

namespace vexa::panel::client {

inline constexpr char kPanelWord[] = "panel";

// One client of class `Client` per (INI path, identity).
template <typename Client>
using InstanceMap = vexa::remote::InstanceMap<IPanel, Client, kPanelWord>;

}  // namespace vexa::panel::client

// Defines the four C entry points of a panel client library: its own
// acquire_<kind>_panel / destroy_<kind>_panel pair and the generic
// acquire_panel_client / destroy_panel_client pair, over one instance map of
// client class `Class` (same INI and identity, same client). `Export` is the
// library's visibility macro.
#define VEXA_PANEL_CLIENT_EXPORTS(Export, Class, kind)                       \
  VEXA_CLIENT_ENTRY_POINTS(Export, vexa::panel::IPanel, panel, kind,         \
                           vexa::panel::client::InstanceMap<Class>::acquire, \
                           vexa::panel::client::InstanceMap<Class>::destroy)
