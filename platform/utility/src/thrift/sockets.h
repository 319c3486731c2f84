// Private: the Thrift socket transports of our endpoints. Both make every
// socket close-on-exec at creation and check the peer of a Unix socket.
//
// Thread safety: a LocalSocket is used by one thread at a time, as any Thrift
// transport; its descriptor may be shut down from another thread. On a
// LocalServerSocket, interrupt(), interruptChildren() and close() may be called
// from any thread while the server's thread accepts.
#pragma once

#include <thrift/transport/TServerTransport.h>
#include <thrift/transport/TSocket.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "thrift/endpoint.h"
#include "thrift/ssl.h"

namespace vexa::helper::internal {

// Connecting side. open() (also after close()) connects anew.
class LocalSocket : public apache::thrift::transport::TSocket {
 public:
  LocalSocket(const Endpoint& endpoint, int connect_timeout_ms,
              std::shared_ptr<apache::thrift::TConfiguration> config);
  // Throws TTransportException NOT_OPEN when the endpoint cannot be reached
  // or a Unix peer runs as another user.
  void open() override;
  // The first write after open() connects anew when the server has already
  // closed the connection (it drops connections that stay silent), so the
  // first call of a client that connected early is not lost.
  void write(const uint8_t* buf, uint32_t len) override;

 private:
  Endpoint endpoint_;
  int connect_timeout_ms_;
  bool fresh_ = false;  // opened, nothing written yet
};

// The same over SSL: open() connects and completes the handshake, so that a
// server the CA did not sign (or one without SSL) fails the open.
class LocalSslSocket : public GuardedSslSocket {
 public:
  LocalSslSocket(const Endpoint& endpoint, int connect_timeout_ms,
                 std::shared_ptr<SslFactory> factory,
                 std::shared_ptr<apache::thrift::TConfiguration> config);
  // Throws TTransportException NOT_OPEN as LocalSocket does, and when the
  // handshake fails.
  void open() override;

 private:
  Endpoint endpoint_;
  int connect_timeout_ms_;
};

// How long the rest of a message may take once its first bytes came; a
// connection that stalls longer is dropped. Between messages a connection
// may idle as long as it likes.
constexpr int kPartialMessageTimeoutMs = 5000;

// How long a new connection may wait before its first message starts; one
// that sends nothing is dropped, so that silent connections cannot hold the
// slots for good.
constexpr int kFirstMessageTimeoutMs = 3000;
// A connection silent for this long may be closed to make room; a client
// that connects writes its first call at once.
constexpr int kSilentBeforeRoomMs = 1000;

// Connections held per peer (a process on a Unix socket, a user on TCP), in
// all, and those that have not sent a byte yet ("silent"), oldest first.
class PeerCounts {
 public:
  explicit PeerCounts(int cap) : cap_(cap) {}
  // Counts a connection of `peer`; false (nothing counted) at the cap.
  bool take(const std::string& peer);
  void give_back(const std::string& peer);
  int total();

  // The silent connection `id` on descriptor `fd`; forgotten once it spoke
  // or closes (before its descriptor is closed).
  void add_silent(uint64_t id, int fd);
  void forget_silent(uint64_t id);
  // Shuts the oldest silent connection other than `spared` down (its serving
  // thread then ends it): at once when `at_once`, else only one that has been
  // silent for kSilentBeforeRoomMs. A connection whose first bytes are
  // waiting has spoken and is left alone. False when there is none.
  bool shut_oldest_silent(bool at_once, uint64_t spared);

  // The connection `id` of `peer` on descriptor `fd` has spoken and its
  // serving thread waits on it (between messages, or for the rest of a
  // message); forgotten once the wait ends or the connection closes.
  void add_waiting(uint64_t id, int fd, const std::string& peer);
  void forget_waiting(uint64_t id);
  // Shuts down the connection that has waited longest among the waiting
  // ones of the peer holding the most connections (the next one down when
  // none of that peer's waits), other than `spared`: so that peers that
  // spoke and then idle, or trickle a message, cannot hold every slot while
  // a peer with fewer connections (the owner's front-end) waits. A
  // connection whose bytes are waiting is left alone. False when there is
  // none.
  bool shut_longest_waiting_of_biggest_peer(uint64_t spared);

 private:
  const int cap_;
  std::mutex mutex_;
  std::map<std::string, int> held_;  // guarded by mutex_
  int total_ = 0;                    // guarded by mutex_
  struct Silent {
    int fd;
    std::chrono::steady_clock::time_point accepted;
  };
  std::map<uint64_t, Silent> silent_;  // by id (in accept order); guarded by mutex_
  struct Waiting {
    int fd;
    std::string peer;
    std::chrono::steady_clock::time_point since;
  };
  std::map<uint64_t, Waiting> waiting_;  // by id; guarded by mutex_
};

// Serving side. listen() is idempotent; accept() hands out only peers of our
// own uid (others are closed without a byte; on TCP the owner of the peer's
// socket is looked up in the kernel's tables) and at most `per_peer_cap`
// connections of one peer, each wrapped in a TSocket that interruptChildren()
// wakes and that drops a message stalled half-way (kPartialMessageTimeoutMs).
// With an SSL factory every accepted connection speaks SSL (the handshake
// runs on the serving thread's first read); a peer that does not is dropped
// there.
class LocalServerSocket : public apache::thrift::transport::TServerTransport {
 public:
  // `total_cap`: the server's own limit on connections. When an accepted
  // connection leaves one slot free, the oldest connection that has been
  // silent for a second is shut down; when it takes the last slot, the
  // oldest silent one before it is shut down at once, or when there is none,
  // the longest waiting one of the peer that holds the most. So the server
  // never stays full of connections that send nothing (more), and a peer
  // that connects (the owner's front-end) is accepted and answered without
  // waiting for a time-out.
  LocalServerSocket(const Endpoint& endpoint, int send_timeout_ms, int per_peer_cap, int total_cap,
                    std::shared_ptr<apache::thrift::TConfiguration> config,
                    std::shared_ptr<SslFactory> ssl = nullptr);
  ~LocalServerSocket() override;

  bool isOpen() const override;
  void listen() override;
  void interrupt() override;
  void interruptChildren() override;
  THRIFT_SOCKET getSocketFD() override;
  void close() override;

 protected:
  std::shared_ptr<apache::thrift::transport::TTransport> acceptImpl() override;

 private:
  int OpenUnix();
  bool PrepareFolder(std::string& error);

  const Endpoint endpoint_;
  const int send_timeout_ms_;
  std::shared_ptr<apache::thrift::TConfiguration> config_;
  std::mutex mutex_;
  std::atomic<int> listen_fd_{-1};
  int interrupt_read_ = -1, interrupt_write_ = -1;  // wakes accept
  std::shared_ptr<int> child_read_;                 // shared with every accepted TSocket
  int child_write_ = -1;
  bool unlink_on_close_ = false;  // guarded by mutex_
  const int total_cap_;
  std::shared_ptr<PeerCounts> peers_;
  uint64_t accepted_ = 0;            // accept's thread only
  std::shared_ptr<SslFactory> ssl_;  // null: plain
};

}  // namespace vexa::helper::internal
