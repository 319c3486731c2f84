/*
 * Carries the panel's calls and signals over a GDBus proxy. initialize() makes the proxy and
 * connects two handlers to it, one for signals and one for changes of the name's owner. call()
 * packs its arguments into a tuple, blocks for the answer, checks its type and only then unpacks
 * it. The owner is passed to the core at start, at each change and before a signal is delivered,
 * so that the core knows it when it sees the sender. A null proxy_ means not connected, and call()
 * then fails at once.
 */
#include "client_gdbus/gdbus_transport.h"

#include <cstring>

#include "vexa/trace/trace.h"

namespace vexa::panel::client {
namespace {

// Builds the argument tuple with the uid first, then `args` in order. For uid "p1" with a 'u' of 7
// and a 'b' of 3 the result is ("p1", 7, true), of type (sub). A type letter other than s, u or b
// is sent as an int32. The result is a floating reference, which the proxy call takes over, so the
// caller must not unref it.
GVariant* build_args(const std::string& uid, const std::vector<tagArg>& args) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_TUPLE);
  g_variant_builder_add(&builder, "s", uid.c_str());
  for (const auto& a : args) {
    if (a.type == 's') {
      g_variant_builder_add(&builder, "s", a.text.c_str());
    } else if (a.type == 'u') {
      // The builder reads variadic arguments by the format letter, so the width has to match
      // exactly; hence the casts.
      g_variant_builder_add(&builder, "u", static_cast<guint32>(a.number));
    } else if (a.type == 'b') {
      g_variant_builder_add(&builder, "b", a.number != 0);
    } else {
      g_variant_builder_add(&builder, "i", static_cast<gint32>(a.number));
    }
  }
  return g_variant_builder_end(&builder);
}

// Unpacks an answer whose type call() has already checked against the method's `out` signature;
// without that check the typed getters below could fail. The last child is the return code, and
// the int32 values before it go to reply.ints.
void read_reply(eMethod method, GVariant* v, tagReply& reply) {
  std::string out = method_info(method).out;
  size_t n = g_variant_n_children(v);
  if (out == "si") {
    GVariant* value = g_variant_get_child_value(v, 0);
    reply.value = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
  } else if (out == "ayiiii") {
    GVariant* bytes = g_variant_get_child_value(v, 0);
    gsize length = 0;
    auto* p = static_cast<const unsigned char*>(g_variant_get_fixed_array(bytes, &length, 1));
    // `p` points into `bytes`, so the data is copied before the unref. An empty array may come
    // with a null pointer and is skipped.
    if (length > 0) reply.data.assign(p, p + length);
    g_variant_unref(bytes);
  }
  // Only "iiiii" begins with an int. It puts children 0 to 3 in ints[0..3] and child 4 in ret.
  // "ayiiii" has n = 5 and starts at 1: children 1 to 3 go to ints[0..2], child 4 to ret. With
  // "si" the loop does not run, as child 1 is already the last.
  size_t first_int = out == "iiiii" ? 0 : 1;
  for (size_t i = first_int; i + 1 < n && i - first_int < 4; ++i) {
    GVariant* item = g_variant_get_child_value(v, i);
    reply.ints[i - first_int] = g_variant_get_int32(item);
    g_variant_unref(item);
  }
  GVariant* last = g_variant_get_child_value(v, n - 1);
  reply.ret = g_variant_get_int32(last);
  g_variant_unref(last);
}

}  // namespace

