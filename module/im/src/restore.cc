// Reload steps that bring back the user's last mode and window positions, or
// else the first supported mode of frontend.ini's priority list.
#include <SimpleIni.h>

#include <set>
#include <vector>

#include "module_state.h"
#include "vexa/panel/ipanel.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/modal.h"

using vexa::im::ModuleState;

bool ModuleState::LastMode(std::string& mode, std::string& language) const {
  if (!FrontBool("module", "LoadLastModal", false) || !user_ini_) return false;
  mode = user_ini_->GetValue("module", "Mode", "");
  language = user_ini_->GetValue("module", "Language", "");
  return !mode.empty() && !language.empty();
}

void ModuleState::SetMode(const std::string& mode, const std::string& language) {
  const bool already = mode_set_ == mode + '\n' + language;
  mode_set_.clear();
  if (already) return;
  VEXA_TRACE("set mode: [%s], language: [%s] ", mode.c_str(), language.c_str());
  (void)panel_->mode(mode, language);
}

void ModuleState::RestoreLastPositions(std::vector<tagWindowOp>& ops) {
  if (!FrontBool("module", "LoadLastPosition", false) || !user_ini_) return;
  struct Stored {
    const char* name;
    long x, y;
  };
  std::vector<Stored> stored;
  const std::pair<const char*, const char*> keys[] = {{"x_softkeyboard", "y_softkeyboard"},
                                                      {"x_status", "y_status"}};
  const char* names[] = {kSoftKeyboard, kStatus};
  for (int i = 0; i < 2; ++i) {
    const long x = user_ini_->GetLongValue("LastPosition", keys[i].first, 0);
    const long y = user_ini_->GetLongValue("LastPosition", keys[i].second, 0);
    // 0 is a coordinate: a place is stored when both its keys are there
    // (files of old saves hold places other than 0,0 only, and a lone key
    // stands for what it says).
    const bool both = user_ini_->GetValue("LastPosition", keys[i].first) != nullptr &&
                      user_ini_->GetValue("LastPosition", keys[i].second) != nullptr;
    if (!both && x == 0 && y == 0) continue;
    stored.push_back({names[i], x, y});
    if (names[i] == kStatus) status_restored_ = true;
  }
  // A window is shown for its move to hold, and hidden again; while the
  // windows are withheld none may be shown, not even for that moment.
  for (const Stored& s : stored) {
    if (!windows_withheld_) ops.push_back({tagWindowOp::kShow, s.name});
    ops.push_back({tagWindowOp::kMove, s.name, static_cast<int>(s.x), static_cast<int>(s.y)});
    // What the reload places next (the soft keyboard) sees the place now,
    // also while the batch waits to be sent.
    NoteWindowOp(ops.back());
    if (!windows_withheld_) ops.push_back({tagWindowOp::kHide, s.name});
  }
}

namespace {

// "mode@language" of every line of "supported_modals".
std::set<std::string> SupportedModes(const std::string& supported) {
  std::set<std::string> modes;
  size_t start = 0;
  while (start < supported.size()) {
    size_t end = supported.find('\n', start);
    if (end == std::string::npos) end = supported.size();
    const std::string line = supported.substr(start, end - start);
    vexa::helper::TagInputModal modal;
    (void)vexa::helper::string2modal(line.c_str(), modal);
    modes.insert(modal.mode + "@" + modal.language);
    start = end + 1;
  }
  return modes;
}

}  // namespace

bool ModuleState::PriorityMode(const std::string& supported, std::string& mode,
                               std::string& language) const {
  const std::set<std::string> modes = SupportedModes(supported);
  for (int i = 1;; ++i) {
    const std::string key = std::to_string(i);
    const char* value =
        frontend_ini_ ? frontend_ini_->GetValue("MODEL_PRIORITY", key.c_str()) : nullptr;
    if (value == nullptr) return false;
    const std::string entry = value;
    if (modes.count(entry) == 0) continue;
    const size_t at = entry.find('@');
    mode = entry.substr(0, at);
    language = at == std::string::npos ? "" : entry.substr(at + 1);
    if (!mode.empty() && !language.empty()) {
      VEXA_TRACE("mode of priority %d: [%s] ", i, entry.c_str());
      return true;
    }
  }
}

bool CInputMethodModule::ModeForReload(const std::string& supported, std::string& mode,
                                       std::string& language) const {
  return d_->LastMode(mode, language) || d_->PriorityMode(supported, mode, language);
}

void CInputMethodModule::NoteModeSet(const std::string& mode, const std::string& language) {
  d_->mode_set_ = mode + '\n' + language;
}
