// Endpoint set-up: the record's defaults, the server and the client.
#include <thrift/Thrift.h>
#include <thrift/concurrency/ThreadFactory.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/server/TThreadedServer.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TZlibTransport.h>

#include <algorithm>
#include <string>

#include "thrift/sockets.h"
#include "thrift/ssl.h"
#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/thrift_setup.h"

namespace vexa::helper {

using apache::thrift::GlobalOutput;
using apache::thrift::TConfiguration;
using apache::thrift::protocol::TProtocolFactory;
using apache::thrift::transport::TTransport;
using apache::thrift::transport::TTransportFactory;

// Describes a plain server or client on localhost:9090 with binary messages over a buffered
// transport. The zero size limits and the single worker are not taken literally: the set-up code
// below replaces them with its default constants.
tagThriftConfigure::tagThriftConfigure()
    : ini_filename("./ini/ise.ini"),
      ca_crt_filename("./keys/CA.pem"),
      client_crt_filename("./keys/client.crt"),
      client_key_filename("./keys/client.key"),
      server_crt_filename("./keys/client.crt"),
      server_key_filename("./keys/client.key"),
      key_ciphers("ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH"),
      socket_tcp_host_cc("localhost"),
      socket_tcp_port_cc(9090),
      abstract_namespace(false),
      use_ssl(false),
      use_zlib(false),
      type_transport("buffered"),
      type_protocol("binary"),
      type_server("simple"),
      path_transport("/service"),
      workers(1),
      limit_string_size(0),
      limit_container_size(0),
      connect_timeout_ms(0),
      recv_timeout_ms(0),
      send_timeout_ms(0) {}

namespace {

// How long a serving thread may block writing a reply to a client that does
// not read, before it gives the connection up.
constexpr int kServerSendTimeoutMs = 10000;

// Buffered and framed transports that forget the old connection's bytes on
// close, so that a reopened transport never replays half a reply, and that
// close without flushing (the peer may be gone).
class ResettingBuffered : public apache::thrift::transport::TBufferedTransport {
 public:
  using TBufferedTransport::TBufferedTransport;
  // initPointers marks both the read and the write buffer as empty. ThriftOpenTransport depends on
  // this, since it closes and reopens the same object.
  void close() override {
    initPointers();
    transport_->close();
  }
};

class ResettingFramed : public apache::thrift::transport::TFramedTransport {
 public:
  using TFramedTransport::TFramedTransport;
  // For a framed transport, initPointers also sets aside the four bytes where the next frame's
  // length goes, so the first frame after a reopen is well formed.
  void close() override {
    initPointers();
    transport_->close();
  }
};

// Wraps each connection in a Transport of its own, so no two connections share a buffer.
template <class Transport>
class ResettingFactory : public TTransportFactory {
 public:
  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> trans) override {
    return std::make_shared<Transport>(trans);
  }
};

// Puts zlib on the outside: what the protocol writes is compressed first, then buffered or framed
// by the transport that inner_ makes.
class ZlibFactory : public TTransportFactory {
 public:
  explicit ZlibFactory(std::shared_ptr<TTransportFactory> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<TTransport> getTransport(std::shared_ptr<TTransport> trans) override {
    return std::make_shared<apache::thrift::transport::TZlibTransport>(
        inner_->getTransport(std::move(trans)));
  }

 private:
  std::shared_ptr<TTransportFactory> inner_;
};

// Null means an unknown kind. Unsupported turns that into a refusal, so the set-up functions can
// use the result of a later call without testing it.
std::shared_ptr<TTransportFactory> MakeTransportFactory(const tagThriftConfigure& config) {
  std::shared_ptr<TTransportFactory> factory;
  if (config.type_transport == "buffered")
    factory = std::make_shared<ResettingFactory<ResettingBuffered>>();
  else if (config.type_transport == "framed")
    factory = std::make_shared<ResettingFactory<ResettingFramed>>();
  else
    return nullptr;
  if (config.use_zlib) factory = std::make_shared<ZlibFactory>(factory);
  return factory;
}

// The binary protocol, except that a string or binary value (and a message
// name) grows with the bytes that arrive instead of being allocated at its
// declared size first: a peer that declares large values and sends nothing
// costs no memory.
class ChunkedBinaryProtocol
    : public apache::thrift::protocol::TVirtualProtocol<ChunkedBinaryProtocol,
                                                        apache::thrift::protocol::TBinaryProtocol> {
 public:
  // Both limits are handed to the base class, which checks containers itself; ReadBody below
  // applies the string limit.
  ChunkedBinaryProtocol(std::shared_ptr<TTransport> transport, int32_t strings, int32_t containers)
      : TVirtualProtocol(std::move(transport)) {
    setStringSizeLimit(strings);
    setContainerSizeLimit(containers);
    // Writes carry the version header. Reads need not: readMessageBegin takes both forms.
    setStrict(false, true);
  }

  // The first four bytes tell the two header forms apart. A versioned header has its top bit set
  // and so reads as negative: 0x80010001 is version 1 with message type 1, followed by the name
  // and the sequence number. Otherwise the number is the length of the name: 4 announces a
  // four-byte name, then one byte for the type and the sequence number.
  uint32_t readMessageBegin(std::string& name, apache::thrift::protocol::TMessageType& type,
                            int32_t& seqid) {
    using apache::thrift::protocol::TProtocolException;
    int32_t size = 0;
    uint32_t result = readI32(size);
    if (size < 0) {
      if ((size & static_cast<int32_t>(VERSION_MASK)) != static_cast<int32_t>(VERSION_1))
        throw TProtocolException(TProtocolException::BAD_VERSION, "Bad version identifier");
      type = static_cast<apache::thrift::protocol::TMessageType>(size & 0x000000ff);
      result += readString(name);
    } else {
      result += ReadBody(name, size);
      int8_t byte = 0;
      result += readByte(byte);
      type = static_cast<apache::thrift::protocol::TMessageType>(byte);
    }
    return result + readI32(seqid);
  }
  // Hides the base class's method. TVirtualProtocol routes the virtual calls of TProtocol here, so
  // generated code that holds only a TProtocol pointer gets the chunked reading too.
  uint32_t readString(std::string& value) {
    int32_t size = 0;
    const uint32_t result = readI32(size);
    return result + ReadBody(value, size);
  }
  uint32_t readBinary(std::string& value) { return readString(value); }

 private:
  static constexpr int32_t kChunk = 64 * 1024;

  // Expects the length prefix to be consumed already and returns the body's size without it;
  // readString adds those four bytes. A value of 150000 bytes is read as 65536, 65536 and 18928.
  // readAll throws when the stream ends early, so the string is never more than one chunk longer
  // than what has arrived.
  uint32_t ReadBody(std::string& value, int32_t size) {
    using apache::thrift::protocol::TProtocolException;
    if (size < 0) throw TProtocolException(TProtocolException::NEGATIVE_SIZE);
    // A size equal to the limit still passes, and a limit of 0 or below would switch the check
    // off; MakeProtocolFactory replaces such limits by the defaults.
    if (string_limit_ > 0 && size > string_limit_)
      throw TProtocolException(TProtocolException::SIZE_LIMIT);
    value.clear();
    while (static_cast<int32_t>(value.size()) < size) {
      const size_t done = value.size();
      const size_t part = static_cast<size_t>(std::min(kChunk, size - static_cast<int32_t>(done)));
      value.resize(done + part);
      trans_->readAll(reinterpret_cast<uint8_t*>(&value[done]), static_cast<uint32_t>(part));
    }
    return static_cast<uint32_t>(size);
  }
};

class ChunkedBinaryProtocolFactory : public TProtocolFactory {
 public:
  ChunkedBinaryProtocolFactory(int32_t strings, int32_t containers)
      : strings_(strings), containers_(containers) {}
  std::shared_ptr<apache::thrift::protocol::TProtocol> getProtocol(
      std::shared_ptr<TTransport> transport) override {
    return std::make_shared<ChunkedBinaryProtocol>(std::move(transport), strings_, containers_);
  }

