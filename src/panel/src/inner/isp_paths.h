// Where the in-process panel finds its files. Names taken from an identity
// (im.module, im.name) must be safe path components, and every path built
// from them or read from isp.ini stays under the application folder, so that
// neither a caller nor a configuration file points the panel at other files
// or code.
#pragma once

#include <SimpleIni.h>

#include <string>

namespace vexa::panel {

struct tagIspPaths {
  std::string isp;      // the panel INI read
  std::string dir;      // the input method's folder; empty on the ini-argument road
  std::string engine;   // engine INI handed to the UI callback
  std::string keyflow;  // keyflow.ini handed to the UI callback
};

// The panel INI for an identity comment: the input method's isp.ini when the
// comment names im.module and im.name, else `ini`. False when the names are
// not safe path components (the caller says so).
bool resolve_isp_paths(const std::string& ini, const std::string& comment, tagIspPaths& out);

// [other] engine and keyflow of the loaded panel INI, with the input method's
// ise.ini and keyflow.ini as defaults on the input-method road. A value that
// does not stay under the application folder is refused (error line) and
// treated as absent.
void resolve_engine_and_keyflow(CSimpleIniA& reader, tagIspPaths& paths);

// Whether the engine of `engine_ini` ([runtime] type) is reached through a
// client that needs the process's Qt application object (Qt D-Bus).
bool engine_needs_application(const std::string& engine_ini);

// A plug-in library named in isp.ini: a relative name is taken under the
// application folder. False when the path leaves the application folder.
bool resolve_plugin_path(const std::string& value, std::string& out);

}  // namespace vexa::panel
