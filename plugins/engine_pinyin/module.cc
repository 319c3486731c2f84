// The pinyin engine module's exports. The module INI names the dictionary (the
// lexicon image the build lays out, a lexicon snapshot, or the text form):
//   [pinyin]
//   dictionary = <path>   ; relative paths are taken from the INI's folder
// and without it the shipped image under the application folder is used. The
// image is mapped, not rebuilt, and kept while the module stays loaded, so a
// reopen after close_engine is cheap.
#include <SimpleIni.h>

#include <filesystem>
#include <memory>

#include "dictionary_load.h"
#include "pinyin_engine.h"
#include "vexa/engine/engine_module.h"
#include "vexa/utility/app_dir.h"

namespace {

std::shared_ptr<const vexa::pinyin::Dictionary> g_dictionary;
std::unique_ptr<vexa::pinyin::PinyinEngine> g_engine;

std::string dictionary_path(const char* ini) {
  std::string fallback = vexa::helper::application_path("share/dict/pinyin/pinyin_simp.lex");
  if (ini == nullptr || *ini == '\0') return fallback;
  CSimpleIniA settings(true, false, false);
  if (settings.LoadFile(ini) < 0) return fallback;
  const char* value = settings.GetValue("pinyin", "dictionary", nullptr);
  if (value == nullptr || *value == '\0') return fallback;
  std::filesystem::path path(value);
  if (path.is_relative()) path = std::filesystem::path(ini).parent_path() / path;
  return path.string();
}

}  // namespace

extern "C" {

VEXA_ENGINE_MODULE_EXPORT is::engine::IEngine* open_engine(const char* ini, const char* /*uid*/) {
  if (g_engine) return g_engine.get();
  if (!g_dictionary) g_dictionary = vexa::pinyin::load_dictionary(dictionary_path(ini));
  if (!g_dictionary) return nullptr;
  g_engine = std::make_unique<vexa::pinyin::PinyinEngine>(g_dictionary);
  return g_engine.get();
}

VEXA_ENGINE_MODULE_EXPORT void close_engine() { g_engine.reset(); }
}
