// Method handlers, caller check and signal emission of the GDBus panel service.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gdbus/gdbus_service.h"
#include "vexa/remote/client_core.h"
#include "vexa/remote/gio_caller.h"
#include "vexa/trace/site_limit.h"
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
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  if (service().callers.allowed(sender, lookup)) {
    service().front_ends.seen(
        sender != nullptr ? sender : "", [connection](const std::string& name) {
          const pid_t pid = vexa::remote::gio_connection_unix_process_id(connection, name);
          return pid == 0 || pid != vexa::remote::gio_connection_unix_process_id(
                                        connection, service::kHotkeyService);
        });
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

// The caller's panel, held until drop: the caller's connection is remembered
// with it as one that may receive its signals.
IPanel* hold_panel(GDBusMethodInvocation* invocation, const std::string& uid,
                   bool* windows_pending = nullptr) {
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
  return service().registry.hold(uid.c_str(), note, windows_pending);
}

// A held panel for the length of one call on its lane.
class HeldPanel {
 public:
  HeldPanel(GDBusMethodInvocation* invocation, const std::string& uid,
            bool* windows_pending = nullptr)
      : panel_(hold_panel(invocation, uid, windows_pending)) {}
  ~HeldPanel() { service().registry.drop(panel_); }
  HeldPanel(const HeldPanel&) = delete;
  HeldPanel& operator=(const HeldPanel&) = delete;
  IPanel* get() const { return panel_; }
  IPanel* operator->() const { return panel_; }

 private:
  IPanel* panel_;
};

// The skeleton a call came through, kept while its call waits in a lane.
using Skeleton = std::shared_ptr<ComVexaPanel>;
Skeleton keep(ComVexaPanel* object) {
  return Skeleton(static_cast<ComVexaPanel*>(g_object_ref(object)),
                  [](ComVexaPanel* kept) { g_object_unref(kept); });
}

// Every call of an identity runs on that identity's lane, in the order the
// calls came, beside the other identities' lanes: a call that waits for a
// hung engine holds neither the bus thread nor another identity. False when
// the lane takes no more (the call has been answered with an error then).
bool post(GDBusMethodInvocation* invocation, const std::string& uid, std::function<void()> job) {
  auto guarded = [invocation, job = std::move(job)] {
    if (service().ending) {
      // The service ends: nothing reaches a panel any more.
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoServer",
                                                 "the panel service ends");
      return;
    }
    job();
  };
  if (service().lanes.post(uid, std::move(guarded))) return true;
  VEXA_ERROR_LIMITED("a call of [%s] refused: its lane is full or the service ends ",
                     g_dbus_method_invocation_get_method_name(invocation));
  g_dbus_method_invocation_return_dbus_error(invocation,
                                             "org.freedesktop.DBus.Error.LimitsExceeded",
                                             "the panel takes no more calls of this identity");
  return false;
}

// Admits the caller, traces the call and runs `work` (ComVexaPanel*,
// IPanel*) with the caller's panel on the identity's lane; `work` answers.
template <class Work>
gboolean serve(ComVexaPanel* object, GDBusMethodInvocation* invocation, const char* method,
               const gchar* uid, Work work) {
  if (!admit(invocation)) return TRUE;
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", method, uid);
  std::string id = uid;
  (void)post(invocation, id, [skeleton = keep(object), invocation, id, work] {
    HeldPanel panel(invocation, id);
    work(skeleton.get(), panel.get());
  });
  return TRUE;
}

gboolean on_show(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, gpointer) {
  return serve(object, invocation, "Show", uid,
               [invocation, name = std::string(name)](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_show(skeleton, invocation, panel->show(name));
               });
}

gboolean on_hide(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, gpointer) {
  if (!admit(invocation)) return TRUE;
  VEXA_TRACE("InputServicePanelHandler::Hide, uid: [%s], window name: [%s] ", uid, name);
  std::string id = uid;
  (void)post(invocation, id, [skeleton = keep(object), invocation, id, name = std::string(name)] {
    HeldPanel panel(invocation, id);
    com_vexa_panel_complete_hide(skeleton.get(), invocation, panel->hide(name));
  });
  return TRUE;
}

