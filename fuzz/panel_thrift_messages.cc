// Bytes a client sends to the panel Thrift service: the processor reads
// messages from them until they run out or a message ends the connection,
// with the service's protocol limits. A handler that answers defaults stands
// in for the panels.
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "InputServicePanel.h"
#include "vexa/utility/thrift_setup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using apache::thrift::protocol::TBinaryProtocol;
  using apache::thrift::transport::TMemoryBuffer;
  auto in = std::make_shared<TMemoryBuffer>(const_cast<uint8_t*>(data), static_cast<uint32_t>(size),
                                            TMemoryBuffer::OBSERVE);
  auto out = std::make_shared<TMemoryBuffer>();
  auto in_protocol = std::make_shared<TBinaryProtocol>(
      in, vexa::helper::kDefaultStringLimit, vexa::helper::kDefaultContainerLimit, false, true);
  auto out_protocol = std::make_shared<TBinaryProtocol>(out);
  vexa::panel::thrift::InputServicePanelProcessor processor(
      std::make_shared<vexa::panel::thrift::InputServicePanelNull>());
  try {
    for (int i = 0; i < 64 && in->available_read() > 0; ++i) {
      if (!processor.process(in_protocol, out_protocol, nullptr)) break;
      out->resetBuffer();
    }
  } catch (const apache::thrift::TException&) {
    // Malformed input ends the connection; that is all it may do.
  }
  return 0;
}
