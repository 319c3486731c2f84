// Reaching the socket under a client transport, for time-outs and for
// shutting a blocked call down from another thread.
#include <sys/socket.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>
#include <thrift/transport/TZlibTransport.h>

#include "vexa/utility/thrift_setup.h"

namespace vexa::helper {

using namespace apache::thrift::transport;

// Peels off one wrapper a round until a TSocket shows up; an SSL socket matches too, since
// TSSLSocket derives from it. Buffered over zlib over a socket is found in the third round. Four
// rounds allow three wrappers at the most, and a null or unfamiliar layer gives null.
std::shared_ptr<TSocket> ThriftSocketOf(const ThriftTransport& transport) {
  std::shared_ptr<TTransport> t = transport;
  for (int depth = 0; t && depth < 4; ++depth) {
    if (auto s = std::dynamic_pointer_cast<TSocket>(t)) return s;
    if (auto b = std::dynamic_pointer_cast<TBufferedTransport>(t))
      t = b->getUnderlyingTransport();
    else if (auto f = std::dynamic_pointer_cast<TFramedTransport>(t))
      t = f->getUnderlyingTransport();
    else if (auto z = std::dynamic_pointer_cast<TZlibTransport>(t))
      t = z->getUnderlyingTransport();
    else
      break;
  }
  return nullptr;
}

int ThriftSocketFd(const ThriftTransport& transport) {
  auto socket = ThriftSocketOf(transport);
  return socket ? static_cast<int>(socket->getSocketFD()) : -1;
}

void ThriftShutdownTransport(const ThriftTransport& transport) {
  const int fd = ThriftSocketFd(transport);
  // Shutting down wakes a thread blocked on the socket but leaves the descriptor open, so its
  // number cannot be reused while that thread still holds it.
  if (fd >= 0) (void)::shutdown(fd, SHUT_RDWR);
}

// A null transport counts as closed. `error` is written only on failure.
bool ThriftCloseTransport(const ThriftTransport& transport, std::string* error) {
  try {
    if (transport) transport->close();
    return true;
  } catch (const std::exception& e) {
    if (error != nullptr) *error = e.what();
  } catch (...) {
    if (error != nullptr) *error = "unknown exception";
  }
  return false;
}

}  // namespace vexa::helper
