#include "thrift/sockets.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thrift/Thrift.h>
#include <thrift/transport/TTransportException.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "vexa/utility/files.h"
#include "vexa/utility/peer.h"

namespace vexa::helper::internal {

using apache::thrift::transport::TTransportException;

namespace {

void ThrowNotOpen(const std::string& why) {
  throw TTransportException(TTransportException::NOT_OPEN, why);
}

// A pipe whose ends are both close-on-exec; the read end non-blocking.
bool MakePipe(int& read_end, int& write_end) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_end = fds[0];
  write_end = fds[1];
  return true;
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// accept() failures after which the listening socket is still good.
bool AcceptMayRetry(int error) {
  return error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO ||
         error == EPERM;
}

// Who the peer is for the per-peer cap: its process on a Unix socket, its
// user on TCP (the kernel's tables tell the user only). Empty when the peer
// is not of our user or cannot be told.
std::string PeerKey(int fd, bool unix_domain) {
  if (unix_domain) {
    ucred credentials{};
    socklen_t length = sizeof(credentials);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0 ||
        length != sizeof(credentials) || credentials.uid != geteuid()) {
      return {};
    }
    return "pid " + std::to_string(credentials.pid);
  }
  uid_t uid = 0;
  if (!peer_uid(fd, uid) || uid != geteuid()) return {};
  return "uid " + std::to_string(uid);
}

// Counts a connection as waiting on its peer for the life of the object.
class WaitOnPeer {
 public:
  WaitOnPeer(PeerCounts* peers, uint64_t id, int fd, const std::string& peer)
      : peers_(peers), id_(id) {
    if (peers_ != nullptr) peers_->add_waiting(id, fd, peer);
  }
  ~WaitOnPeer() {
    if (peers_ != nullptr) peers_->forget_waiting(id_);
  }
  WaitOnPeer(const WaitOnPeer&) = delete;
  WaitOnPeer& operator=(const WaitOnPeer&) = delete;

 private:
  PeerCounts* const peers_;
  const uint64_t id_;
};

// A served connection: waits for a message as long as it takes, then gives
// the rest of it kPartialMessageTimeoutMs per read; a reply starts the wait
// for the next message. Gives its peer's count back when closed. `Base` is
// TSocket or, over SSL, GuardedSslSocket.
template <class Base>
class ServedSocket : public Base {
 public:
  template <class... Args>
  ServedSocket(std::shared_ptr<PeerCounts> peers, std::string peer, uint64_t id, Args&&... args)
      : Base(std::forward<Args>(args)...),
        peers_(std::move(peers)),
        peer_(std::move(peer)),
        id_(id) {}
  ~ServedSocket() override {
    peers_->forget_silent(id_);
    GiveBack();
  }

  uint32_t read(uint8_t* buf, uint32_t len) override {
    this->setRecvTimeout(!spoke_             ? kFirstMessageTimeoutMs
                         : between_messages_ ? 0
                                             : kPartialMessageTimeoutMs);
    if (!spoke_) AwaitFirstBytes();
    // Once it spoke, a connection waiting here may be given up for room.
    WaitOnPeer waiting(spoke_ ? peers_.get() : nullptr, id_, this->getSocketFD(), peer_);
    const uint32_t got = Base::read(buf, len);
    if (!spoke_ && got > 0) spoke_ = true;
    between_messages_ = false;
    return got;
  }
  void write(const uint8_t* buf, uint32_t len) override {
    between_messages_ = true;
    Base::write(buf, len);
  }
  void close() override {
    peers_->forget_silent(id_);
    Base::close();
    GiveBack();
  }

 private:
  // Waits up to kFirstMessageTimeoutMs for the peer's first bytes and leaves
  // the silent list while they are still queued: the accept thread spares a
  // connection with input waiting, so one whose bytes this thread has just
  // taken off the socket is never shut down for silence.
  void AwaitFirstBytes() {
    const int fd = this->getSocketFD();
    const int interrupt = this->interruptListener_ ? *this->interruptListener_ : -1;
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt, POLLIN, 0}};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kFirstMessageTimeoutMs);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = poll(fds, interrupt >= 0 ? 2 : 1, std::max<int>(0, left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready > 0 && fds[0].revents != 0) peers_->forget_silent(id_);
      if (ready != 0) return;  // input, hang-up, interruption or error: the read tells
      throw TTransportException(TTransportException::TIMED_OUT, "no first message");
    }
  }

  void GiveBack() {
    if (!given_back_.exchange(true)) peers_->give_back(peer_);
  }

  bool between_messages_ = true;
  bool spoke_ = false;
  std::shared_ptr<PeerCounts> peers_;
  const std::string peer_;
  const uint64_t id_;
  std::atomic<bool> given_back_{false};
};

