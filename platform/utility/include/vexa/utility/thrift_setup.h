// Thrift endpoint set-up shared by every Thrift service and client, and the
// stop signal of the Thrift services.
//
// Endpoints (see docs/thrift-endpoints.md):
// - a Unix-domain socket when socket_u_domain_cc is set: in Linux's abstract
//   namespace when abstract_namespace is on, else a path socket; a leading
//   "$XDG_RUNTIME_DIR" in the name is replaced by that folder. A serving side
//   makes the socket's folder (0700) and removes a stale socket before
//   binding; both sides check the peer's uid (SO_PEERCRED) and drop a peer of
//   another user at once;
// - otherwise TCP on socket_tcp_host_cc:socket_tcp_port_cc, loopback only:
//   a host that resolves to anything but a loopback address is refused.
// Every socket is close-on-exec from its creation. limit_string_size and
// limit_container_size of 0 mean the safe defaults below, not "unlimited";
// a message beyond them ends that one connection.
//
// Server kinds "simple", "threaded" and "threadpool" all build a threaded
// server, so that one client may hold a call and a long poll at once; the
// number of connections served at once is `workers` when above 1, else
// kDefaultConnectionCap, and one peer (a process on a Unix socket, a user on
// TCP) holds half of them at most. A TCP peer must run as our user (the owner
// of its socket in the kernel's tables). A connection that stalls half-way
// through a message is dropped after a few seconds; a declared string grows
// with the bytes that arrive, not before.
//
// Thread safety: the set-up functions are reentrant; a transport or server
// they return is used as Thrift allows (one call at a time per transport).
#pragma once

#include <thrift/TProcessor.h>
#include <thrift/concurrency/Monitor.h>
#include <thrift/concurrency/Thread.h>
#include <thrift/protocol/TProtocol.h>
#include <thrift/server/TServer.h>
#include <thrift/transport/TTransport.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "vexa/utility/thrift_export.h"

namespace apache::thrift::transport {
class TSocket;
}  // namespace apache::thrift::transport

namespace vexa::helper {

constexpr int32_t kDefaultStringLimit = 16 * 1024 * 1024;
constexpr int32_t kDefaultContainerLimit = 4096;
constexpr int32_t kDefaultConnectionCap = 64;

// One Thrift endpoint. The first 21 fields and their defaults are shared by
// every Thrift deliverable; the three time-outs after them are set by the
// caller, never read from [thrift] by the set-up itself.
struct VEXA_UTILITY_THRIFT_EXPORT tagThriftConfigure {
  tagThriftConfigure();

  std::string ini_filename;
  std::string ca_crt_filename;
  std::string client_crt_filename;
  std::string client_key_filename;
  std::string server_crt_filename;
  std::string server_key_filename;
  std::string key_ciphers;
  std::string pipe_prefix;
  std::string socket_tcp_host_cc;
  int32_t socket_tcp_port_cc;
  std::string socket_u_domain_cc;
  bool abstract_namespace;
  bool use_ssl;
  bool use_zlib;
  std::string type_transport;
  std::string type_protocol;
  std::string type_server;
  std::string path_transport;
  int32_t workers;
  int32_t limit_string_size;
  int32_t limit_container_size;

