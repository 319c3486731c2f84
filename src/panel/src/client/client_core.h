// The one client core of the four D-Bus panel clients (sd-bus, libdbus, GDBus,
// Qt D-Bus): the method and signal tables of com.vexa.panel, the forwarded
// operations with their reply conventions, the retry rule, the identity and
// owner filters of the signals, the timeouts and the instance map. A
// transport adds only connect, call, subscribe and convert (ClientTransport).
//
// Thread safety: none. A client is used by one thread at a time (the
// front-end's event loop); its signals arrive on the thread that dispatches
// its connection, which must be that thread too.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vexa/panel/base_panel.h"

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

struct tagMethodInfo {
  const char* name;       // D-Bus member
  const char* operation;  // panel operation, for the error lines
  const char* in;         // signature after the uid
  const char* out;        // reply signature
};
const tagMethodInfo& method_info(eMethod method);

struct tagSignalInfo {
  const char* name;
  int event;
};
// In subscription order: Preedit, BeginDragWindow, ..., UpdateUi.
extern const tagSignalInfo kSignals[11];
// The event code of a signal member, or 0.
int event_of_signal(const char* member);

// One argument of a call, after the uid.
struct tagArg {
  char type;  // 's', 'i', 'u' or 'b'
  std::string text;
  int64_t number = 0;
};

// What a reply carried; the fields the method's out signature names are set.
struct tagReply {
  int ret = 0;
  std::string value;                // AcquireEngineStat
  int ints[4] = {0, 0, 0, 0};       // x, y, w, h / width, height, size
  std::vector<unsigned char> data;  // AcquireRenderData
  // The unique bus name that answered (the service's owner at that moment),
  // where the transport can tell; empty otherwise.
  std::string sender;
};

// How a call failed.
struct tagFailure {
  std::string name;     // D-Bus error name; empty when not connected
  std::string message;  // for the error line (never typed text)
  bool unreadable_reply = false;
};

// True when the request provably never reached the service, so that sending
// it again cannot make the service see it twice: not connected, Disconnected,
// ServiceUnknown, NameHasNoOwner. Never after a timeout or an answer.
bool may_retry(const tagFailure& failure);

// True when the bus could not start the service that a call named: its
// activation failed (the program exited, was killed or could not run, or
// systemd refused the unit).
bool activation_failed(const tagFailure& failure);

// How long calls answer at once, without reaching the bus, after the bus
// failed to start the service and while no owner of its name is known: at
// most one activation attempt per this period.
constexpr std::chrono::milliseconds kActivationBackoff{3000};

// Signal filter of the identity: the signal's uid is split at its first "#";
// each half matches when the client's own half is empty or equal. Any length.
bool identity_matches(const std::string& signal_uid, const std::string& own_uid,
                      const std::string& own_comment);

// isp.ini [dbus] call_timeout_ms (500) and start_timeout_ms (5000), and a
// boolean key of the file.
struct tagTimeouts {
  int call_ms = 500;
  int start_ms = 5000;
};
tagTimeouts read_timeouts(const std::string& ini);
bool read_ini_bool(const std::string& ini, const char* section, const char* key);

class ClientTransport;

// What every client shares: the 18 forwarded operations, signal delivery,
// identity signing, timeouts and the retry rule. Each client class (a panel)
// owns one and forwards its operations to it (VEXA_PANEL_CLIENT_FORWARDS).
class ClientCore {
 public:
  // `panel` is the client that owns this core: its identity is read, its
  // events are raised. It must outlive the core.
  ClientCore(CBasePanel& panel, const std::string& ini);
  ClientCore(const ClientCore&) = delete;
  ClientCore& operator=(const ClientCore&) = delete;

  const std::string& ini() const { return m_str_ini; }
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

  // Called by the transport for every signal of the interface it received.
  // Raises the event when the signal is a broadcast from the current owner
  // of the service name and carries this client's identity.
  void deliver_signal(const char* sender, const char* destination, const char* member,
                      const char* uid, const unsigned char* data, size_t length, uint32_t size);
  // The owner of the service name as the bus daemon answered it ("" none).
  void set_owner(const std::string& unique_name) { m_str_owner = unique_name; }
  // A NameOwnerChanged of the service name. Applied only when it continues
  // from the owner known, so that a stale change still queued on a shared
  // connection cannot replace a newer answer.
  void owner_changed(const std::string& old_owner, const std::string& new_owner) {
    if (old_owner == m_str_owner) m_str_owner = new_owner;
  }
  const std::string& owner() const { return m_str_owner; }

  // The transport part; set before first use.
  void set_transport(ClientTransport* transport) { m_p_transport = transport; }
  int timeout_ms() const { return m_b_answered ? m_timeouts.call_ms : m_timeouts.start_ms; }

 private:
  const char* trace_name() const;
  // Sends `method` under the retry rule; 0 with `reply` filled, or -1.
  int invoke(eMethod method, const std::vector<tagArg>& args, tagReply& reply);
  int simple(eMethod method, std::vector<tagArg> args);
  int failed(eMethod method);
  // True (with m_last_failure set) while calls back off after a failed
  // activation.
  bool backing_off();
  void note_result(bool ok, const tagReply& reply);

  CBasePanel& m_panel;
  std::string m_str_ini;
  std::string m_str_signed_uid;  // signed once (signing is idempotent)
  std::string m_str_owner;       // current unique owner of the service name
  tagTimeouts m_timeouts;
  bool m_b_answered = false;  // a call has been answered: the short timeout applies
  tagFailure m_last_failure;
  ClientTransport* m_p_transport = nullptr;
  // Until when calls back off; none while it is the epoch.
  std::chrono::steady_clock::time_point m_retry_activation_at{};
};

// What one transport supplies.
class ClientTransport {
 public:
  virtual ~ClientTransport() = default;
  // Sends one call (uid first, then args) and waits up to timeout_ms.
  // True with `reply` filled; false with `failure` set.
  virtual bool call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                    int timeout_ms, tagReply& reply, tagFailure& failure) = 0;
  // Renews what a failure may have broken. True when the client can send.
  virtual bool reinitialize() = 0;
  // The result of an operation whose call failed (0 unless the transport's
  // convention says otherwise); may also adjust the outputs.
  virtual int failure_result(eMethod method, const tagFailure& failure) {
    (void)method, (void)failure;
    return 0;
  }
  // The most attempts a call makes.
  virtual int max_attempts(eMethod method) {
    (void)method;
    return 2;
  }
  // Hands render bytes to the caller in the transport's ownership convention:
  // by default a new malloc block the caller frees, size set to its length.
  // `capacity` is the size the caller passed in (its buffer's length).
  virtual void deliver_render(const std::vector<unsigned char>& bytes, unsigned char*& data,
                              int& size, int capacity);
  // Writes the error line of a failed attempt (no typed text).
  virtual void log_failure(eMethod method, const tagFailure& failure);
  // After a failure: empty the value and zero x (the Qt convention).
  virtual bool failure_clears_outputs() const { return false; }
  // The name in the transport's error lines.
  virtual const char* name() const = 0;
};

// The instance map of one client class: one client per (INI path, identity).
// No lock: callers serialise.
template <typename Client>
class InstanceMap {
 public:
  static IPanel* acquire(const char* ini, const char* uid);
  static void destroy(IPanel* panel);

 private:
  static std::map<std::pair<std::string, std::string>, IPanel*>& map();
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

#include "client/instance_map_impl.h"
