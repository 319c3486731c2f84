/*
 * Decides what a failed call returns and how it is logged for the panel's Qt D-Bus transport; the
 * method arrives as a plain int and is cast back to eMethod.
 */
#include "client_qdbus/qdbus_transport.h"

#include "vexa/trace/trace.h"

namespace vexa::panel::client {

// The four acquire operations answer -1 after a failure, the others 0.
int QdbusTransport::failure_result_of(int method, const tagFailure&) {
  switch (static_cast<eMethod>(method)) {
    case eMethod::AcquireEngineStat:
    case eMethod::AcquireWindowRect:
    case eMethod::AcquireRenderData:
    case eMethod::AcquireWorkarea:
      return -1;
    default:
      return 0;
  }
}

void QdbusTransport::log_failure_of(int method, const tagFailure& failure) {
  // AcquireWorkarea is logged under this fixed name, while the other methods use the operation
  // name from the method table.
  const char* name = static_cast<eMethod>(method) == eMethod::AcquireWorkarea
                         ? "AcquireWorkarea"
                         : method_info(static_cast<eMethod>(method)).operation;
  VEXA_ERROR("call proxy function [%s] error: [%s] ", name, failure.message.c_str());
}

}  // namespace vexa::panel::client
