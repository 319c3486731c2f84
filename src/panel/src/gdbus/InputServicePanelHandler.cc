// Method handlers, caller check and signal emission of the GDBus panel service.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gdbus/gdbus_service.h"
#include "vexa/remote/client_core.h"
#include "vexa/remote/gio_caller.h"
#include "vexa/trace/trace.h"
#include "vexa/ui/ui_bridge.h"
#include "vexa/utility/key.h"
#include "vexa/utility/strings.h"

extern "C" char* _g_vexa_panel_ini_filename;  // service_gdbus.cc

namespace vexa::panel::gdbus_service {
namespace {

using service::tagUIDWithNeedWakeFcitxUp;

// True when the caller may be served; otherwise the call is answered with
// AccessDenied here.
bool admit(GDBusMethodInvocation* invocation) {
  GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
  auto lookup = [connection](const std::string& sender, uid_t& uid) {
    return vexa::remote::gio_connection_unix_user(connection, sender, uid);
  };
  if (service().callers.allowed(g_dbus_method_invocation_get_sender(invocation), lookup)) {
    return true;
  }
  g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.AccessDenied",
                                             "the panel serves only its own user");
  return false;
}

// Text for a GVariant string, which must be UTF-8 without a zero byte:
// anything else is cut at the zero byte and its invalid bytes replaced.
std::string as_utf8(const std::string& text) {
  if (vexa::helper::is_valid_utf8(text, false)) return text;
  gchar* valid = g_utf8_make_valid(text.c_str(), -1);
  std::string out = valid;
  g_free(valid);
  return out;
}

// The caller's panel; the caller's connection is remembered with it as one
// that may receive its signals.
IPanel* panel_of(GDBusMethodInvocation* invocation, const char* uid,
                 bool* windows_pending = nullptr) {
  auto& registry = service().registry;
  auto note = [invocation](service::tagUIDWithNeedWakeFcitxUp& context) {
    GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
    service::CallerNames::pid_of_t pid_of;
    // An Fcitx 4 identity's events wake the processes that called with it.
    if (context.need_wake_fcitx_up) {
      pid_of = [connection](const std::string& name) {
        return vexa::remote::gio_connection_unix_process_id(connection, name);
      };
    }
    context.callers.add(g_dbus_method_invocation_get_sender(invocation), pid_of);
  };
  return windows_pending != nullptr ? registry.acquire_windows_later(uid, *windows_pending, note)
                                    : registry.acquire(uid, note);
}

// The steps every call starts with: admit the caller and trace the call. Null when the
// call has been answered already (caller refused); otherwise the caller's panel.
IPanel* begin(GDBusMethodInvocation* invocation, const char* method, const gchar* uid,
              bool* windows_pending = nullptr) {
  if (!admit(invocation)) return nullptr;
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", method, uid);
  return panel_of(invocation, uid, windows_pending);
}

gboolean create_pending_windows(gpointer) {
  (void)service().registry.create_pending_windows();
  return G_SOURCE_REMOVE;
}

gboolean on_show(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, gpointer) {
  IPanel* panel = begin(invocation, "Show", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_show(object, invocation, panel->show(name));
  return TRUE;
}

gboolean on_hide(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, gpointer) {
  if (!admit(invocation)) return TRUE;
  VEXA_TRACE("InputServicePanelHandler::Hide, uid: [%s], window name: [%s] ", uid, name);
  com_vexa_panel_complete_hide(object, invocation, panel_of(invocation, uid)->hide(name));
  return TRUE;
}

gboolean on_page(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, const gchar* page, gpointer) {
  IPanel* panel = begin(invocation, "Page", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_page(object, invocation, panel->page(name, page));
  return TRUE;
}

gboolean on_move(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, gint x, gint y, gpointer) {
  IPanel* panel = begin(invocation, "Move", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_move(object, invocation, panel->move(name, x, y));
  return TRUE;
}

gboolean on_skin(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* skin, gpointer) {
  IPanel* panel = begin(invocation, "Skin", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_skin(object, invocation, panel->skin(skin));
  return TRUE;
}

gboolean on_mode(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* mode, const gchar* language, gpointer) {
  IPanel* panel = begin(invocation, "Mode", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_mode(object, invocation, panel->mode(mode, language));
  return TRUE;
}

gboolean on_resize(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                   const gchar* name, gint w, gint h, gpointer) {
  IPanel* panel = begin(invocation, "Resize", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_resize(object, invocation, panel->resize(name, w, h));
  return TRUE;
}

gboolean on_check_window_virtual(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                 const gchar* uid, gpointer) {
  IPanel* panel = begin(invocation, "CheckWindowVirtual", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_check_window_virtual(object, invocation, panel->check_window_virtual());
  return TRUE;
}

gboolean on_acquire_engine_stat(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* key, gpointer) {
  // A read needs no window: the first call of an identity (the front-end's
  // start) is answered before its windows are made, which happens next,
  // ahead of any other call, while the answer travels.
  bool windows_pending = false;
  IPanel* panel = begin(invocation, "AcquireEngineStat", uid, &windows_pending);
  if (panel == nullptr) return TRUE;
  std::string value;
  int ret = panel->acquire_engine_stat(key, value);
  com_vexa_panel_complete_acquire_engine_stat(object, invocation, as_utf8(value).c_str(), ret);
  if (windows_pending) {
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_HIGH);
    g_source_set_callback(source, create_pending_windows, nullptr, nullptr);
    g_source_attach(source, g_main_context_get_thread_default());
    g_source_unref(source);
  }
  return TRUE;
}

bool dropped_key_applied(GDBusMethodInvocation* invocation);

gboolean on_rewrite_engine_stat(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* key, const gchar* value,
                                gboolean replace, gpointer) {
  if (std::strcmp(key, kDropKey) == 0) {
    // Behind the key it names on the same connection: that key has been
    // answered, or was not run (the filter marked it on arrival).
    if (!admit(invocation)) return TRUE;
    const bool applied = dropped_key_applied(invocation);
    com_vexa_panel_complete_rewrite_engine_stat(object, invocation, applied ? 1 : 0);
    return TRUE;
  }
  IPanel* panel = begin(invocation, "RewriteEngineStat", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_rewrite_engine_stat(
      object, invocation, panel->rewrite_engine_stat(key, value, replace != FALSE));
  return TRUE;
}

gboolean on_acquire_window_rect(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* name, gpointer) {
  IPanel* panel = begin(invocation, "AcquireWindowRect", uid);
  if (panel == nullptr) return TRUE;
  auto r = service::acquire_window_rect(panel, name);
  com_vexa_panel_complete_acquire_window_rect(object, invocation, r.x, r.y, r.width, r.height,
                                              r.ret);
  return TRUE;
}

gboolean on_acquire_render_data(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* name, gpointer) {
  IPanel* panel = begin(invocation, "AcquireRenderData", uid);
  if (panel == nullptr) return TRUE;
  auto r = service::acquire_render_data(panel, name);
  GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, r.data.data(), r.data.size(), 1);
  com_vexa_panel_complete_acquire_render_data(object, invocation, data, r.width, r.height, r.size,
                                              r.ret);
  return TRUE;
}

// When each KeyDown and KeyUp reached this process: the connection's worker
// thread stamps it as it arrives, before the call waits behind others for
// the main loop. A front-end waits for a key's answer at most its call
// time-out (isp.ini [dbus] call_timeout_ms) and then passes the key on to the
// application itself; past that, the key must not be applied here too. A
// front-end that says it gave up on a key (kDropKey, also seen as it
// arrives) has it not run, and learns whether it was applied: the outcome
// of each KeyDown run is kept for that question, which its caller asks
// behind it.
class KeyArrivals {
 public:
  using Clock = std::chrono::steady_clock;
  void stamp(const char* sender, guint32 serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrivals_.size() >= kMax) arrivals_.pop_front();  // answered long ago or never run
    arrivals_.push_back({sender != nullptr ? sender : "", serial, Clock::now(), false});
  }
  // The caller of a key still waiting here gave up on it.
  void drop(const char* sender, guint32 serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto arrival = find(arrivals_, sender, serial);
    if (arrival != arrivals_.end()) arrival->dropped = true;
  }
  // How long the call has been here (and forgets it); -1 when not stamped.
  // `dropped`: its caller gave up on it.
  long long take_ms(const char* sender, guint32 serial, bool& dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    dropped = false;
    const auto arrival = find(arrivals_, sender, serial);
    if (arrival == arrivals_.end()) return -1;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrival->at).count();
    dropped = arrival->dropped;
    arrivals_.erase(arrival);
    return ms;
  }
  // What a KeyDown came to: applied or not.
  void note_outcome(const char* sender, guint32 serial, bool applied) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (outcomes_.size() >= kMax) outcomes_.pop_front();
    outcomes_.push_back({sender != nullptr ? sender : "", serial, applied});
  }
  // Whether the KeyDown was applied (and forgets it); false when unknown.
  bool take_applied(const char* sender, guint32 serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto outcome = find(outcomes_, sender, serial);
    if (outcome == outcomes_.end()) return false;
    const bool applied = outcome->applied;
    outcomes_.erase(outcome);
    return applied;
  }

 private:
  struct Arrival {
    std::string sender;
    guint32 serial;
    Clock::time_point at;
    bool dropped;
  };
  struct Outcome {
    std::string sender;
    guint32 serial;
    bool applied;
  };
  template <class Entry>
  static typename std::deque<Entry>::iterator find(std::deque<Entry>& list, const char* sender,
                                                   guint32 serial) {
    const std::string name = sender != nullptr ? sender : "";
    return std::find_if(list.begin(), list.end(), [&](const Entry& entry) {
      return entry.serial == serial && entry.sender == name;
    });
  }
  static constexpr size_t kMax = 1024;
  std::mutex mutex_;
  std::deque<Arrival> arrivals_;
  std::deque<Outcome> outcomes_;
};

KeyArrivals& key_arrivals() {
  static KeyArrivals* arrivals = new KeyArrivals();  // used by the worker thread until exit
  return *arrivals;
}

// The serial a kDropKey call names, or 0 when the message is no such call.
guint32 dropped_serial(GDBusMessage* message) {
  GVariant* body = g_dbus_message_get_body(message);
  if (body == nullptr || !g_variant_is_of_type(body, G_VARIANT_TYPE("(sssb)"))) return 0;
  const gchar* key = nullptr;
  const gchar* value = nullptr;
  g_variant_get(body, "(&s&s&sb)", nullptr, &key, &value, nullptr);
  if (key == nullptr || std::strcmp(key, kDropKey) != 0 || value == nullptr) return 0;
  char* end = nullptr;
  const unsigned long long serial = g_ascii_strtoull(value, &end, 10);
  return end != value && *end == '\0' && serial <= G_MAXUINT32 ? static_cast<guint32>(serial) : 0;
}

// Whether the KeyDown a kDropKey call names was applied.
bool dropped_key_applied(GDBusMethodInvocation* invocation) {
  const guint32 serial = dropped_serial(g_dbus_method_invocation_get_message(invocation));
  return serial != 0 &&
         key_arrivals().take_applied(g_dbus_method_invocation_get_sender(invocation), serial);
}

GDBusMessage* stamp_keys(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL)
    return message;
  const char* member = g_dbus_message_get_member(message);
  if (member == nullptr) return message;
  if (std::strcmp(member, "KeyDown") == 0 || std::strcmp(member, "KeyUp") == 0) {
    key_arrivals().stamp(g_dbus_message_get_sender(message), g_dbus_message_get_serial(message));
  } else if (std::strcmp(member, "RewriteEngineStat") == 0) {
    if (const guint32 serial = dropped_serial(message)) {
      key_arrivals().drop(g_dbus_message_get_sender(message), serial);
    }
  }
  return message;
}

// How long a front-end may wait for a key's answer before it passes the key
// on itself: the longest wait of any, [dbus] start_timeout_ms (5000 ms; the
// Fcitx 5 add-on waits that long for every key, Fcitx 4 for a key that
// starts the service), from the service's INI. A shorter bound would take
// back keys that a front-end still applies.
long long caller_timeout_ms() {
  static const long long timeout =
      vexa::remote::read_timeouts(
          _g_vexa_panel_ini_filename != nullptr ? _g_vexa_panel_ini_filename : "", "dbus")
          .start_ms;
  return timeout;
}

std::string composition_of(IPanel* panel) {
  std::string text;
  (void)panel->acquire_engine_stat("result_composition", text);
  std::erase(text, '\'');
  return text;
}

constexpr int kHandled = 1, kNotHandled = 0;
constexpr int kBackspace = 8;

// Key traces carry the typed key: trace lines only.
gboolean on_key(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid, guint vk,
                bool down) {
  if (!admit(invocation)) return TRUE;
  const char* method = down ? "KeyDown" : "KeyUp";
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s], vkey code: [0x%08x] ", method, uid, vk);
  GDBusMessage* message = g_dbus_method_invocation_get_message(invocation);
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  const guint32 serial = g_dbus_message_get_serial(message);
  auto complete = [&](int ret) {
    if (down) {
      com_vexa_panel_complete_key_down(object, invocation, ret);
    } else {
      com_vexa_panel_complete_key_up(object, invocation, ret);
    }
  };
  bool dropped = false;
  const long long waited = key_arrivals().take_ms(sender, serial, dropped);
  IPanel* panel = panel_of(invocation, uid);
  const long long timeout = caller_timeout_ms();
  if (waited >= timeout || dropped) {
    // Its front-end has passed it on already, or does once it hears so.
    VEXA_ERROR("%s waited [%lld] ms, %s: not applied ", method, waited,
               dropped ? "given up by its caller" : "past the caller's time-out");
    if (down) key_arrivals().note_outcome(sender, serial, false);
    complete(kNotHandled);
    return TRUE;
  }
  const auto begun = KeyArrivals::Clock::now();
  int key = static_cast<int>(vk);
  int ret = 0;
  {
    // The answer leaves before the windows are woken for their share of the key.
    vexa::ui::UiBridge::PostHold hold;
    ret = down ? panel->key_down(key) : panel->key_up(key);
  }
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s], key: [%d:%c], return code: [%d] ", method,
             uid, key, key, ret);
  const long long taken =
      std::chrono::duration_cast<std::chrono::milliseconds>(KeyArrivals::Clock::now() - begun)
          .count();
  if (waited >= 0 && waited + taken >= timeout && down && ret == kHandled) {
    // Answered too late: the front-end typed the key raw meanwhile. A letter
    // that went into the composition is taken back out of it.
    const int raw = vexa::helper::raw_vkey_code(key);
    const std::string after = composition_of(panel);
    if (raw >= 'A' && raw <= 'Z' && !after.empty() &&
        after.back() == static_cast<char>(raw - 'A' + 'a')) {
      (void)panel->key_down(kBackspace | vexa::helper::kKeyStateValid);
      (void)panel->key_up(kBackspace | vexa::helper::kKeyStateValid);
      VEXA_ERROR("KeyDown answered after [%lld] ms, past the caller's time-out: taken back ",
                 waited + taken);
    } else {
      VEXA_ERROR("KeyDown answered after [%lld] ms, past the caller's time-out ", waited + taken);
    }
    ret = kNotHandled;
  }
  if (down) key_arrivals().note_outcome(sender, serial, ret == kHandled);
  complete(ret);
  return TRUE;
}