 private:
  int32_t strings_, containers_;
};

// Both protocols get the same limits, but only the binary one reads in chunks. As with the
// transport, null means an unknown kind.
std::shared_ptr<TProtocolFactory> MakeProtocolFactory(const tagThriftConfigure& config) {
  const int32_t strings =
      config.limit_string_size > 0 ? config.limit_string_size : kDefaultStringLimit;
  const int32_t containers =
      config.limit_container_size > 0 ? config.limit_container_size : kDefaultContainerLimit;
  if (config.type_protocol == "binary")
    return std::make_shared<ChunkedBinaryProtocolFactory>(strings, containers);
  if (config.type_protocol == "compact")
    return std::make_shared<apache::thrift::protocol::TCompactProtocolFactory>(strings, containers);
  return nullptr;
}

// The kind is only checked, not acted upon: ThriftServerInitialization builds a TThreadedServer
// for all three names.
bool KnownServerKind(const std::string& kind) {
  return kind == "simple" || kind == "threaded" || kind == "threadpool";
}

// What the set-up cannot serve; null when the record is usable.
const char* Unsupported(const tagThriftConfigure& config) {
  // The factories are built and dropped just to learn whether the names are known, which keeps the
  // list of names in one place.
  if (!MakeTransportFactory(config)) return "unknown transport kind";
  if (!MakeProtocolFactory(config)) return "unknown protocol kind";
  return nullptr;
}

// The thread's body. It shares ownership of the server, so the server outlives a caller that drops
// its own pointer while serve() runs.
class ServeRunnable : public apache::thrift::concurrency::Runnable {
 public:
  explicit ServeRunnable(ThriftServer server) : server_(std::move(server)) {}
  void run() override {
    try {
      server_->serve();
    } catch (const std::exception& e) {
      // Logged here because no caller up the thread's stack could handle it; the thread then ends
      // normally.
      GlobalOutput.printf("thrift server stopped: %s", e.what());
    }
  }

