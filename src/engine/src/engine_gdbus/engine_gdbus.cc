// libvexa-engine-client-gdbus: CGDBusEngine and the library's exports.
#include "engine_gdbus/engine_gdbus.h"

#include "client/engine_client_core.h"
#include "client/entry_points.h"
#include "vexa/engine/export.h"
#include "vexa/remote/gdbus_transport.h"
#include "vexa/trace/trace.h"

namespace is::engine {

// The transport is built from *core_, so core_ must be constructed first. The order of declaration
// in the class decides that, not the order of this list.
CGDBusEngine::CGDBusEngine(const std::string& ini, const std::string& uid)
    : CBaseEngine(uid),
      ini(ini),
      core_(std::make_unique<client::ClientCore>(client::kGdbusPolicy, *this, ini)),
      transport_(std::make_unique<vexa::remote::GdbusTransport>(*core_, client::kGdbusSide)) {
  // Linked before initialize(), so that whatever connecting sets off finds the core with its
  // transport. The result of initialize() is dropped on purpose: a failed connection does not fail
  // the construction.
  core_->set_transport(transport_.get());
  VEXA_TRACE("CGDBusEngine::CGDBusEngine, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ",
             ini.c_str(), this->uid().c_str(), comment().c_str(), sid().c_str());
  (void)transport_->initialize();
}

// The transport holds a reference to *core_, so it is destroyed here, while the core and the
// engine are still whole.
CGDBusEngine::~CGDBusEngine() {
  VEXA_TRACE("CGDBusEngine::~CGDBusEngine ");
  transport_.reset();  // no event after this
}

VEXA_ENGINE_CLIENT_FORWARDS(CGDBusEngine)

}  // namespace is::engine

using Instances = is::engine::client::InstanceMap<is::engine::CGDBusEngine>;

VEXA_ENGINE_CLIENT_ENTRY_POINTS(gdbus, Instances::acquire, Instances::destroy)