gboolean on_key_down(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                     guint vk, gpointer) {
  return on_key(object, invocation, uid, vk, true);
}

gboolean on_key_up(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                   guint vk, gpointer) {
  return on_key(object, invocation, uid, vk, false);
}

gboolean on_touch_down(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                       const gchar* name, gint x, gint y, gpointer) {
  IPanel* panel = begin(invocation, "TouchDown", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_touch_down(object, invocation, panel->touch_down(name, x, y));
  return TRUE;
}

gboolean on_touch_up(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                     const gchar* name, gint x, gint y, gpointer) {
  IPanel* panel = begin(invocation, "TouchUp", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_touch_up(object, invocation, panel->touch_up(name, x, y));
  return TRUE;
}

gboolean on_touch_move(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                       const gchar* name, gint x, gint y, gpointer) {
  IPanel* panel = begin(invocation, "TouchMove", uid);
  if (panel == nullptr) return TRUE;
  com_vexa_panel_complete_touch_move(object, invocation, panel->touch_move(name, x, y));
  return TRUE;
}

struct tagHandlerEntry {
  const char* signal;
  GCallback handler;
};

// "handle-acquire-workarea" has no handler: such calls get UnknownMethod.
const tagHandlerEntry kHandlers[] = {
    {"handle-show", G_CALLBACK(on_show)},
    {"handle-hide", G_CALLBACK(on_hide)},
    {"handle-page", G_CALLBACK(on_page)},
    {"handle-move", G_CALLBACK(on_move)},
    {"handle-skin", G_CALLBACK(on_skin)},
    {"handle-mode", G_CALLBACK(on_mode)},
    {"handle-resize", G_CALLBACK(on_resize)},
    {"handle-check-window-virtual", G_CALLBACK(on_check_window_virtual)},
    {"handle-acquire-engine-stat", G_CALLBACK(on_acquire_engine_stat)},
    {"handle-rewrite-engine-stat", G_CALLBACK(on_rewrite_engine_stat)},
    {"handle-acquire-window-rect", G_CALLBACK(on_acquire_window_rect)},
    {"handle-acquire-render-data", G_CALLBACK(on_acquire_render_data)},
    {"handle-key-down", G_CALLBACK(on_key_down)},
    {"handle-key-up", G_CALLBACK(on_key_up)},
    {"handle-touch-down", G_CALLBACK(on_touch_down)},
    {"handle-touch-up", G_CALLBACK(on_touch_up)},
    {"handle-touch-move", G_CALLBACK(on_touch_move)},
};

GVariant* payload(const char* data, unsigned long size) {
  static const unsigned char kZero = 0;
  if (data == nullptr || size == 0) {
    return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &kZero, 1, 1);
  }
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, data, size, 1);
}

