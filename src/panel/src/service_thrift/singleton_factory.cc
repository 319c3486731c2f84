/*
 * Gives every connection the same handler, kept alive by the factory's own shared pointer, and
 * traces the peer first when debugging is enabled. A std::exception thrown while tracing is
 * swallowed, so the connection still gets its handler.
 */
#include "singleton_factory.h"

#include <thrift/transport/TSocket.h>

#include "vexa/trace/trace.h"

InputServicePanelIfSingletonFactory::InputServicePanelIfSingletonFactory(
    const std::shared_ptr<vexa::panel::thrift::InputServicePanelIf>& handler)
    : m_handler(handler) {}

InputServicePanelIfSingletonFactory::~InputServicePanelIfSingletonFactory() = default;

vexa::panel::thrift::InputServicePanelIf* InputServicePanelIfSingletonFactory::getHandler(
    const apache::thrift::TConnectionInfo& info) {
  // The peer details serve only the trace, so this return skips looking them up.
  if (!_debugging_enabled()) return m_handler.get();
  auto socket = std::dynamic_pointer_cast<apache::thrift::transport::TSocket>(info.transport);
  try {
    if (socket) {
      VEXA_TRACE(
          "Incoming connection, socket info: [%s], peer host: [%s], peer address: [%s], peer "
          "port: [%d] ",
          socket->getSocketInfo().c_str(), socket->getPeerHost().c_str(),
          socket->getPeerAddress().c_str(), socket->getPeerPort());
    } else if (info.transport) {
      VEXA_TRACE("Incoming connection, transport info: [%s] ", info.transport->getOrigin().c_str());
    }
  } catch (const std::exception&) {
    // A peer that left at once has no address to show; the trace is optional.
  }
  return m_handler.get();
}

// The pointer handed out is borrowed from m_handler; deleting it here would break the other
// connections.
void InputServicePanelIfSingletonFactory::releaseHandler(
    vexa::panel::thrift::InputServicePanelIf*) {}