gboolean on_page(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, const gchar* page, gpointer) {
  return serve(object, invocation, "Page", uid,
               [invocation, name = std::string(name), page = std::string(page)](
                   ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_page(skeleton, invocation, panel->page(name, page));
               });
}

gboolean on_move(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* name, gint x, gint y, gpointer) {
  return serve(object, invocation, "Move", uid,
               [invocation, name = std::string(name), x, y](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_move(skeleton, invocation, panel->move(name, x, y));
               });
}

gboolean on_skin(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* skin, gpointer) {
  return serve(object, invocation, "Skin", uid,
               [invocation, skin = std::string(skin)](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_skin(skeleton, invocation, panel->skin(skin));
               });
}

gboolean on_mode(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                 const gchar* mode, const gchar* language, gpointer) {
  return serve(object, invocation, "Mode", uid,
               [invocation, mode = std::string(mode), language = std::string(language)](
                   ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_mode(skeleton, invocation, panel->mode(mode, language));
               });
}

gboolean on_resize(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                   const gchar* name, gint w, gint h, gpointer) {
  return serve(object, invocation, "Resize", uid,
               [invocation, name = std::string(name), w, h](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_resize(skeleton, invocation, panel->resize(name, w, h));
               });
}

gboolean on_check_window_virtual(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                 const gchar* uid, gpointer) {
  return serve(object, invocation, "CheckWindowVirtual", uid,
               [invocation](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_check_window_virtual(skeleton, invocation,
                                                              panel->check_window_virtual());
               });
}

gboolean on_acquire_engine_stat(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* key, gpointer) {
  if (!admit(invocation)) return TRUE;
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s] ", "AcquireEngineStat", uid);
  std::string id = uid;
  (void)post(invocation, id, [skeleton = keep(object), invocation, id, key = std::string(key)] {
    // A read needs no window: the first call of an identity (the
    // front-end's start) is answered before its windows are made, which
    // happens next on its lane, ahead of any other call of it.
    bool windows_pending = false;
    HeldPanel panel(invocation, id, &windows_pending);
    std::string value;
    int ret = panel->acquire_engine_stat(key, value);
    com_vexa_panel_complete_acquire_engine_stat(skeleton.get(), invocation, as_utf8(value).c_str(),
                                                ret);
    if (windows_pending) (void)service().registry.create_pending_windows(panel.get());
  });
  return TRUE;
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

std::string sender_of(GDBusMethodInvocation* invocation) {
  const char* sender = g_dbus_method_invocation_get_sender(invocation);
  return sender != nullptr ? sender : "";
}

// Per caller (bus name) and identity, as a key's lane runs them: the
// deadline the caller gave (KeyDeadlineKey), and when its last key ended.
// Bounded: past kMax pairs the oldest entry goes.
class CallerKeys {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kMax = 1024;

  void set_deadline(const std::string& sender, const std::string& uid, long long ms) {
    std::lock_guard<std::mutex> lock(mutex_);
    find_or_add(sender, uid).deadline_ms = ms;
  }
  // The caller's deadline, or -1 when it gave none.
  long long deadline_ms(const std::string& sender, const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = find(sender, uid);
    return it != entries_.end() ? it->deadline_ms : -1;
  }
  void key_ended(const std::string& sender, const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    Entry& e = find_or_add(sender, uid);
    e.last_end = Clock::now();
    e.ended = true;
  }
  // Milliseconds since the caller's last key of the identity ended; -1 when
  // none did.
  long long since_last_end_ms(const std::string& sender, const std::string& uid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto it = find(sender, uid);
    if (it == entries_.end() || !it->ended) return -1;
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - it->last_end)
        .count();
  }

 private:
  struct Entry {
    std::string sender, uid;
    long long deadline_ms = -1;
    bool ended = false;
    Clock::time_point last_end{};
  };
  std::deque<Entry>::iterator find(const std::string& sender, const std::string& uid) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.sender == sender && e.uid == uid; });
  }
  Entry& find_or_add(const std::string& sender, const std::string& uid) {
    const auto it = find(sender, uid);
    if (it != entries_.end()) return *it;
    if (entries_.size() >= kMax) entries_.pop_front();
    entries_.push_back({sender, uid});
    return entries_.back();
  }
  std::mutex mutex_;
  std::deque<Entry> entries_;
};

