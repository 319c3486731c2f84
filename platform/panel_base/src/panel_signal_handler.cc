/*
 * Passes each signal callback to the one process-wide function last given to set_body, or drops it
 * while that is null.
 */
#include "vexa/panel/panel_signal_handler.h"

#include <atomic>

namespace vexa::panel {

namespace {
std::atomic<PanelSignalHandler::Body> g_body{nullptr};
}  // namespace

void PanelSignalHandler::set_body(Body body) { g_body.store(body); }

void PanelSignalHandler::callback_handler(const QString& uid, const QByteArray& data, uint size) {
  // Loaded once, so the pointer tested is the pointer called even when set_body runs meanwhile.
  if (Body body = g_body.load()) body(*this, uid, data, size);
}

}  // namespace vexa::panel
