/*
 * Runs a WebSocket server on libwebsockets, with one serving thread that calls run() and writers
 * that may be on other threads. New connections pass a network filter and then admit(), and get an
 * id under which their state is kept in a map. Incoming fragments are joined into whole messages
 * for on_message. Outgoing frames are queued under the mutex, and lws_cancel_service wakes the
 * serving thread, which asks for writable callbacks and sends them. If setup fails the context
 * stays null, and ok() and run() report that.
 */
#include "vexa/utility/lws_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <libwebsockets.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "vexa/utility/peer.h"

namespace vexa::helper {

namespace {

struct Frame {
  std::vector<unsigned char> bytes;  // LWS_PRE bytes of room, then the payload
  bool binary = false;
};

// State of one established client. The message being received belongs to the serving thread and is
// used without the lock; pending is shared with writers.
struct Connection {
  struct lws* wsi = nullptr;  // serving thread only
  std::string peer, origin, path;
  std::string message;  // fragments of the message being received
  bool binary = false;
  std::deque<Frame> pending;  // guarded by impl::mutex
};

// Works on numeric address text: 127.x.x.x, ::1 and IPv4-mapped 127.x.x.x match, while a name such
// as "localhost" does not.
bool is_loopback(const std::string& peer) {
  return peer.rfind("127.", 0) == 0 || peer == "::1" || peer.rfind("::ffff:127.", 0) == 0;
}

// "http://localhost:<port>" with a port from 1 to 65535 written as digits.
bool is_localhost_origin(const std::string& origin, const std::string& entry) {
  if (entry != "http://localhost" || origin.rfind(entry + ":", 0) != 0) return false;
  const std::string port = origin.substr(entry.size() + 1);
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  // At most five digits reach stol, so it cannot overflow; 99999 still converts and is then
  // refused by the range check.
  const long value = std::stol(port);
  return value >= 1 && value <= 65535;
}

// The address the listening socket on `port` is bound to, read from the
// socket itself; empty when no such socket is found.
std::string listening_address(int port) {
  std::string found;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return found;
  while (struct dirent* entry = readdir(dir)) {
    const int fd = atoi(entry->d_name);
    // Skips the standard streams, the entries "." and ".." (atoi gives 0 for them) and the
    // descriptor of this directory scan itself.
    if (fd <= 2 || fd == dirfd(dir)) continue;
    int listening = 0;
    socklen_t length = sizeof listening;
    // Fails for descriptors that are not sockets, and gives 0 for sockets that are connected
    // rather than listening.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || !listening) continue;
    sockaddr_storage address{};
    length = sizeof address;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
      if (ntohs(in->sin_port) != port) continue;
      inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    } else if (address.ss_family == AF_INET6) {
      const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
      if (ntohs(in6->sin6_port) != port) continue;
      inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    found = text;
    break;
  }
  closedir(dir);
  return found;
}

// Compares without an early exit, so the time taken does not tell how much
// of a guessed token was right.
bool same_token(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  // The index wraps round b, so a shorter b is not read past its end; unequal sizes have already
  // set diff. An empty b reads its terminating NUL and is refused below.
  for (size_t i = 0; i < a.size(); ++i) diff |= a[i] ^ b[i % (b.empty() ? 1 : b.size())];
  return diff == 0 && !b.empty();
}

std::string header(struct lws* wsi, enum lws_token_indexes index) {
  int length = lws_hdr_total_length(wsi, index);
  if (length <= 0) return {};
  // lws_hdr_copy also writes a terminating NUL, so the buffer has one byte more than the header;
  // the resize drops it again.
  std::string text(static_cast<size_t>(length) + 1, '\0');
  if (lws_hdr_copy(wsi, text.data(), length + 1, index) < 0) return {};
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

// State shared by lws_base, lws_server and the C callback, which finds it through the context's
// user pointer.
struct lws_base::impl {
  lws_base* owner = nullptr;
  lws_server* server = nullptr;
  lws_policy policy;
  bool loopback_only = true;
  struct lws_context* context = nullptr;
  struct lws_vhost* vhost = nullptr;
  lws_sorted_usec_list_t tick{};
  std::mutex mutex;  // guards connections' pending frames and the map itself
  std::map<uint64_t, Connection> connections;
  // Ids start at 1, so 0 in `current` can mean that no connection is being handled.
  uint64_t next_id = 1;
  uint64_t current = 0;
  std::string close_reason;  // set by close_current during on_message
  bool closing = false;

  bool admit(struct lws* wsi) const;
  int receive(struct lws* wsi, uint64_t id, const void* in, size_t len);
  int send_one(struct lws* wsi, uint64_t id);
  static int callback(struct lws* wsi, enum lws_callback_reasons reason, void* user, void* in,
                      size_t len);
};

// Decides on the upgrade request: the peer address first, then Origin, then the token. A request
// without an Origin header skips the origin list, and an empty policy token turns the token check
// off.
bool lws_base::impl::admit(struct lws* wsi) const {
  char peer[128] = {};
  lws_get_peer_simple(wsi, peer, sizeof peer);
  if (loopback_only && !is_loopback(peer)) return false;
  std::string origin = header(wsi, WSI_TOKEN_ORIGIN);
  if (!origin.empty()) {
    bool allowed = false;
    for (const std::string& entry : policy.origins) {
      if (origin == entry || is_localhost_origin(origin, entry)) allowed = true;
    }
    if (!allowed) return false;
  }
  if (!policy.token.empty()) {
    char buffer[512];
    const char* value = lws_get_urlarg_by_name(wsi, "token=", buffer, sizeof buffer);
    if (value == nullptr || !same_token(value, policy.token)) return false;
  }
  return true;
}

// Collects the pieces of a message and passes it on when complete. Returning -1 makes
// libwebsockets close the connection.
int lws_base::impl::receive(struct lws* wsi, uint64_t id, const void* in, size_t len) {
  Connection* connection = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end()) return -1;
    // The pointer stays valid after the unlock: inserting into a std::map does not move its nodes,
    // and this entry is erased in the CLOSED callback, which runs on the same serving thread.
    connection = &found->second;
  }
  // Continuation frames do not carry the message type, so text or binary is noted at the first
  // fragment.
  if (lws_is_first_fragment(wsi)) {
    connection->message.clear();
    connection->binary = lws_frame_is_binary(wsi) != 0;
  }
  // Checked before appending, so the buffer does not grow past the limit: with a limit of 1000 and
  // 900 bytes held, a piece of 200 closes the connection.
  if (connection->message.size() + len > policy.max_message) {
    const char reason[] = "message too large";
    lws_close_reason(wsi, LWS_CLOSE_STATUS_MESSAGE_TOO_LARGE,
                     reinterpret_cast<unsigned char*>(const_cast<char*>(reason)),
                     sizeof reason - 1);
    return -1;
  }
  connection->message.append(static_cast<const char*>(in), len);
  // One frame can arrive in several pieces, so the message is complete when the frame is final and
  // none of its payload is outstanding.
  if (!lws_is_final_fragment(wsi) || lws_remaining_packet_payload(wsi) != 0) return 0;
  std::string message;
  message.swap(connection->message);
  // While on_message runs, current_connection() gives this id. close_current() just records the
  // wish to close, and the test below acts on it once the handler has returned.
  current = id;
  close_reason.clear();
  closing = false;
  (void)owner->on_message(message.data(), message.size(), connection->binary);
  current = 0;
  if (closing) {
    // A close frame has room for 125 bytes, two of them the status code; cutting the reason at 120
    // keeps it within that.
    lws_close_reason(wsi, LWS_CLOSE_STATUS_POLICY_VIOLATION,
                     reinterpret_cast<unsigned char*>(close_reason.data()),
                     std::min<size_t>(close_reason.size(), 120));
    return -1;
  }
  return 0;
}

// Sends one frame for each writable callback and asks for another callback while more are queued,
// as libwebsockets expects.
int lws_base::impl::send_one(struct lws* wsi, uint64_t id) {
  Frame frame;
  bool more = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = connections.find(id);
    if (found == connections.end() || found->second.pending.empty()) return 0;
    // Moved out under the lock so that the write itself does not hold up threads that queue
    // frames.
    frame = std::move(found->second.pending.front());
    found->second.pending.pop_front();
    more = !found->second.pending.empty();
  }
  // lws_write puts the frame header into the LWS_PRE bytes before the pointer it gets, so the
  // payload length leaves them out.
  size_t length = frame.bytes.size() - LWS_PRE;
  int written = lws_write(wsi, frame.bytes.data() + LWS_PRE, length,
                          frame.binary ? LWS_WRITE_BINARY : LWS_WRITE_TEXT);
  if (written < static_cast<int>(length)) return -1;
  if (more) lws_callback_on_writable(wsi);
  return 0;
}