CallerKeys& caller_keys() {
  static CallerKeys* keys = new CallerKeys();  // used by the lanes until exit
  return *keys;
}

// The number a KeyDeadlineKey carries, or -1 when `key` is none or its
// number is not one of 1..599999.
long long deadline_of_key(const char* key) {
  constexpr size_t prefix = sizeof(kKeyDeadlinePrefix) - 1;
  if (std::strncmp(key, kKeyDeadlinePrefix, prefix) != 0) return -1;
  const char* digits = key + prefix;
  char* end = nullptr;
  const unsigned long long ms = g_ascii_strtoull(digits, &end, 10);
  if (end == digits || *end != '\0' || ms < 1 || ms > 599999) return -1;
  return static_cast<long long>(ms);
}

gboolean on_rewrite_engine_stat(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* key, const gchar* value,
                                gboolean replace, gpointer) {
  if (std::strncmp(key, kKeyDeadlinePrefix, sizeof(kKeyDeadlinePrefix) - 1) == 0) {
    // Taken here, never by the panel: the caller's keys of this identity
    // are late past it from now on.
    if (!admit(invocation)) return TRUE;
    const long long ms = deadline_of_key(key);
    if (ms > 0) caller_keys().set_deadline(sender_of(invocation), uid, ms);
    VEXA_TRACE("a caller's key deadline: [%lld] ms ", ms);
    com_vexa_panel_complete_rewrite_engine_stat(object, invocation, ms > 0 ? 0 : -1);
    return TRUE;
  }
  if (std::strcmp(key, kDropKey) == 0) {
    // Answered here, at once, beside the lane of the key it names: a key
    // not begun is dropped, one that runs is the input method's.
    if (!admit(invocation)) return TRUE;
    const guint32 serial = dropped_serial(g_dbus_method_invocation_get_message(invocation));
    const int answer = serial != 0 ? service().fates.drop(sender_of(invocation), serial)
                                   : service::KeyFates::kNotApplied;
    VEXA_TRACE("a key given up by its caller: answered [%d] ", answer);
    com_vexa_panel_complete_rewrite_engine_stat(object, invocation, answer);
    return TRUE;
  }
  return serve(object, invocation, "RewriteEngineStat", uid,
               [invocation, key = std::string(key), value = std::string(value),
                replace = replace != FALSE](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_rewrite_engine_stat(
                     skeleton, invocation, panel->rewrite_engine_stat(key, value, replace));
               });
}

gboolean on_acquire_window_rect(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* name, gpointer) {
  return serve(object, invocation, "AcquireWindowRect", uid,
               [invocation, name = std::string(name)](ComVexaPanel* skeleton, IPanel* panel) {
                 auto r = service::acquire_window_rect(panel, name);
                 com_vexa_panel_complete_acquire_window_rect(skeleton, invocation, r.x, r.y,
                                                             r.width, r.height, r.ret);
               });
}

gboolean on_acquire_render_data(ComVexaPanel* object, GDBusMethodInvocation* invocation,
                                const gchar* uid, const gchar* name, gpointer) {
  return serve(object, invocation, "AcquireRenderData", uid,
               [invocation, name = std::string(name)](ComVexaPanel* skeleton, IPanel* panel) {
                 auto r = service::acquire_render_data(panel, name);
                 GVariant* data = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, r.data.data(),
                                                            r.data.size(), 1);
                 com_vexa_panel_complete_acquire_render_data(skeleton, invocation, data, r.width,
                                                             r.height, r.size, r.ret);
               });
}

