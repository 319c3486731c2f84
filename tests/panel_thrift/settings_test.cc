// Reading an endpoint record from [thrift].
#include <gtest/gtest.h>

#include <memory>

#include "vexa/utility/thrift_settings.h"

namespace {

using vexa::helper::FillConnectingThriftRecord;
using vexa::helper::FillServingThriftRecord;
using vexa::helper::GetThriftSettings;
using vexa::helper::ThriftIni;

// Checks how [thrift] keys of an INI become an endpoint record, with INI text held in memory and
// no files or sockets. Load parses the text, GetThriftSettings is tested alone for the file name
// rule, and the two Fill functions then run on the same text to show which keys the serving and
// the connecting side take. A key that a side does not read leaves the record's default in place,
// and the checks rely on that to tell the sides apart.
std::unique_ptr<ThriftIni> Load(const std::string& text) {
  auto ini = std::make_unique<ThriftIni>(true, false, false);
  EXPECT_EQ(SI_OK, ini->LoadData(text.data(), text.size()));
  return ini;
}

// A value that starts with a slash or backslash is used as it is; otherwise the prefix is glued on
// without a separator, so "/opt/x" and "keys/s.crt" give "/opt/xkeys/s.crt". The fallback gets the
// prefix too. A key that is present but empty does not use the fallback and yields the prefix
// alone, and section and key names match in any letter case.
TEST(ThriftSettingsTest, FileNameRule) {
  struct Case {
    const char* ini;
    const char* key;
    const char* fallback;
    const char* expected;
  };
  for (const Case& c : {
           Case{"[thrift]\nprefix=/opt/x/\nk=keys/s.crt\n", "k", "d", "/opt/x/keys/s.crt"},
           Case{"[thrift]\nprefix=/opt/x\nk=keys/s.crt\n", "k", "d", "/opt/xkeys/s.crt"},
           Case{"[thrift]\nprefix=/opt/x\nk=/etc/s.crt\n", "k", "d", "/etc/s.crt"},
           Case{"[thrift]\nprefix=/opt/x\nk=\\s.crt\n", "k", "d", "\\s.crt"},
           Case{"[thrift]\nprefix=/p/\n", "k", "./keys/client.crt", "/p/./keys/client.crt"},
           Case{"[thrift]\nprefix=/p/\nk=\n", "k", "d", "/p/"},
           Case{"[THRIFT]\nK=a\n", "k", "d", "a"},
           Case{"[other]\nk=a\n", "k", "d", "d"},
           Case{"[thrift]\nk=a\n", nullptr, "d", "d"},
       }) {
    auto ini = Load(c.ini);
    const char* prefix = ini->GetValue("thrift", "prefix", "");
    EXPECT_EQ(c.expected, GetThriftSettings(prefix, ini.get(), c.key, c.fallback)) << c.ini;
  }
  auto empty = Load("");
  // With neither key nor fallback the result is empty, without even the prefix.
  EXPECT_EQ("", GetThriftSettings("/p/", empty.get(), nullptr, nullptr));
}

// Nearly every value differs from its default, so a field shows whether its key was read. The port
// is deliberately not a number.
constexpr char kEveryKey[] =
    "[thrift]\nprefix=/p/\nca_crt_filename=ca\nclient_crt_filename=cc\nclient_key_filename=ck\n"
    "server_crt_filename=sc\nserver_key_filename=sk\nkey_ciphers=HIGH\npipe_prefix=pp\n"
    "socket_tcp_host_cc=127.0.0.1\nsocket_tcp_port_cc=abc\nsocket_u_domain_cc=rel/sock\n"
    "abstract_namespace=true\nuse_ssl=false\nuse_zlib=yes\ntype_transport=framed\n"
    "type_protocol=compact\ntype_server=threaded\npath_transport=/x\nworkers=8\n"
    "limit_string_size=100\nlimit_container_size=7\n";

TEST(ThriftSettingsTest, EachSideReadsOnlyItsKeys) {
  auto ini = Load(kEveryKey);
  vexa::helper::tagThriftConfigure serving, connecting;
  FillServingThriftRecord(*ini, serving);
  FillConnectingThriftRecord(*ini, connecting);
  EXPECT_EQ("/p/sc", serving.server_crt_filename);
  EXPECT_EQ("/p/sk", serving.server_key_filename);
  // A default left in the record gets no prefix, unlike a fallback passed to GetThriftSettings.
  EXPECT_EQ("./keys/CA.pem", serving.ca_crt_filename);
  EXPECT_EQ("./keys/client.crt", serving.client_crt_filename);
  EXPECT_EQ("threaded", serving.type_server);
  EXPECT_EQ(8, serving.workers);
  EXPECT_EQ(100, serving.limit_string_size);
  EXPECT_EQ(7, serving.limit_container_size);
  EXPECT_EQ("/p/ca", connecting.ca_crt_filename);
  EXPECT_EQ("/p/cc", connecting.client_crt_filename);
  EXPECT_EQ("/p/ck", connecting.client_key_filename);
  EXPECT_EQ("./keys/client.crt", connecting.server_crt_filename);
  // The text says threaded and 8 workers, but those keys belong to the serving side, so the
  // defaults stay here.
  EXPECT_EQ("simple", connecting.type_server);
  EXPECT_EQ(1, connecting.workers);
  EXPECT_EQ(0, connecting.limit_string_size);
  for (auto* r : {&serving, &connecting}) {
    EXPECT_EQ("rel/sock", r->socket_u_domain_cc);  // plain keys never get the prefix
    EXPECT_EQ(9090, r->socket_tcp_port_cc);        // not a number: the default stays
    EXPECT_TRUE(r->abstract_namespace);
    EXPECT_TRUE(r->use_zlib);
    EXPECT_EQ("framed", r->type_transport);
    EXPECT_EQ("compact", r->type_protocol);
    EXPECT_EQ("pp", r->pipe_prefix);
    EXPECT_EQ("HIGH", r->key_ciphers);
  }
}

TEST(ThriftSettingsTest, DefaultsWithoutASection) {
  vexa::helper::tagThriftConfigure r;
  // The INI object is gone at the end of this statement, so the checks below need the record to
  // hold its own strings.
  FillServingThriftRecord(*Load("[other]\nx=1\n"), r);
  EXPECT_EQ("./ini/ise.ini", r.ini_filename);
  EXPECT_EQ("./keys/client.crt", r.server_crt_filename);
  EXPECT_EQ("localhost", r.socket_tcp_host_cc);
  EXPECT_EQ(9090, r.socket_tcp_port_cc);
  EXPECT_EQ("buffered", r.type_transport);
  EXPECT_EQ("binary", r.type_protocol);
  EXPECT_EQ("/service", r.path_transport);
  EXPECT_EQ("ALL:!ADH:!LOW:!EXP:!MD5:@STRENGTH", r.key_ciphers);
}

}  // namespace
