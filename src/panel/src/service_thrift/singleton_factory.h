// The handler factory of the panel Thrift service: every connection gets the
// one shared handler; with traces on, the connecting peer is traced.
//
// Thread safety: getHandler runs on the server's accepting thread; the
// factory holds nothing that changes.
#pragma once

#include <memory>

#include "InputServicePanel.h"

class InputServicePanelIfSingletonFactory
    : virtual public vexa::panel::thrift::InputServicePanelIfFactory {
 public:
  explicit InputServicePanelIfSingletonFactory(
      const std::shared_ptr<vexa::panel::thrift::InputServicePanelIf>& handler);
  ~InputServicePanelIfSingletonFactory() override;

  vexa::panel::thrift::InputServicePanelIf* getHandler(
      const apache::thrift::TConnectionInfo& info) override;
  // The handler outlives every connection: nothing to release.
  void releaseHandler(vexa::panel::thrift::InputServicePanelIf* handler) override;

 private:
  std::shared_ptr<vexa::panel::thrift::InputServicePanelIf> m_handler;
};