int lws_base::impl::callback(struct lws* wsi, enum lws_callback_reasons reason, void* user,
                             void* in, size_t len) {
  struct lws_context* context = wsi != nullptr ? lws_get_context(wsi) : nullptr;
  auto* self = context != nullptr ? static_cast<impl*>(lws_context_user(context)) : nullptr;
  // Points to the per-session memory that holds the connection id. The network filter gets its
  // arguments through `user` instead, so the id is dereferenced just in the cases for established
  // connections.
  auto* id = static_cast<uint64_t*>(user);
  if (self == nullptr) return lws_callback_http_dummy(wsi, reason, user, in, len);
  switch (reason) {
    case LWS_CALLBACK_FILTER_NETWORK_CONNECTION: {
      auto* args = static_cast<struct lws_filter_network_conn_args*>(user);
      if (args == nullptr) return -1;
      char peer[128] = {};
      lws_get_peer_simple_fd(args->accept_fd, peer, sizeof peer);
      if (self->loopback_only && !is_loopback(peer)) return -1;
      // A local peer must run as our user: another user on this machine
      // is refused whatever it presents.
      return is_loopback(peer) && !peer_is_same_user(args->accept_fd) ? -1 : 0;
    }
    case LWS_CALLBACK_FILTER_PROTOCOL_CONNECTION:
      return self->admit(wsi) ? 0 : -1;
    case LWS_CALLBACK_ESTABLISHED: {
      char peer[128] = {};
      lws_get_peer_simple(wsi, peer, sizeof peer);
      Connection connection;
      connection.wsi = wsi;
      connection.peer = peer;
      connection.origin = header(wsi, WSI_TOKEN_ORIGIN);
      connection.path = header(wsi, WSI_TOKEN_GET_URI);
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        *id = self->next_id++;
        self->connections[*id] = connection;
      }
      // Called after the lock is released, so the handler can call write(), which takes the same
      // mutex.
      self->server->on_established(connection.peer.c_str(), connection.origin.c_str(),
                                   connection.path.c_str());
      return 0;
    }
    case LWS_CALLBACK_CLOSED: {
      // The entry leaves the map before on_closed runs, so a write_to() with this id from then on
      // returns -1.
      Connection connection;
      {
        std::lock_guard<std::mutex> lock(self->mutex);
        auto found = self->connections.find(*id);
        if (found == self->connections.end()) return 0;
        connection = std::move(found->second);
        self->connections.erase(found);
      }
      self->current = *id;  // on_closed may ask which connection it is
      self->server->on_closed(connection.peer.c_str(), connection.origin.c_str(),
                              connection.path.c_str());
      self->current = 0;
      return 0;
    }
    case LWS_CALLBACK_RECEIVE:
      return self->receive(wsi, *id, in, len);
    case LWS_CALLBACK_SERVER_WRITEABLE:
      return self->send_one(wsi, *id);
    // Raised on the serving thread after lws_cancel_service. Writers do not call
    // lws_callback_on_writable themselves, so it is asked for here for each connection with queued
    // frames.
    case LWS_CALLBACK_EVENT_WAIT_CANCELLED: {
      std::lock_guard<std::mutex> lock(self->mutex);
      for (auto& [key, connection] : self->connections) {
        if (!connection.pending.empty()) lws_callback_on_writable(connection.wsi);
      }
      return 0;
    }
    default:
      return lws_callback_http_dummy(wsi, reason, user, in, len);
  }
}