// Connects to the endpoint: a descriptor, close-on-exec; throws NOT_OPEN.
int ConnectEndpoint(const Endpoint& endpoint, int connect_timeout_ms) {
  if (!endpoint.unix_domain) {
    std::string error;
    const int fd = OpenLoopbackSocket(endpoint, false, connect_timeout_ms, error);
    if (fd < 0) ThrowNotOpen(error);
    return fd;
  }
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowNotOpen("cannot create unix socket");
  sockaddr_un address;
  const socklen_t length = UnixAddress(endpoint, address);
  if (!ConnectWithin(fd, reinterpret_cast<sockaddr*>(&address), length, connect_timeout_ms)) {
    ::close(fd);
    ThrowNotOpen("cannot connect unix socket");
  }
  // A squatter on the socket name must not pose as the service.
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    ThrowNotOpen("unix socket peer is another user");
  }
  return fd;
}

// True when the peer of the connected socket `fd` has closed its end.
bool PeerHungUp(int fd) {
  pollfd pfd{fd, POLLRDHUP, 0};
  return fd >= 0 && poll(&pfd, 1, 0) == 1 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// True when bytes (or the peer's end) wait to be read on `fd`.
bool HasInput(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  return poll(&pfd, 1, 0) == 1;
}

// True when a server accepts connections on the Unix endpoint.
bool SocketAnswers(const Endpoint& endpoint) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  sockaddr_un address;
  const socklen_t length = UnixAddress(endpoint, address);
  // A full backlog (EAGAIN) is a server too; a stale socket refuses.
  const bool answers =
      connect(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 || errno == EAGAIN;
  ::close(fd);
  return answers;
}

}  // namespace

bool PeerCounts::take(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  int& held = held_[peer];
  if (held >= cap_) {
    if (held == 0) held_.erase(peer);
    return false;
  }
  ++held;
  ++total_;
  return true;
}

void PeerCounts::give_back(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = held_.find(peer);
  if (found == held_.end()) return;
  --total_;
  if (--found->second <= 0) held_.erase(found);
}

int PeerCounts::total() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

void PeerCounts::add_silent(uint64_t id, int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_[id] = {fd, std::chrono::steady_clock::now()};
}

void PeerCounts::forget_silent(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  silent_.erase(id);
}

bool PeerCounts::shut_oldest_silent(bool at_once, uint64_t spared) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  for (auto it = silent_.begin(); it != silent_.end();) {
    if (it->first == spared) {
      ++it;
      continue;
    }
    // The list is in accept order: the rest have been silent for less.
    if (!at_once && now - it->second.accepted < std::chrono::milliseconds(kSilentBeforeRoomMs))
      return false;
    // Still open: a connection leaves the list before its descriptor closes.
    if (HasInput(it->second.fd)) {
      it = silent_.erase(it);  // it spoke; its serving thread reads it next
      continue;
    }
    ::shutdown(it->second.fd, SHUT_RDWR);
    silent_.erase(it);
    return true;
  }
  return false;
}

void PeerCounts::add_waiting(uint64_t id, int fd, const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_[id] = {fd, peer, std::chrono::steady_clock::now()};
}

void PeerCounts::forget_waiting(uint64_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  waiting_.erase(id);
}

