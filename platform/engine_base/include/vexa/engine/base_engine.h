// Virtual base of every engine client, built from the identity, and the
// engine INI's module map: which engine module serves which language and mode.
//
// Thread safety: the identity fields never change after construction;
// create_module_map keeps no state and may run on any thread.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "vexa/engine/export.h"
#include "vexa/engine/iengine.h"
#include "vexa/utility/modal.h"

namespace is::engine {

// One module-map entry (docs/formats/module-d.md).
struct VEXA_ENGINE_BASE_EXPORT tagModeInformation {
  vexa::helper::TagInputModal modal;  // the mode as the information answers print it
  std::string module_name;            // entries with one name share one open module
  std::string module_file;            // library for dlopen; may begin "#DLOPEN_CALLER_PATH#/"
  std::string module_ini;             // first argument of the module's open_engine; may be empty
  std::string module_mode;            // compared by the engine client's mode shortcut
  bool unload = false;                // the library may be closed when the module is closed
};

// Keyed by (language, mode).
using t_map_mode_information = std::map<std::pair<std::string, std::string>, tagModeInformation>;

class VEXA_ENGINE_BASE_EXPORT CBaseEngine : public virtual IEngine {
 public:
  // `uid` is the full identity "uid#key=value|...", kept as given: the clients
  // send it unchanged. The sid is uid2sid of it (empty if that fails).
  explicit CBaseEngine(const std::string& uid);
  ~CBaseEngine() override;

  // Fills `map` (cleared first) from the module declarations in the folder
  // `directory` beside the engine INI `ini`, section `section` of each
  // declaration file. Everything read must lie under the application folder;
  // a user's file never names code to load. Returns 0 when every declaration
  // was taken, -1 when `ini` is unusable or outside the application folder,
  // -2 when the folder cannot be read, -3 when a declaration was refused (the
  // others are in the map). Every refusal writes an error line.
  static int create_module_map(const std::string& ini, const std::string& directory,
                               const std::string& section, t_map_mode_information& map);

  const std::string& uid() const { return m_str_uid; }
  const std::string& sid() const { return m_str_sid; }
  const std::string& comment() const { return m_str_comment; }
  const std::string& full_uid() const { return m_str_full_uid; }

 protected:
  std::string m_str_uid;       // text before the first "#"
  std::string m_str_sid;       // session id
  std::string m_str_comment;   // text after the first "#"
  std::string m_str_full_uid;  // the identity as given
};

}  // namespace is::engine
