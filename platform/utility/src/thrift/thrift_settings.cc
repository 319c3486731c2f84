/*
 * Fills a tagThriftConfigure from the "thrift" section of an INI file, with one entry point for
 * the serving side and one for the connecting side. Both take the prefix first, resolve their
 * certificate and key paths through GetThriftSettings, then read the shared keys through
 * ReadEndpointKeys. The small readers hand the field's present value to SimpleIni as the default,
 * so the caller sets defaults in the record beforehand and an absent key changes nothing.
 */
#include "vexa/utility/thrift_settings.h"

namespace vexa::helper {

namespace {

constexpr char kSection[] = "thrift";

// For an absent key GetValue returns the default pointer, which here points into `field` itself;
// std::string copes with being assigned from its own buffer.
void ReadString(const ThriftIni& ini, const char* key, std::string& field) {
  field = ini.GetValue(kSection, key, field.c_str());
}

// An integer SimpleIni cannot read leaves the default.
void ReadInt(const ThriftIni& ini, const char* key, int32_t& field) {
  field = static_cast<int32_t>(ini.GetLongValue(kSection, key, field));
}

void ReadBool(const ThriftIni& ini, const char* key, bool& field) {
  field = ini.GetBoolValue(kSection, key, field);
}

// Keys both sides read as they stand.
void ReadEndpointKeys(const ThriftIni& ini, vexa::helper::tagThriftConfigure& r) {
  ReadString(ini, "key_ciphers", r.key_ciphers);
  ReadString(ini, "pipe_prefix", r.pipe_prefix);
  ReadString(ini, "socket_tcp_host_cc", r.socket_tcp_host_cc);
  ReadInt(ini, "socket_tcp_port_cc", r.socket_tcp_port_cc);
  ReadString(ini, "socket_u_domain_cc", r.socket_u_domain_cc);
  ReadBool(ini, "abstract_namespace", r.abstract_namespace);
  ReadString(ini, "path_transport", r.path_transport);
  ReadString(ini, "type_transport", r.type_transport);
  ReadString(ini, "type_protocol", r.type_protocol);
  ReadBool(ini, "use_ssl", r.use_ssl);
  ReadBool(ini, "use_zlib", r.use_zlib);
}

std::string Prefix(const ThriftIni& ini) { return ini.GetValue(kSection, "prefix", ""); }

}  // namespace

// The prefix is joined without a separator, so it must bring its own: "/etc/app/" and "ca.crt"
// give "/etc/app/ca.crt", while "/etc/app" would give "/etc/appca.crt". With a null key or ini the
// default is resolved by the same rules.
std::string GetThriftSettings(std::string prefix, const ThriftIni* ini, const char* key,
                              const char* default_value) {
  const char* value = default_value;
  if (key != nullptr && ini != nullptr) value = ini->GetValue(kSection, key, default_value);
  if (value == nullptr) return std::string();
  // A name that starts at a root, in either slash style, is complete and takes no prefix.
  if (value[0] == '/' || value[0] == '\\') return value;
  return prefix + value;
}

void FillServingThriftRecord(const ThriftIni& ini, vexa::helper::tagThriftConfigure& r) {
  const std::string prefix = Prefix(ini);
  r.server_crt_filename =
      GetThriftSettings(prefix, &ini, "server_crt_filename", r.client_crt_filename.c_str());
  r.server_key_filename =
      GetThriftSettings(prefix, &ini, "server_key_filename", r.client_key_filename.c_str());
  ReadEndpointKeys(ini, r);
  ReadString(ini, "type_server", r.type_server);
  ReadInt(ini, "workers", r.workers);
  ReadInt(ini, "limit_string_size", r.limit_string_size);
  ReadInt(ini, "limit_container_size", r.limit_container_size);
}

void FillConnectingThriftRecord(const ThriftIni& ini, vexa::helper::tagThriftConfigure& r) {
  const std::string prefix = Prefix(ini);
  // The default goes through the prefix step as well, so a relative name already in the record is
  // resolved like one from the file. Fill a record once: with prefix "conf/" and no key, "ca.crt"
  // becomes "conf/ca.crt", and a second call makes it "conf/conf/ca.crt".
  r.ca_crt_filename = GetThriftSettings(prefix, &ini, "ca_crt_filename", r.ca_crt_filename.c_str());
  r.client_crt_filename =
      GetThriftSettings(prefix, &ini, "client_crt_filename", r.client_crt_filename.c_str());
  r.client_key_filename =
      GetThriftSettings(prefix, &ini, "client_key_filename", r.client_key_filename.c_str());
  ReadEndpointKeys(ini, r);
}

}  // namespace vexa::helper