lws_base::lws_base() : impl_(std::make_unique<impl>()) { impl_->owner = this; }
lws_base::~lws_base() = default;

int lws_base::write(unsigned char* data, unsigned long length, bool binary) {
  // The ids are copied first because write_to() takes the same mutex, which is not recursive. The
  // result is 0 when at least one connection took the frame and -1 when none did, also with no
  // connections.
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    for (const auto& [id, connection] : impl_->connections) ids.push_back(id);
  }
  int result = -1;
  for (uint64_t id : ids) {
    if (write_to(id, data, length, binary) == 0) result = 0;
  }
  return result;
}

// Queues a copy of the data, so the caller may reuse its buffer at once. A result of 0 means
// queued, not sent; null data queues an empty frame.
int lws_base::write_to(uint64_t connection, const unsigned char* data, unsigned long length,
                       bool binary) {
  Frame frame;
  frame.binary = binary;
  frame.bytes.assign(LWS_PRE, 0);
  if (data != nullptr) frame.bytes.insert(frame.bytes.end(), data, data + length);
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    auto found = impl_->connections.find(connection);
    // The destructor clears the context under this same lock, so the wake-up below cannot reach a
    // destroyed context.
    if (found == impl_->connections.end() || impl_->context == nullptr) return -1;
    found->second.pending.push_back(std::move(frame));
    // Wakes the serving thread, which asks for a writable callback there.
    lws_cancel_service(impl_->context);
  }
  return 0;
}

