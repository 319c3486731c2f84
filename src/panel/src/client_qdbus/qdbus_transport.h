// The Qt D-Bus transport of CQDBusPanel: the remote kit's, with the panel's
// Qt D-Bus conventions for a failed call (the outputs cleared, the acquire
// operations answer -1).
#pragma once

#include "client/client_core.h"
#include "vexa/remote/qdbus_transport.h"

namespace vexa::panel::client {

class QdbusTransport final : public vexa::remote::QdbusTransport {
 public:
  explicit QdbusTransport(ClientCore& core) : vexa::remote::QdbusTransport(core, kPanelDbusSide) {}

  int failure_result_of(int method, const tagFailure& failure) override;
  bool failure_clears_outputs() const override { return true; }
  void log_failure_of(int method, const tagFailure& failure) override;
};

}  // namespace vexa::panel::client