 private:
  ThriftServer server_;
};

void ThriftOutputLine(const char* message) { VEXA_ERROR_LIMITED("thrift: %s ", message); }

}  // namespace

// Failure shows only in the outputs: server and thread stay null when the record is refused or the
// socket cannot listen. On success the thread exists but has not been started, and serving begins
// with its start().
void ThriftServerInitialization(tagThriftConfigure& config, ThriftServer& server,
                                ThriftServerThread& thread, ThriftProcessorFactory& factory) {
  server.reset();
  thread.reset();
  internal::Endpoint endpoint;
  std::string error;
  const char* unsupported = Unsupported(config);
  if (unsupported != nullptr || !KnownServerKind(config.type_server) || !factory) {
    GlobalOutput.printf("thrift server set-up refused: %s",
                        unsupported ? unsupported : "unknown server kind or no processor");
    return;
  }
  std::shared_ptr<internal::SslFactory> ssl;
  // The order matters for the message: error holds the reason of whichever step failed first, and
  // no certificates are loaded for an endpoint that is refused anyway.
  if (!internal::ResolveEndpoint(config, endpoint, error) ||
      (config.use_ssl && !(ssl = internal::SslFactory::Make(config, true, error)))) {
    GlobalOutput.printf("thrift server set-up refused: %s", error.c_str());
    return;
  }
  auto configuration = std::make_shared<TConfiguration>();
  // workers acts as a cap on connections, as the threaded server gives each client its own thread:
  // 8 allows 8 in all and 4 for one peer, while 1 or less means kDefaultConnectionCap.
  const int cap = config.workers > 1 ? config.workers : kDefaultConnectionCap;
  // One peer may hold half of the connections, so that a peer that opens
  // many and idles leaves room for the others (a front-end process holds two
  // per identity it serves: calls and the event long poll).
  auto socket = std::make_shared<internal::LocalServerSocket>(
      endpoint, kServerSendTimeoutMs, std::max(1, cap / 2), cap, configuration, ssl);
  try {
    // Tried here, so that an address that cannot be used fails the set-up instead of showing up
    // later in the server thread.
    socket->listen();
  } catch (const std::exception& e) {
    GlobalOutput.printf("thrift server cannot listen: %s", e.what());
    return;
  }
  auto threaded = std::make_shared<apache::thrift::server::TThreadedServer>(
      factory, socket, MakeTransportFactory(config), MakeProtocolFactory(config));
  threaded->setConcurrentClientLimit(cap);
  // false asks for threads that are not detached, so the holder of thread can join it and wait for
  // serving to end.
  apache::thrift::concurrency::ThreadFactory threads(false);
  thread = threads.newThread(std::make_shared<ServeRunnable>(threaded));
  server = threaded;
}

// Switching off puts back Thrift's own default, which writes lines with the time to stderr. The
// setting is global to the process, for servers and clients alike.
void ThriftOutputToLog(bool on) {
  GlobalOutput.setOutputFunction(on ? &ThriftOutputLine
                                    : &apache::thrift::TOutput::errorTimeWrapper);
}

// Returns 0 when connected, -1 when the record is refused and -2 when only the opening failed.
// After -1 both pointers are null; after -2 they are set, so the caller can try again with
// ThriftOpenTransport on the same transport.
int ThriftClientInitialization(tagThriftConfigure& config, ThriftTransport& transport,
                               ThriftProtocol& protocol) {
  transport.reset();
  protocol.reset();
  internal::Endpoint endpoint;
  std::string error;
  std::shared_ptr<internal::SslFactory> ssl;
  const char* unsupported = Unsupported(config);
  if (unsupported != nullptr || !internal::ResolveEndpoint(config, endpoint, error) ||
      (config.use_ssl && !(ssl = internal::SslFactory::Make(config, false, error)))) {
    GlobalOutput.printf("thrift client set-up refused: %s",
                        unsupported ? unsupported : error.c_str());
    return -1;
  }
  std::shared_ptr<apache::thrift::transport::TSocket> socket;
  if (ssl)
    socket = std::make_shared<internal::LocalSslSocket>(endpoint, config.connect_timeout_ms, ssl,
                                                        std::make_shared<TConfiguration>());
  else
    socket = std::make_shared<internal::LocalSocket>(endpoint, config.connect_timeout_ms,
                                                     std::make_shared<TConfiguration>());
  // Set before the transport is opened, so the timeouts hold from the first read and write.
  socket->setRecvTimeout(config.recv_timeout_ms);
  socket->setSendTimeout(config.send_timeout_ms);
  transport = MakeTransportFactory(config)->getTransport(socket);
  // The protocol keeps a pointer to this transport, so it stays usable when the same transport is
  // reopened.
  protocol = MakeProtocolFactory(config)->getProtocol(transport);
  return ThriftOpenTransport(transport) == 0 ? 0 : -2;
}

// Serves the first connection and any later reconnection alike, because it closes before it opens.
// A null transport, an exception from open() and a transport that is not open afterwards all give
// -1.
int ThriftOpenTransport(ThriftTransport& transport) {
  if (!transport) return -1;
  try {
    transport->close();
  } catch (const std::exception&) {
    // The old connection is gone either way.
  }
  try {
    transport->open();
    return transport->isOpen() ? 0 : -1;
  } catch (const std::exception&) {
    return -1;
  }
}

// Joins the two without a separator: "svc-" and "7" give "svc-7". Any length check is left to
// ResolveEndpoint.
void GenerateDomainSocketAddress(const std::string& prefix, const std::string& sid,
                                 std::string& out) {
  out = prefix + sid;
}

}  // namespace vexa::helper