// When each KeyDown and KeyUp reached this process: the connection's worker
// thread stamps it as it arrives, before the call waits behind others in
// its lane. A front-end that sends no drop note waits for a key's answer
// at most its call time-out (isp.ini [dbus]) and then passes the key on to
// the application itself; past that, the key must not be applied here too.
class KeyArrivals {
 public:
  using Clock = std::chrono::steady_clock;
  void stamp(const char* sender, guint32 serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (arrivals_.size() >= kMax) arrivals_.pop_front();  // answered long ago or never run
    arrivals_.push_back({sender != nullptr ? sender : "", serial, Clock::now()});
  }
  // How long the call has been here (and forgets it); -1 when not stamped.
  long long take_ms(const std::string& sender, guint32 serial) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto arrival = std::find_if(arrivals_.begin(), arrivals_.end(), [&](const Arrival& a) {
      return a.serial == serial && a.sender == sender;
    });
    if (arrival == arrivals_.end()) return -1;
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - arrival->at).count();
    arrivals_.erase(arrival);
    return ms;
  }

 private:
  struct Arrival {
    std::string sender;
    guint32 serial;
    Clock::time_point at;
  };
  static constexpr size_t kMax = 1024;
  std::mutex mutex_;
  std::deque<Arrival> arrivals_;
};

KeyArrivals& key_arrivals() {
  static KeyArrivals* arrivals = new KeyArrivals();  // used by the worker thread until exit
  return *arrivals;
}

// What the connection's worker thread has read: a key about to begin waits
// until what had come on the connection with it is read (and so its
// caller's drop note, if one came with it, has decided its fate). After a
// stall, a key and the note its caller sent meanwhile arrive together.
class InputRead {
 public:
  // The worker read another message.
  void note() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++read_;
    }
    read_cv_.notify_all();
  }
  // Until no byte waits unread on `connection`'s socket; at most kBound
  // (other callers may keep it busy).
  void wait(GDBusConnection* connection) {
    GIOStream* stream = g_dbus_connection_get_stream(connection);
    if (!G_IS_SOCKET_CONNECTION(stream)) return;
    GSocket* socket = g_socket_connection_get_socket(G_SOCKET_CONNECTION(stream));
    const auto until = std::chrono::steady_clock::now() + kBound;
    std::unique_lock<std::mutex> lock(mutex_);
    while (g_socket_get_available_bytes(socket) > 0) {
      const unsigned long long seen = read_;
      // Woken by the worker's next message; the time is only a safety net.
      if (!read_cv_.wait_until(lock, until, [&] { return read_ != seen; })) return;
    }
  }

 private:
  static constexpr std::chrono::milliseconds kBound{200};
  std::mutex mutex_;
  std::condition_variable read_cv_;
  unsigned long long read_ = 0;  // guarded by mutex_
};

InputRead& input_read() {
  static InputRead* read = new InputRead();  // used by the worker thread until exit
  return *read;
}

GDBusMessage* stamp_keys(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer) {
  if (!incoming) return message;
  // Counted after this message's own work below, whatever it is.
  struct Counted {
    ~Counted() { input_read().note(); }
  } counted;
  if (g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL) return message;
  const char* member = g_dbus_message_get_member(message);
  if (member == nullptr) return message;
  const char* sender = g_dbus_message_get_sender(message);
  const guint32 serial = g_dbus_message_get_serial(message);
  // A front-end that had the bus start the service pings it: it is served
  // from here on, whether it calls or not.
  const char* interface = g_dbus_message_get_interface(message);
  if (sender != nullptr && interface != nullptr && std::strcmp(member, "Ping") == 0 &&
      std::strcmp(interface, "org.freedesktop.DBus.Peer") == 0) {
    service().front_ends.seen(sender);
  }
  if (std::strcmp(member, "KeyDown") == 0 || std::strcmp(member, "KeyUp") == 0) {
    key_arrivals().stamp(sender, serial);
    // Known from here on, before any drop note of its caller (which comes
    // behind it on the same connection) is read.
    if (member[3] == 'D') service().fates.queued(sender != nullptr ? sender : "", serial);
  } else if (std::strcmp(member, "RewriteEngineStat") == 0) {
    // Decided as the note is read: a service that answers again after a
    // stall reads the key and the note together, and the key must not
    // begin in between. The handler answers what was decided here.
    if (const guint32 dropped = dropped_serial(message))
      (void)service().fates.drop(sender != nullptr ? sender : "", dropped);
  }
  return message;
}