// If the bus can't be reached, the old proxy stays in place; if the bus is there but the new proxy
// fails, the old one is gone and proxy_ is null.
bool GdbusTransport::initialize() {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    VEXA_TRACE("get bus connection error: [%s] ", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  ComVexaPanel* proxy = com_vexa_panel_proxy_new_sync(
      connection, G_DBUS_PROXY_FLAGS_DO_NOT_LOAD_PROPERTIES, kService, kPath, nullptr, &error);
  // The proxy holds its own reference to the connection, so this one can go whether or not the
  // proxy was made.
  g_object_unref(connection);
  // Must come before proxy_ and the handler ids are overwritten, because the old handlers are
  // disconnected by those ids.
  drop_proxy();
  if (proxy == nullptr) {
    VEXA_TRACE("get bus connection error: [%s] ", error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return false;
  }
  proxy_ = G_DBUS_PROXY(proxy);
  // Every signal goes through one handler, which sees the sender.
  handler_ = g_signal_connect(proxy_, "g-signal", G_CALLBACK(on_signal), this);
  owner_handler_ = g_signal_connect(proxy_, "notify::g-name-owner", G_CALLBACK(on_owner), this);
  // No notification comes for an owner that was already there when the proxy was made, so it is
  // read once here.
  note_owner();
  return true;
}

// Gives the core the unique name of the service's present owner, or an empty string when nobody
// owns the name.
void GdbusTransport::note_owner() {
  gchar* owner = g_dbus_proxy_get_name_owner(proxy_);
  core_.set_owner(owner != nullptr ? owner : "");
  g_free(owner);
}

void GdbusTransport::on_owner(GObject*, GParamSpec*, gpointer self) {
  static_cast<GdbusTransport*>(self)->note_owner();
}

// Does nothing without a proxy, so the destructor and initialize() can both call it at any time.
// The handlers carry `this` as a plain pointer and are disconnected before the unref: if something
// else still holds the proxy, it can't call into a destroyed transport.
void GdbusTransport::drop_proxy() {
  if (proxy_ == nullptr) return;
  g_signal_handler_disconnect(proxy_, handler_);
  g_signal_handler_disconnect(proxy_, owner_handler_);
  g_object_unref(proxy_);
  proxy_ = nullptr;
  handler_ = owner_handler_ = 0;
}

// Makes a new proxy only when there is none or its connection is closed; otherwise the present one
// stays and the result is true.
bool GdbusTransport::reinitialize() {
  if (proxy_ != nullptr && !g_dbus_connection_is_closed(g_dbus_proxy_get_connection(proxy_))) {
    return true;  // the connection is fine: the failure was the service's
  }
  return initialize();
}

// Blocks until the answer, an error or the timeout. On false, `failure` says why and `reply` has
// not been touched.
bool GdbusTransport::call(eMethod method, const std::string& uid, const std::vector<tagArg>& args,
                          int timeout_ms, tagReply& reply, tagFailure& failure) {
  if (proxy_ == nullptr) {
    failure.message = "not connected";
    return false;
  }
  GError* error = nullptr;
  // The expected answer as a tuple type: an `out` of "ayiiii" gives "(ayiiii)".
  std::string type = std::string("(") + method_info(method).out + ")";
  GVariant* answer = g_dbus_proxy_call_sync(proxy_, method_info(method).name, build_args(uid, args),
                                            G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
  if (answer == nullptr) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    failure.name = remote != nullptr ? remote : "";
    // An error without a remote name arose on this side. A timeout, for example, is reported as
    // NoReply, while a closed connection leaves the name empty, which keeps the two cases apart.
    if (remote == nullptr && !g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED)) {
      failure.name = "org.freedesktop.DBus.Error.NoReply";  // may have been sent
    }
    failure.message = error->message;
    g_free(remote);
    g_error_free(error);
    return false;
  }
  bool ok = g_variant_is_of_type(answer, G_VARIANT_TYPE(type.c_str()));
  if (ok) {
    read_reply(method, answer, reply);
    if (gchar* owner = g_dbus_proxy_get_name_owner(proxy_)) {
      reply.sender = owner;  // where the proxy sent the call
      g_free(owner);
    }
  } else {
    failure.name = "org.freedesktop.DBus.Error.InvalidSignature";
    failure.message = "unreadable reply";
    // Marks that an answer did arrive but had the wrong type, unlike the failures above.
    failure.unreadable_reply = true;
  }
  g_variant_unref(answer);
  return ok;
}

void GdbusTransport::log_failure(eMethod method, const tagFailure& failure) {
  VEXA_ERROR("call proxy function [%s] error: [%s] ", method_info(method).operation,
             failure.message.c_str());
}

void GdbusTransport::on_signal(GDBusProxy*, const gchar* sender, const gchar* signal,
                               GVariant* parameters, gpointer self) {
  auto* transport = static_cast<GdbusTransport*>(self);
  // g_variant_get needs a matching type, so a signal with other parameters is dropped before it is
  // unpacked.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sayu)"))) return;
  // Refreshed first, so that the core has the current owner when deliver_signal hands it the
  // sender.
  transport->note_owner();
  const gchar* uid = nullptr;
  GVariant* data = nullptr;
  guint32 size = 0;
  // "&s" lends a string that belongs to `parameters` and must not be freed; "@ay" gives a new
  // reference, released below. `bytes` points into `data`, so delivery has to finish before that
  // unref. `length` is the array's real length, `size` the number sent along with it; both are
  // passed on.
  g_variant_get(parameters, "(&s@ayu)", &uid, &data, &size);
  gsize length = 0;
  auto* bytes = static_cast<const unsigned char*>(g_variant_get_fixed_array(data, &length, 1));
  // GDBus does not show the destination; a unicast copy still needs the
  // owner's unique name as its sender.
  transport->core_.deliver_signal(sender, nullptr, signal, uid, bytes, length, size);
  g_variant_unref(data);
}

}  // namespace vexa::panel::client
