/*
 * Loads the [lws] section of an INI file into a tagSettings and judges whether an interface stays
 * on this machine. read_settings opens and parses the file, then passes each raw value through
 * value_of, parse_port or parse_bool. An absent key is no error: it leaves empty text, port 0 or
 * false. The origins and the token file are handled last, and the token file can still fail the
 * whole read.
 */
#include "lws/settings.h"

#include <SimpleIni.h>
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace vexa::panel::lws_service {
namespace {

std::string value_of(const CSimpleIniA& file, const char* key) {
  // GetValue gives the null default for an absent key, and a std::string must not be built from
  // null.
  const char* value = file.GetValue("lws", key, nullptr);
  return value != nullptr ? value : "";
}

// The first line of the token file, without its line break.
std::string read_token(const std::string& path) {
  std::ifstream in(path);
  std::string token;
  if (!in || !std::getline(in, token)) return {};
  if (!token.empty() && token.back() == '\r') token.pop_back();
  return token;
}

}  // namespace

int parse_port(const char* text) {
  if (text == nullptr || *text == '\0' || strlen(text) >= 64) return 0;
  int base = 10;
  const char* digits = text;
  // "0x1F90" is read as "1F90" in base 16 and gives 8080, while "010" stays decimal and gives 10.
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    digits = text + 2;
    if (*digits == '\0') return 0;
  }
  char* end = nullptr;
  long value = strtol(digits, &end, base);
  // An overflowing number is clamped by strtol to the limits of long, so the range test rejects it
  // too.
  if (end == digits || *end != '\0' || value < 0 || value > 65535) return 0;
  return static_cast<int>(value);
}

bool parse_bool(const char* text) {
  if (text == nullptr) return false;
  // strchr also finds the terminating null, so without the second test an empty value would count
  // as true.
  if (strchr("tTyY1", text[0]) != nullptr && text[0] != '\0') return true;
  return (text[0] == 'o' || text[0] == 'O') && (text[1] == 'n' || text[1] == 'N');
}

bool iface_is_loopback(const std::string& iface) {
  if (iface.empty() || iface == "localhost" || iface == "lo") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, iface.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, iface.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

int read_settings(const std::string& ini, tagSettings& settings) {
  CSimpleIniA file(true, false, false);
  FILE* stream = fopen(ini.c_str(), "rb");
  if (stream == nullptr) return -3;
  int rc = file.LoadFile(stream);
  fclose(stream);
  if (rc != 0) return rc;
  settings.port = parse_port(file.GetValue("lws", "port", nullptr));
  settings.iface = value_of(file, "iface");
  settings.ssl = parse_bool(file.GetValue("lws", "is_support_ssl", nullptr));
  settings.ca = value_of(file, "ca_filepath");
  settings.cert = value_of(file, "server_cert_filepath");
  settings.key = value_of(file, "server_private_key_filepath");
  std::string origins = value_of(file, "origins");
  if (!origins.empty()) {
    // A given list replaces the origins already in the policy; " a, ,b" leaves "a" and "b".
    settings.policy.origins.clear();
    std::istringstream list(origins);
    for (std::string origin; std::getline(list, origin, ',');) {
      origin.erase(0, origin.find_first_not_of(' '));
      origin.erase(origin.find_last_not_of(' ') + 1);
      if (!origin.empty()) settings.policy.origins.push_back(origin);
    }
  }
  std::string token_file = value_of(file, "token_file");
  if (!token_file.empty()) {
    settings.policy.token = read_token(token_file);
    // The other fields are already filled in when this fails.
    if (settings.policy.token.empty()) return -4;
  }
  return 0;
}

}  // namespace vexa::panel::lws_service