uint64_t lws_base::current_connection() const { return impl_->current; }

void lws_base::close_current(const std::string& reason) {
  impl_->close_reason = reason;
  impl_->closing = true;
}

lws_server::lws_server(int port, const char* iface, bool ssl, const char* ca_file,
                       const char* cert_file, const char* key_file, lws_policy policy) {
  impl_->server = this;
  impl_->policy = std::move(policy);
  // libwebsockets reads a name as an interface name: "localhost" is the
  // loopback address.
  const std::string address =
      iface == nullptr || std::strcmp(iface, "localhost") == 0 ? "127.0.0.1" : iface;
  // Decided by the requested address; it switches on the peer checks in the callbacks and the
  // check of the bound address below.
  impl_->loopback_only = is_loopback(address);
  lws_set_log_level(LLL_ERR, nullptr);
  struct lws_context_creation_info info;
  memset(&info, 0, sizeof info);
  info.port = port;
  info.iface = address.c_str();
  // Static because libwebsockets keeps using the table after the constructor returns. The
  // sizeof(uint64_t) is the per-session memory in which the callback keeps the connection id.
  static const struct lws_protocols protocols[] = {
      {"vexa-panel", &impl::callback, sizeof(uint64_t), 0, 0, nullptr, 0},
      {nullptr, nullptr, 0, 0, 0, nullptr, 0},
  };
  info.protocols = protocols;
  info.user = impl_.get();
  info.options = LWS_SERVER_OPTION_VALIDATE_UTF8;
  // An IPv4 address given to an IPv6 listener is not honoured: the socket
  // would listen on every interface.
  in_addr ipv4{};
  if (inet_pton(AF_INET, address.c_str(), &ipv4) == 1)
    info.options |= LWS_SERVER_OPTION_DISABLE_IPV6;
  if (ssl) {
    // Without both libwebsockets serves plain text: not served at all.
    if (cert_file == nullptr || key_file == nullptr) return;
    info.options |= LWS_SERVER_OPTION_DO_SSL_GLOBAL_INIT;
    info.ssl_ca_filepath = ca_file;
    info.ssl_cert_filepath = cert_file;
    info.ssl_private_key_filepath = key_file;
  }
  impl_->context = lws_create_context(&info);
  if (impl_->context == nullptr) return;
  impl_->vhost = lws_get_vhost_by_name(impl_->context, "default");
  // The guard is the socket's own address, not the connection filter.
  const std::string bound = impl_->vhost != nullptr ? listening_address(this->port()) : "";
  // on_init() comes last, when the socket is known to be bound as asked. Any failure here destroys
  // the context, and the null pointer makes the destructor skip on_destroy().
  if (impl_->vhost == nullptr || (impl_->loopback_only && !is_loopback(bound)) || on_init() != 0) {
    lws_context_destroy(impl_->context);
    impl_->context = nullptr;
  }
}

// on_destroy() runs while the context still exists, and the timer is cancelled before its context
// goes. The context is destroyed outside the lock because that closes the open connections, and
// their CLOSED callbacks take the mutex.
lws_server::~lws_server() {
  if (impl_->context == nullptr) return;
  on_destroy();
  lws_sul_cancel(&impl_->tick);
  struct lws_context* context = impl_->context;
  {
    std::lock_guard<std::mutex> lock(impl_->mutex);
    impl_->context = nullptr;  // later writes are dropped
  }
  lws_context_destroy(context);
}

bool lws_server::ok() const { return impl_->context != nullptr; }

int lws_server::run(int timeout_ms) {
  // Each call sets the timer anew, and its empty handler serves just to end the wait: a timeout of
  // 250 ms is scheduled as 250000 microseconds.
  if (impl_->context == nullptr) return -1;
  // lws_service waits for the next event whatever its argument: a timer
  // bounds the wait.
  lws_sul_schedule(
      impl_->context, 0, &impl_->tick, [](lws_sorted_usec_list_t*) {},
      static_cast<lws_usec_t>(timeout_ms) * LWS_US_PER_MS);
  return lws_service(impl_->context, 0) < 0 ? -1 : 0;
}

void lws_server::wake() {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  if (impl_->context != nullptr) lws_cancel_service(impl_->context);
}

int lws_server::port() const {
  return impl_->vhost != nullptr ? lws_get_vhost_listen_port(impl_->vhost) : -1;
}

}  // namespace vexa::helper