// The session is gone: nobody can reach the panels any more. GLib's own
// reaction (SIGTERM raised on its worker thread) would stay pending there,
// since every thread blocks it; a process-wide SIGTERM reaches the signal
// thread, which shuts down in order.
void on_connection_closed(GDBusConnection*, gboolean, GError*, gpointer) {
  // The bus ends with the session: a normal shutdown.
  VEXA_TRACE("panel gdbus service lost its session bus, shutting down ");
  kill(getpid(), SIGTERM);
}

// A connection left the bus: the panels only it used are released.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer) {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (name[0] == ':' && new_owner[0] == '\0') service().registry.callers_gone(name);
}

}  // namespace

void watch_bus(GDBusConnection* connection) {
  static GDBusConnection* watched = nullptr;  // D-Bus thread only
  if (connection == nullptr || connection == watched) return;
  watched = connection;
  g_dbus_connection_set_exit_on_close(connection, FALSE);
  g_signal_connect(connection, "closed", G_CALLBACK(on_connection_closed), nullptr);
  // Closed before the handler was there: no signal will come.
  if (g_dbus_connection_is_closed(connection))
    on_connection_closed(connection, TRUE, nullptr, nullptr);
}

void export_skeleton(GDBusConnection* connection) {
  watch_bus(connection);
  (void)g_dbus_connection_add_filter(connection, stamp_keys, nullptr, nullptr);
  service().owner_watch = g_dbus_connection_signal_subscribe(
      connection, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", nullptr, G_DBUS_SIGNAL_FLAGS_NONE, on_name_owner_changed, nullptr,
      nullptr);
  ComVexaPanel* skeleton = com_vexa_panel_skeleton_new();
  for (const auto& entry : kHandlers) {
    g_signal_connect(skeleton, entry.signal, entry.handler, nullptr);
  }
  GError* error = nullptr;
  if (!g_dbus_interface_skeleton_export(G_DBUS_INTERFACE_SKELETON(skeleton), connection,
                                        "/com/vexa/panel", &error)) {
    VEXA_ERROR("Error: Failed to export object. Reason: %s. ", error->message);
    g_error_free(error);
    g_object_unref(skeleton);
    {
      std::lock_guard<std::mutex> lock(service().shutdown_mutex);
      service().exit_code = 1;
    }
    kill(getpid(), SIGTERM);  // the signal thread runs the orderly shutdown
    return;
  }
  VEXA_TRACE("skeleton export successfully.  ");
  std::lock_guard<std::mutex> lock(service().emit_mutex);
  service().skeleton = skeleton;
}