  // Connecting side, in milliseconds; 0 waits without bound.
  int32_t connect_timeout_ms;
  int32_t recv_timeout_ms;
  int32_t send_timeout_ms;
};

using ThriftServer = std::shared_ptr<apache::thrift::server::TServer>;
using ThriftServerThread = std::shared_ptr<apache::thrift::concurrency::Thread>;
using ThriftProcessorFactory = std::shared_ptr<apache::thrift::TProcessorFactory>;
using ThriftTransport = std::shared_ptr<apache::thrift::transport::TTransport>;
using ThriftProtocol = std::shared_ptr<apache::thrift::protocol::TProtocol>;

// On: what Thrift itself writes (a connection that sent no Thrift, a peer
// that reset its end: lines peers cause) goes into the log, escaped and
// limited like the other lines peers can repeat. Off: to standard error with
// a time, as Thrift writes by default. A service turns it on while it serves
// and off before its library may go.
VEXA_UTILITY_THRIFT_EXPORT void ThriftOutputToLog(bool on);

// Builds the server around `factory` and a thread that will run it, not yet
// started (start() it, then stop() the server and join() the thread). The
// socket already listens when this returns, so the server's transport
// answers its descriptor at once. On failure (an error line on Thrift's
// global output says why) both `server` and `thread` are left empty.
VEXA_UTILITY_THRIFT_EXPORT void ThriftServerInitialization(tagThriftConfigure& config,
                                                           ThriftServer& server,
                                                           ThriftServerThread& thread,
                                                           ThriftProcessorFactory& factory);

// Builds a transport and protocol to the endpoint and opens the transport.
// Returns 0 when open; -1 for a record that cannot be served (transport and
// protocol left empty); -2 when the endpoint is built but could not be
// opened (transport and protocol are set, so ThriftOpenTransport can retry).
VEXA_UTILITY_THRIFT_EXPORT int ThriftClientInitialization(tagThriftConfigure& config,
                                                          ThriftTransport& transport,
                                                          ThriftProtocol& protocol);

// Closes the transport when open and opens it again; buffered data of the old
// connection is dropped. Returns 0 when open, -1 when it could not be opened
// (or the transport is empty). Never throws.
VEXA_UTILITY_THRIFT_EXPORT int ThriftOpenTransport(ThriftTransport& transport);

// The socket under a transport made by ThriftClientInitialization (through
// its buffered, framed or zlib layer), or null.
VEXA_UTILITY_THRIFT_EXPORT std::shared_ptr<apache::thrift::transport::TSocket> ThriftSocketOf(
    const ThriftTransport& transport);
// Its descriptor, or -1 (no socket, or not open).
VEXA_UTILITY_THRIFT_EXPORT int ThriftSocketFd(const ThriftTransport& transport);
// Shuts the socket down for both directions: a call blocked on it in another
// thread returns at once with a transport failure. The descriptor stays
// open until the transport is closed, so the caller must keep the transport
// from being closed or reopened meanwhile. Nothing for an empty transport.
VEXA_UTILITY_THRIFT_EXPORT void ThriftShutdownTransport(const ThriftTransport& transport);
// Closes the transport (nothing when empty). Never throws: false, with the
// exception's text in `error` when given, when closing threw.
VEXA_UTILITY_THRIFT_EXPORT bool ThriftCloseTransport(const ThriftTransport& transport,
                                                     std::string* error = nullptr);

// out = prefix followed by sid.
VEXA_UTILITY_THRIFT_EXPORT void GenerateDomainSocketAddress(const std::string& prefix,
                                                            const std::string& sid,
                                                            std::string& out);

// Stop signal of the Thrift services. After InstallSafeSIGINTHandler, SIGINT
// and SIGTERM set g_b_stop and wake every thread waiting on g_monitor: the
// signal handler only sets the flag and writes to a pipe; a helper thread
// takes the monitor and notifies. Waiters test g_b_stop under the monitor
// before each wait, so no wake-up is lost.
VEXA_UTILITY_THRIFT_EXPORT extern std::atomic<bool> g_b_stop;
VEXA_UTILITY_THRIFT_EXPORT extern apache::thrift::concurrency::Monitor g_monitor;

// Idempotent. Returns 0, -1 when the pipe or the helper thread could not be
// made (the dispositions are then left alone).
VEXA_UTILITY_THRIFT_EXPORT int InstallSafeSIGINTHandler();
// Restores the default dispositions of SIGINT, SIGTERM and SIGCHLD and joins
// the helper thread. g_b_stop keeps its value.
VEXA_UTILITY_THRIFT_EXPORT void ResetSafeSIGINTHandler();
// Waits on g_monitor until g_b_stop is set.
VEXA_UTILITY_THRIFT_EXPORT void WaitForStopSignal();
// Sets g_b_stop and wakes g_monitor, as the signals do (for tests and for an
// orderly stop requested from inside the process).
VEXA_UTILITY_THRIFT_EXPORT void RaiseStopSignal();

}  // namespace vexa::helper