bool PeerCounts::shut_longest_waiting_of_biggest_peer(uint64_t spared) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The longest waiting connection of each peer.
  std::map<std::string, std::map<uint64_t, Waiting>::iterator> longest;
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->first == spared || HasInput(it->second.fd)) continue;
    auto [found, added] = longest.emplace(it->second.peer, it);
    if (!added && it->second.since < found->second->second.since) found->second = it;
  }
  auto chosen = waiting_.end();
  int most = 0;
  for (const auto& [peer, it] : longest) {
    const auto held = held_.find(peer);
    const int count = held != held_.end() ? held->second : 0;
    if (chosen == waiting_.end() || count > most) chosen = it, most = count;
  }
  if (chosen == waiting_.end()) return false;
  // Still open: a connection leaves the list before its descriptor closes.
  ::shutdown(chosen->second.fd, SHUT_RDWR);
  waiting_.erase(chosen);
  return true;
}

LocalSocket::LocalSocket(const Endpoint& endpoint, int connect_timeout_ms,
                         std::shared_ptr<apache::thrift::TConfiguration> config)
    : TSocket(std::move(config)), endpoint_(endpoint), connect_timeout_ms_(connect_timeout_ms) {}

void LocalSocket::open() {
  if (isOpen()) return;
  socket_ = ConnectEndpoint(endpoint_, connect_timeout_ms_);
  setRecvTimeout(recvTimeout_);
  setSendTimeout(sendTimeout_);
  fresh_ = true;
}

void LocalSocket::write(const uint8_t* buf, uint32_t len) {
  if (fresh_) {
    fresh_ = false;
    if (PeerHungUp(socket_)) {
      close();
      open();
      fresh_ = false;
    }
  }
  TSocket::write(buf, len);
}

LocalSslSocket::LocalSslSocket(const Endpoint& endpoint, int connect_timeout_ms,
                               std::shared_ptr<SslFactory> factory,
                               std::shared_ptr<apache::thrift::TConfiguration> config)
    : GuardedSslSocket(std::move(factory), std::move(config)),
      endpoint_(endpoint),
      connect_timeout_ms_(connect_timeout_ms) {}

void LocalSslSocket::open() {
  if (isOpen()) return;
  close();  // a socket left by a failed handshake
  socket_ = ConnectEndpoint(endpoint_, connect_timeout_ms_);
  setRecvTimeout(recvTimeout_);
  setSendTimeout(sendTimeout_);
  try {
    Handshake();
  } catch (const std::exception& e) {
    const std::string why = e.what();
    apache::thrift::GlobalOutput.printf("thrift ssl handshake failed: %s", why.c_str());
    close();
    ThrowNotOpen("ssl handshake failed: " + why);
  }
}

LocalServerSocket::LocalServerSocket(const Endpoint& endpoint, int send_timeout_ms,
                                     int per_peer_cap, int total_cap,
                                     std::shared_ptr<apache::thrift::TConfiguration> config,
                                     std::shared_ptr<SslFactory> ssl)
    : endpoint_(endpoint),
      send_timeout_ms_(send_timeout_ms),
      config_(std::move(config)),
      total_cap_(total_cap),
      peers_(std::make_shared<PeerCounts>(per_peer_cap > 0 ? per_peer_cap : 1)),
      ssl_(std::move(ssl)) {}

LocalServerSocket::~LocalServerSocket() {
  close();
  CloseFd(child_write_);
}

bool LocalServerSocket::isOpen() const { return listen_fd_.load() >= 0; }

THRIFT_SOCKET LocalServerSocket::getSocketFD() { return listen_fd_.load(); }

bool LocalServerSocket::PrepareFolder(std::string& error) {
  const size_t slash = endpoint_.path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    const std::string folder = endpoint_.path.substr(0, slash);
    if (make_directory_recursive(folder, 0700) != 0) {
      error = "cannot create the socket folder";
      return false;
    }
    struct stat st;
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
        (st.st_mode & 0022) != 0) {
      error = "socket folder is not a private folder of this user";
      return false;
    }
  }
  struct stat st;
  if (lstat(endpoint_.path.c_str(), &st) == 0) {
    // Left behind by a killed server; anything but a socket stays untouched,
    // and so does the socket of a server that still answers.
    if (!S_ISSOCK(st.st_mode)) {
      error = "socket path is taken: " + endpoint_.path;
      return false;
    }
    if (SocketAnswers(endpoint_)) {
      error = "socket path is served by another instance: " + endpoint_.path;
      return false;
    }
    if (unlink(endpoint_.path.c_str()) != 0) {
      error = "socket path is taken: " + endpoint_.path;
      return false;
    }
  }
  return true;
}

