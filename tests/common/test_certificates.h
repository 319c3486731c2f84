// Certificates for the SSL and TLS tests, made at test time with the openssl
// command: a CA, a server and a client certificate it signed (the server's
// for localhost and 127.0.0.1), a key that belongs to neither, and a second
// CA that signed nothing of ours.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace vexa::test {

struct TestCertificates {
  std::string ca, other_ca;
  std::string server_crt, server_key;
  std::string client_crt, client_key;
  std::string stray_key;
  bool ok = false;
};

// Makes the files in `folder` (created when missing); ok is false, with the
// commands' output in folder/openssl.log, when openssl failed.
inline TestCertificates MakeTestCertificates(const std::string& folder) {
  TestCertificates c;
  mkdir(folder.c_str(), 0700);
  const std::string f = folder + "/";
  c.ca = f + "ca.pem";
  c.other_ca = f + "other-ca.pem";
  c.server_crt = f + "server.crt";
  c.server_key = f + "server.key";
  c.client_crt = f + "client.crt";
  c.client_key = f + "client.key";
  c.stray_key = f + "stray.key";
  std::ofstream(f + "server.ext") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
  std::ofstream(f + "client.ext") << "extendedKeyUsage=clientAuth\n";
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  const std::string log = " >>'" + f + "openssl.log' 2>&1";
  const std::string self_signed = "openssl req -x509 -days 2" + key;
  const auto sign = [&](const std::string& name, const std::string& subject) {
    return "openssl req" + key + " -keyout '" + f + name + ".key' -out '" + f + name +
           ".csr' -subj " + subject + log + " && openssl x509 -req -days 2 -in '" + f + name +
           ".csr' -CA '" + c.ca + "' -CAkey '" + f + "ca.key' -set_serial " +
           (name == "server" ? "2" : "3") + " -extfile '" + f + name + ".ext' -out '" + f + name +
           ".crt'" + log;
  };
  const std::string script =
      self_signed + " -keyout '" + f + "ca.key' -out '" + c.ca + "' -subj /CN=vexa-test-ca" + log +
      " && " + self_signed + " -keyout '" + f + "other-ca.key' -out '" + c.other_ca +
      "' -subj /CN=vexa-other-ca" + log + " && " + sign("server", "/CN=localhost") + " && " +
      sign("client", "/CN=vexa-test-client") +
      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out '" +
      c.stray_key + "'" + log;
  c.ok = std::system(script.c_str()) == 0;
  return c;
}

}  // namespace vexa::test