// How long a front-end may wait for a key's answer before it passes the key
// on itself: the deadline it gave for the identity (KeyDeadlineKey, the
// longest wait of its key budget), else the longest wait of any, [dbus]
// start_timeout_ms of the service's INI (5000 ms: the wait for a key that
// starts the service). A shorter bound would take back keys that a
// front-end still applies.
long long caller_timeout_ms(const std::string& sender, const std::string& uid) {
  static const long long fallback =
      vexa::remote::read_timeouts(
          _g_vexa_panel_ini_filename != nullptr ? _g_vexa_panel_ini_filename : "", "dbus")
          .start_ms;
  const long long given = caller_keys().deadline_ms(sender, uid);
  return given > 0 ? given : fallback;
}

std::string composition_of(IPanel* panel) {
  std::string text;
  (void)panel->acquire_engine_stat("result_composition", text);
  std::erase(text, '\'');
  return text;
}

constexpr int kHandled = 1, kNotHandled = 0;
constexpr int kBackspace = 8;

// A key on its identity's lane. Key traces carry the typed key: trace lines only.
void run_key(ComVexaPanel* object, GDBusMethodInvocation* invocation, const std::string& uid,
             guint vk, bool down, const std::string& sender, guint32 serial) {
  const char* method = down ? "KeyDown" : "KeyUp";
  auto complete = [&](int ret) {
    if (down) {
      com_vexa_panel_complete_key_down(object, invocation, ret);
    } else {
      com_vexa_panel_complete_key_up(object, invocation, ret);
    }
  };
  // A key's wait counts from its arrival; for a caller that gave its
  // deadline, from the end of its key before it on this lane when that is
  // later: that caller counts it so (KeyDeadlineKey).
  long long waited = key_arrivals().take_ms(sender, serial);
  const long long since_end = caller_keys().since_last_end_ms(sender, uid);
  if (waited >= 0 && since_end >= 0 && caller_keys().deadline_ms(sender, uid) > 0)
    waited = std::min(waited, since_end);
  struct Ended {
    const std::string& sender;
    const std::string& uid;
    ~Ended() { caller_keys().key_ended(sender, uid); }
  } ended{sender, uid};
  auto& fates = service().fates;
  if (down) input_read().wait(g_dbus_method_invocation_get_connection(invocation));
  if (down && !fates.start(sender, serial)) {
    // Its front-end gave up on it and passes it on: it never runs here.
    VEXA_TRACE("%s given up by its caller before it began: not run ", method);
    complete(kNotHandled);
    return;
  }
  const long long timeout = caller_timeout_ms(sender, uid);
  if (waited >= timeout && !(down && fates.owned(sender, serial))) {
    // Its front-end has passed it on already.
    VEXA_ERROR_LIMITED("%s waited [%lld] ms, past the caller's time-out: not applied ", method,
                       waited);
    if (down) (void)fates.finish(sender, serial, false);
    complete(kNotHandled);
    return;
  }
  HeldPanel panel(invocation, uid);
  const auto begun = KeyArrivals::Clock::now();
  int key = static_cast<int>(vk);
  int ret = 0;
  {
    // The answer leaves before the windows are woken for their share of the key.
    vexa::ui::UiBridge::PostHold hold;
    ret = down ? panel->key_down(key) : panel->key_up(key);
  }
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s], key: [%d:%c], return code: [%d] ", method,
             uid.c_str(), key, key, ret);
  const long long taken =
      std::chrono::duration_cast<std::chrono::milliseconds>(KeyArrivals::Clock::now() - begun)
          .count();
  if (waited >= 0 && waited + taken >= timeout && down && ret == kHandled &&
      !fates.owned(sender, serial)) {
    // Answered too late: the front-end typed the key raw meanwhile. A letter
    // that went into the composition is taken back out of it.
    const int raw = vexa::helper::raw_vkey_code(key);
    const std::string after = composition_of(panel.get());
    if (raw >= 'A' && raw <= 'Z' && !after.empty() &&
        after.back() == static_cast<char>(raw - 'A' + 'a')) {
      (void)panel->key_down(kBackspace | vexa::helper::kKeyStateValid);
      (void)panel->key_up(kBackspace | vexa::helper::kKeyStateValid);
      VEXA_ERROR_LIMITED(
          "KeyDown answered after [%lld] ms, past the caller's time-out: taken back ",
          waited + taken);
    } else {
      VEXA_ERROR_LIMITED("KeyDown answered after [%lld] ms, past the caller's time-out ",
                         waited + taken);
    }
    ret = kNotHandled;
  }
  if (down && ret != kHandled && fates.owned(sender, serial) &&
      panel->rewrite_engine_stat(kCommitKeyKey, std::to_string(key), true) == 0) {
    // Its front-end took it on this service's word while it ran: what the
    // input method did not take is committed as typed, never lost.
    VEXA_ERROR_LIMITED("KeyDown given up by its caller and not taken: committed as typed ");
    ret = kHandled;
  }
  if (down && fates.finish(sender, serial, ret == kHandled)) {
    VEXA_TRACE("KeyDown given up by its caller while it ran: kept by the input method ");
  }
  complete(ret);
}