void drop_skeleton() {
  ComVexaPanel* skeleton = nullptr;
  {
    std::lock_guard<std::mutex> lock(service().emit_mutex);
    std::swap(skeleton, service().skeleton);
  }
  if (skeleton == nullptr) return;
  GDBusConnection* connection =
      g_dbus_interface_skeleton_get_connection(G_DBUS_INTERFACE_SKELETON(skeleton));
  if (connection != nullptr && service().owner_watch != 0) {
    g_dbus_connection_signal_unsubscribe(connection, service().owner_watch);
  }
  service().owner_watch = 0;
  g_dbus_interface_skeleton_unexport(G_DBUS_INTERFACE_SKELETON(skeleton));
  g_object_unref(skeleton);
}

namespace {

// One event of a panel, with copies of what its signal needs from the
// panel's context: it may go out after the raising call returned.
struct tagEmission {
  int event = 0;
  std::string full_uid;
  std::vector<std::string> callers;  // the signal goes only to these
  std::vector<pid_t> wake;           // Fcitx 4 processes to wake afterwards
  std::string data;
  bool null_data = false;
};

// Every signal of a panel (typed text, its windows' places and sizes) goes
// only to the connections that called with the panel's identity, not to
// every connection on the bus. Under emit_mutex.
void emit_to_callers(const tagEmission& emission, GVariant* data, guint size) {
  GDBusConnection* connection =
      g_dbus_interface_skeleton_get_connection(G_DBUS_INTERFACE_SKELETON(service().skeleton));
  GVariant* parameters =
      g_variant_ref_sink(g_variant_new("(s@ayu)", as_utf8(emission.full_uid).c_str(), data, size));
  const char* signal = service::signal_name(emission.event);
  for (const std::string& name : emission.callers) {
    GError* error = nullptr;
    if (connection == nullptr ||
        !g_dbus_connection_emit_signal(connection, name.c_str(), "/com/vexa/panel",
                                       "com.vexa.panel", signal, parameters, &error)) {
      VEXA_ERROR("can not send the signal [%s] to [%s] ", signal, name.c_str());
      if (error != nullptr) g_error_free(error);
    }
  }
  g_variant_unref(parameters);
}

void emit(const tagEmission& emission) {
  const unsigned long size = emission.data.size();
  const char* data = emission.null_data ? nullptr : emission.data.data();
  guint size_argument = size > UINT_MAX ? UINT_MAX : static_cast<guint>(size);
  {
    std::lock_guard<std::mutex> lock(service().emit_mutex);
    if (service().skeleton == nullptr) return;
    emit_to_callers(emission, payload(data, size), size_argument);
  }
  if (!emission.wake.empty()) service().runner.wake(emission.wake);
}

}  // namespace

void panel_event_relay(int event, void* context, const char* data, unsigned long size) {
  auto* uid_context = static_cast<tagUIDWithNeedWakeFcitxUp*>(context);
  if (uid_context == nullptr || service::signal_name(event) == nullptr) return;
  tagEmission emission;
  emission.event = event;
  emission.full_uid = uid_context->full_uid;
  emission.callers = uid_context->callers.names();
  if (uid_context->need_wake_fcitx_up) emission.wake = uid_context->callers.pids();
  emission.null_data = data == nullptr;
  if (data != nullptr) emission.data.assign(data, size);
  // Raised by a window while the UI thread works on a call (a key's layout
  // and paint): the signal goes out once that work is done. Front-ends answer
  // SizeChanged and ShowWindow by placing the windows, with calls that wait
  // for the UI thread: they would wait for the paint, and their loop with it.
  auto shared = std::make_shared<tagEmission>(std::move(emission));
  if (vexa::ui::UiBridge::DeferToCallEnd([shared] { emit(*shared); })) return;
  emit(*shared);
}

}  // namespace vexa::panel::gdbus_service
