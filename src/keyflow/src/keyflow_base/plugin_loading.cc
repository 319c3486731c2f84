// The two optional plug-ins that the system keyflow.ini names. Their paths are read
// from the system file only: a user's file or environment never names code to load.
// Libraries stay loaded for the life of the process.
#include <dlfcn.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "keyflow_base/keyflow_p.h"
#include "settings_table.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/shared_library.h"

namespace vexa::keyflow {
namespace {

constexpr int kPluginFlags = RTLD_NOW | RTLD_GLOBAL;

// Null stays null: the library is told that the file is not configured.
const char* PathOrNull(const char* value, std::string& storage) {
  if (value == nullptr) return nullptr;
  storage = ResolveSystemPath(value);
  return storage.c_str();
}

int MaxSizeFromText(const char* text) {
  if (text == nullptr) return -1;
  const int saved = errno;
  const long value = std::strtol(text, nullptr, 10);
  errno = saved;
  return value <= 0 || value > 0x7fffffff ? -1 : static_cast<int>(value);
}

}  // namespace

std::string ResolveSystemPath(const std::string& value) {
  if (value.empty() || value[0] == '/') return value;
  return vexa::helper::application_dir() + "/" + value;
}

void KeyFlowPrivate::LoadKeyboardStatusManager(CSimpleIniA& system_ini) {
  const char* path = system_ini.GetValue("KeyboardStatusManage", "path", nullptr);
  if (path == nullptr) {
    ksm_library_ = nullptr;
    ksm_ops = nullptr;
    return;
  }
  vexa::helper::SharedLibrary library(ResolveSystemPath(path), kPluginFlags);
  auto loader = library.symbol_as<t_load_keyboard_status_manage_symbols>(
      "vexa_load_keyboard_status_manage_symbols");
  ksm_library_ = library.release();  // loaded for the life of the process
  if (ksm_library_ == nullptr) {
    VEXA_TRACE("open ksm failed: [%p], error: [%s] ", ksm_library_, library.error().c_str());
    ksm_ops = nullptr;
    return;
  }
  if (loader == nullptr) {
    VEXA_TRACE("load symbols loader of ksm failed: [%p] ", ksm_library_);
    return;
  }
  ksm_ops = loader();
  if (ksm_ops == nullptr) {
    VEXA_TRACE("acquire keyboard status manage failed: [%p] ", ksm_library_);
    return;
  }
  const int rc = ksm_ops->init != nullptr ? ksm_ops->init(keyflow_ini_.c_str()) : -1;
  if (rc != 0) VEXA_TRACE("init keyboard status manage failed, return code: [%d] ", rc);
}

void KeyFlowPrivate::DropPredictor() {
  if (predictor_ != nullptr && prediction_releaser_ != nullptr) prediction_releaser_(predictor_);
  predictor_ = nullptr;
}

void KeyFlowPrivate::LoadPrediction(CSimpleIniA& system_ini) {
  const char* module = system_ini.GetValue("PREDICTION", "module", nullptr);
  if (module == nullptr) {
    VEXA_TRACE("no prediction module configured ");
    prediction_library_ = nullptr;
    DropPredictor();
    return;
  }
  vexa::helper::SharedLibrary library(ResolveSystemPath(module), kPluginFlags);
  auto creater = library.symbol_as<t_prediction_creater>("vexa_prediction_creater");
  auto releaser = library.symbol_as<t_prediction_releaser>("vexa_prediction_releaser");
  prediction_library_ = library.release();  // loaded for the life of the process
  if (prediction_library_ == nullptr) {
    VEXA_TRACE("open prediction failed: [%p], error: [%s] ", prediction_library_,
               library.error().c_str());
    DropPredictor();
    return;
  }
  prediction_max_size_ = MaxSizeFromText(system_ini.GetValue("PREDICTION", "max_size", nullptr));
  std::string lm_path, words_path;
  const char* lm = PathOrNull(system_ini.GetValue("PREDICTION", "lm", nullptr), lm_path);
  const char* words = PathOrNull(system_ini.GetValue("PREDICTION", "words", nullptr), words_path);
  if (releaser == nullptr)
    VEXA_TRACE("load prediction releaser failed: [%p] ", prediction_library_);
  if (creater == nullptr) {
    // The predictor of an earlier load stays, and so does the releaser of the library
    // that made it: a predictor is only ever handed back to its own library.
    VEXA_TRACE("load prediction creater failed: [%p] ", prediction_library_);
    return;
  }
  DropPredictor();
  prediction_creater_ = creater;
  prediction_releaser_ = releaser;
  predictor_ = creater(lm, words);
  VEXA_TRACE("create predictor: [%p], lm: [%s], words: [%s] ", static_cast<void*>(predictor_),
             lm != nullptr ? lm : "(null)", words != nullptr ? words : "(null)");
}

}  // namespace vexa::keyflow
