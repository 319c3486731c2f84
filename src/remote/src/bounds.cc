/*
 * Turns paths and timeouts from ini files into bounded values. Paths must stay under the
 * application folder, and an engine's call timeout counts only when its runtime type is a remote
 * one.
 */
#include "vexa/remote/bounds.h"

#include <cstring>

#include "vexa/remote/client_core.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"

namespace vexa::remote {

std::string path_under_application(const std::string& value) {
  if (value.empty()) return "";
  const std::string base = vexa::helper::application_dir();
  const std::string path = value.front() == '/' ? value : base + "/" + value;
  return vexa::helper::path_is_under(base, path) ? path : "";
}

// A rejected or missing value gives `fallback` exactly as passed in; only the configured value is
// checked against the application folder.
std::string isp_other_path(CSimpleIniA& isp, const char* key, const std::string& fallback) {
  const std::string value = isp.GetValue("other", key, "");
  if (value.empty()) return fallback;
  const std::string path = path_under_application(value);
  if (path.empty()) {
    VEXA_ERROR("[other] %s is not under the application folder: [%s] ", key, value.c_str());
    return fallback;
  }
  return path;
}

std::string engine_ini_of_isp(const std::string& isp_ini) {
  CSimpleIniA isp(false, false, false);
  if (isp_ini.empty() || isp.LoadFile(isp_ini.c_str()) < 0) return "";
  // "/a/b.ini" gives "/a/ise.ini" as the fallback, and a bare "b.ini" gives "./ise.ini".
  const size_t slash = isp_ini.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : isp_ini.substr(0, slash);
  return isp_other_path(isp, "engine", dir + "/ise.ini");
}

// Returns 0 when the ini cannot be read or its type is none of the three names, compared with
// case.
int engine_call_bound_ms(const std::string& engine_ini) {
  CSimpleIniA ini(true, false, false);
  if (engine_ini.empty() || ini.LoadFile(engine_ini.c_str()) < 0) return 0;
  const char* type = ini.GetValue("runtime", "type", "");
  for (const char* remote : {"thrift", "gdbus", "qdbus"}) {
    if (std::strcmp(type, remote) == 0)
      return read_timeouts(engine_ini, remote, {kEngineCallTimeoutMs, kEngineCallTimeoutMs})
          .call_ms;
  }
  return 0;
}

}  // namespace vexa::remote
