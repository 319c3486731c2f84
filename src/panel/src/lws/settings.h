// The [lws] section of the service INI.
#pragma once

#include <string>

#include "vexa/utility/lws_server.h"

namespace vexa::panel::lws_service {

struct tagSettings {
  int port = 0;
  std::string iface, ca, cert, key;  // empty: not set
  bool ssl = false;
  vexa::helper::lws_policy policy;  // origins, and the token of token_file

  const char* iface_or_null() const { return iface.empty() ? nullptr : iface.c_str(); }
  const char* ca_or_null() const { return ca.empty() ? nullptr : ca.c_str(); }
  const char* cert_or_null() const { return cert.empty() ? nullptr : cert.c_str(); }
  const char* key_or_null() const { return key.empty() ? nullptr : key.c_str(); }
};

// Decimal, or hexadecimal after "0x"/"0X"; empty, 64 characters or more,
// trailing characters or "0x" alone give 0.
int parse_port(const char* text);
// True when the value begins with t, T, y, Y, 1 or "on" in either case.
bool parse_bool(const char* text);

// True for an interface that reaches only this machine: an address of
// 127.0.0.0/8, ::1, "localhost" or "lo". Empty (not set) counts as loopback.
bool iface_is_loopback(const std::string& iface);

// Reads the settings; 0, or the load error (-3: the file cannot be opened;
// -4: token_file is set but gives no token).
int read_settings(const std::string& ini, tagSettings& settings);

}  // namespace vexa::panel::lws_service
