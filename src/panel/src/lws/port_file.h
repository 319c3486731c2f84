// The port file local clients read to find the WebSocket panel service.
#pragma once

#include <string>

namespace vexa::panel::lws_service {

// Writes "<port>\n" to <runtime>/vexa/panel-ws (0600). The folder "vexa" is
// created 0700 when missing and must be a folder of this user that nobody
// else may enter; the file is written through a temporary file created anew
// (never through a link) and renamed over the old one. 0, or -1 (with an
// error line) when nothing was written.
int write_port_file(const std::string& runtime, int port);

}  // namespace vexa::panel::lws_service
