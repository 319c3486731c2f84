// The "modes" and "current_mode" answers: SimpleIni's saved text of one
// section, built from the module map.
#include <string>

#include "inner_engine.h"
#include "vexa/remote/loader_ini.h"
#include "vexa/trace/trace.h"

namespace is::engine {

namespace {

// The false leaves out the UTF-8 byte order mark, so the answer starts directly with the INI text.
std::string saved_text(vexa::loader::LoaderIni& ini) {
  std::string text;
  ini.Save(text, /*a_bAddSignature=*/false);
  return text;
}

}  // namespace

// The entries are named mode_0, mode_1 and so on in the order of the map, so a number is a
// position and not a lasting name for a mode.
std::string CInnerEngine::modes_answer() const {
  VEXA_TRACE("will inquire modes ");
  VEXA_TRACE("size of this->map_mode_information: [%d] ",
             static_cast<int>(map_mode_information.size()));
  auto ini = vexa::loader::make_loader_ini();
  int index = 0;
  for (const auto& [key, entry] : map_mode_information) {
    std::string name = "mode_" + std::to_string(index++);
    ini->SetValue("modes", name.c_str(), vexa::helper::modal2string(entry.modal).c_str());
  }
  return saved_text(*ini);
}

// A known pair gives its full modal text. A pair missing from the map falls back to the short
// form: mode "m" and language "l" give "m@l".
std::string CInnerEngine::current_mode_answer() const {
  VEXA_TRACE("will inquire current_mode ");
  std::string modal;
  if (m_str_mode == "invalid" || m_str_language == "invalid") {
    modal = "invalid:invalid@invalid:invalid#invalid";
  } else if (auto found = map_mode_information.find({m_str_language, m_str_mode});
             found != map_mode_information.end()) {
    modal = vexa::helper::modal2string(found->second.modal);
  } else {
    modal = m_str_mode + "@" + m_str_language;
  }
  auto ini = vexa::loader::make_loader_ini();
  ini->SetValue("current_mode", "mode", modal.c_str());
  return saved_text(*ini);
}

int CInnerEngine::acquire_information(const std::vector<std::string>& keys,
                                      std::map<std::string, std::string>& values) {
  for (const auto& key : keys) {
    // The local answers are written before the check for a module, so they are in `values` even
    // when -2 is returned. The module then gets the full key list, these two included.
    if (key == "modes") values["modes"] = modes_answer();
    if (key == "current_mode") values["current_mode"] = current_mode_answer();
  }
  if (m_p_module_engine == nullptr) return -2;
  return m_p_module_engine->acquire_information(keys, values);
}

}  // namespace is::engine
