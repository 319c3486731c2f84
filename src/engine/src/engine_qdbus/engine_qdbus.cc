// libvexa-engine-client-qdbus: CQDBusEngine and the library's exports.
#include "engine_qdbus/engine_qdbus.h"

#include <QCoreApplication>

#include "InputEngineProxy.h"
#include "client/engine_client_core.h"
#include "client/entry_points.h"
#include "vexa/engine/export.h"
#include "vexa/remote/qdbus_transport.h"
#include "vexa/trace/trace.h"

namespace is::engine {

// Reaches core_ as a friend of the engine. Both the byte array and the separately sent size are
// passed on, so the receiving side gets the announced size next to the real data.
void EngineSignalHandler::callback_handler(const QString& uid, int signal, const QByteArray& data,
                                           uint size) {
  vexa::remote::QdbusTransport::deliver_signal(*engine_->core_, client::kEventSignal, signal, uid,
                                               data, size);
}

// The members are built in declaration order, so core_ and handler exist before the transport that
// refers to them. The rest is wired in the body because the proxy needs the transport's
// connection.
CQDBusEngine::CQDBusEngine(const std::string& ini, const std::string& uid)
    : CBaseEngine(uid),
      ini(ini),
      core_(std::make_unique<client::ClientCore>(client::kQdbusPolicy, *this, ini)),
      handler(this),
      transport_(std::make_unique<vexa::remote::QdbusTransport>(*core_, client::kQdbusSide)) {
  transport_->set_signal_receivers(
      {{client::kEventSignal, &handler, SLOT(callback_handler(QString, int, QByteArray, uint))}});
  core_->set_transport(transport_.get());
  proxy = std::make_unique<InputEngineProxy>(QString::fromUtf8(client::kService),
                                             QString::fromUtf8(client::kPath),
                                             transport_->connection(), nullptr);
  // The transport gets a plain pointer; this object keeps ownership, which is why the destructor
  // has to take the pointer back first.
  transport_->set_proxy(proxy.get());
  VEXA_TRACE("CQDBusEngine::CQDBusEngine, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ",
             ini.c_str(), this->uid().c_str(), comment().c_str(), sid().c_str());
  (void)transport_->initialize();
}

CQDBusEngine::~CQDBusEngine() {
  VEXA_TRACE("CQDBusEngine::~CQDBusEngine ");
  // The proxy was made on the transport's connection, so it is detached and released while that
  // connection still exists. The transport then goes before handler and core_, which are destroyed
  // only after this body.
  transport_->set_proxy(nullptr);
  proxy.reset();
  transport_.reset();  // no event after this
}

VEXA_ENGINE_CLIENT_FORWARDS(CQDBusEngine)

}  // namespace is::engine

namespace {

using Instances = is::engine::client::InstanceMap<is::engine::CQDBusEngine>;

is::engine::IEngine* acquire(const char* ini, const char* uid) {
  // The key is the pair of ini and uid, in that order, as the constructor takes them.
  return Instances::acquire(ini, uid, [](const auto& key) -> is::engine::IEngine* {
    // Qt D-Bus delivers signals only in a process with an application object.
    if (QCoreApplication::instance() == nullptr) {
      VEXA_ERROR("qdbus engine needs a QCoreApplication in the process, uid: [%s] ",
                 key.second.c_str());
      return nullptr;
    }
    return new is::engine::CQDBusEngine(key.first, key.second);
  });
}

}  // namespace

VEXA_ENGINE_CLIENT_ENTRY_POINTS(qdbus, acquire, Instances::destroy)