gboolean on_key(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid, guint vk,
                bool down) {
  if (!admit(invocation)) return TRUE;
  VEXA_TRACE("InputServicePanelHandler::%s, uid: [%s], vkey code: [0x%08x] ",
             down ? "KeyDown" : "KeyUp", uid, vk);
  const std::string sender = sender_of(invocation);
  const guint32 serial =
      g_dbus_message_get_serial(g_dbus_method_invocation_get_message(invocation));
  std::string id = uid;
  if (!post(invocation, id, [skeleton = keep(object), invocation, id, vk, down, sender, serial] {
        run_key(skeleton.get(), invocation, id, vk, down, sender, serial);
      })) {
    if (down && service().fates.start(sender, serial))
      (void)service().fates.finish(sender, serial, false);
  }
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
  return serve(object, invocation, "TouchDown", uid,
               [invocation, name = std::string(name), x, y](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_touch_down(skeleton, invocation,
                                                    panel->touch_down(name, x, y));
               });
}

gboolean on_touch_up(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                     const gchar* name, gint x, gint y, gpointer) {
  return serve(object, invocation, "TouchUp", uid,
               [invocation, name = std::string(name), x, y](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_touch_up(skeleton, invocation,
                                                  panel->touch_up(name, x, y));
               });
}

gboolean on_touch_move(ComVexaPanel* object, GDBusMethodInvocation* invocation, const gchar* uid,
                       const gchar* name, gint x, gint y, gpointer) {
  return serve(object, invocation, "TouchMove", uid,
               [invocation, name = std::string(name), x, y](ComVexaPanel* skeleton, IPanel* panel) {
                 com_vexa_panel_complete_touch_move(skeleton, invocation,
                                                    panel->touch_move(name, x, y));
               });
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

// A connection left the bus: its panels' signals no longer go to it.
void on_name_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                           GVariant* parameters, gpointer) {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(parameters, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (name[0] != ':' || new_owner[0] != '\0') return;
  service().registry.callers_gone(name);
  service().front_ends.gone(name);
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