int LocalServerSocket::OpenUnix() {
  std::string error;
  if (!endpoint_.abstract && !PrepareFolder(error)) ThrowNotOpen(error);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) ThrowNotOpen("cannot create unix socket");
  sockaddr_un address;
  const socklen_t length = UnixAddress(endpoint_, address);
  const mode_t old_mask = umask(0077);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0;
  const bool taken = !bound && errno == EADDRINUSE;
  umask(old_mask);
  if (!bound || ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    ThrowNotOpen(taken ? "unix socket name is taken by another process: " + endpoint_.path
                       : std::string("cannot listen on unix socket"));
  }
  unlink_on_close_ = !endpoint_.abstract;
  return fd;
}

void LocalServerSocket::listen() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (listen_fd_.load() >= 0) return;
  if (interrupt_read_ < 0 && !MakePipe(interrupt_read_, interrupt_write_))
    ThrowNotOpen("cannot create interrupt pipe");
  if (!child_read_) {
    int read_end = -1;
    if (!MakePipe(read_end, child_write_)) ThrowNotOpen("cannot create interrupt pipe");
    child_read_ = std::shared_ptr<int>(new int(read_end), [](int* fd) {
      ::close(*fd);
      delete fd;
    });
  }
  int fd = -1;
  if (endpoint_.unix_domain) {
    fd = OpenUnix();
  } else {
    std::string error;
    fd = OpenLoopbackSocket(endpoint_, true, 0, error);
    if (fd < 0) ThrowNotOpen(error);
  }
  listen_fd_.store(fd);
}

std::shared_ptr<apache::thrift::transport::TTransport> LocalServerSocket::acceptImpl() {
  const int fd = listen_fd_.load();
  if (fd < 0) throw TTransportException(TTransportException::NOT_OPEN, "not listening");
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_read_, POLLIN, 0}};
    const int rc = poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) throw TTransportException(TTransportException::UNKNOWN, "poll failed", errno);
    if (fds[1].revents != 0)
      throw TTransportException(TTransportException::INTERRUPTED, "interrupted");
    const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (AcceptMayRetry(errno)) continue;
      // Out of descriptors and the like: let the server try again later.
      throw TTransportException(TTransportException::TIMED_OUT, "accept failed", errno);
    }
    // Another user, or a peer at its cap: closed before a byte is read.
    std::string peer = PeerKey(client, endpoint_.unix_domain);
    if (peer.empty() || !peers_->take(peer)) {
      ::close(client);
      continue;
    }
    const uint64_t id = ++accepted_;
    std::shared_ptr<apache::thrift::transport::TSocket> socket;
    if (ssl_)
      socket = std::make_shared<ServedSocket<GuardedSslSocket>>(peers_, peer, id, ssl_, client,
                                                                child_read_, config_);
    else
      socket = std::make_shared<ServedSocket<apache::thrift::transport::TSocket>>(
          peers_, peer, id, client, child_read_, config_);
    if (send_timeout_ms_ > 0) socket->setSendTimeout(send_timeout_ms_);
    peers_->add_silent(id, client);
    // Keep a slot free for the next peer that speaks: the server accepts no
    // connection while every slot is taken.
    const int taken = peers_->total();
    if (taken >= total_cap_ - 1 &&
        !peers_->shut_oldest_silent(/*at_once=*/taken >= total_cap_, /*spared=*/id) &&
        taken >= total_cap_)
      (void)peers_->shut_longest_waiting_of_biggest_peer(/*spared=*/id);
    return socket;
  }
}

void LocalServerSocket::interrupt() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (interrupt_write_ >= 0) (void)!write(interrupt_write_, "x", 1);
}

void LocalServerSocket::interruptChildren() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Never read: the pipe stays readable, so every child sees it.
  if (child_write_ >= 0) (void)!write(child_write_, "x", 1);
}

void LocalServerSocket::close() {
  std::lock_guard<std::mutex> lock(mutex_);
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) {
    ::close(fd);
    if (unlink_on_close_) unlink(endpoint_.path.c_str());
    unlink_on_close_ = false;
  }
  CloseFd(interrupt_read_);
  CloseFd(interrupt_write_);
}

}  // namespace vexa::helper::internal
