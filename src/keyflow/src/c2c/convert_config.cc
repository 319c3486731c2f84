// Loading the conversion front from keyflow.ini [CHINESE_CONVERT].
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>

#include "SimpleIni.h"
#include "c2c/convert_impl.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

constexpr const char* kSection = "CHINESE_CONVERT";

// Closes the file on every return path of Reload. unique_ptr skips its deleter for a null pointer,
// so fclose never gets the null of a failed fopen.
struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};

std::vector<std::string> Values(const CSimpleIniA& ini, const char* key) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues(kSection, key, values);
  // Load order matters to the callers: it becomes the order of the search paths and of the config
  // ids, and FindChain breaks ties between equal weights by the lower first id.
  values.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> out;
  for (const auto& v : values) {
    if (v.pItem && *v.pItem) out.push_back(v.pItem);
  }
  return out;
}

// strtol stops at the first non-digit and yields 0 when nothing converts, so "12x" gives 12 and ""
// gives 0. The clamp matters where long is wider than int.
int ParseWeight(const char* text) {
  long value = std::strtol(text, nullptr, 10);
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return static_cast<int>(value);
}

}  // namespace

// Splits `file@src:dst|weight` from the outside in: "s2t.json@simplified:traditional|10" gives the
// file s2t.json, the regions simplified and traditional, weight 10 and the display name
// "simplified:traditional|10". The outputs are written only after the last check, so a false
// return leaves them alone. The weight text may be empty and then counts as 0.
bool ParseConfiguresValue(const std::string& value, std::string& config_file,
                          std::string& src_region, std::string& dst_region,
                          std::string& display_name, int& weight) {
  std::vector<char> buffer(value.begin(), value.end());
  buffer.push_back('\0');
  char *file = nullptr, *rest = nullptr;
  if (!std::strchr(buffer.data(), '@')) return false;
  helper::split(buffer.data(), file, rest, '@');
  if (!file || !*file || !rest || !*rest) return false;
  if (!std::strchr(rest, '|')) return false;
  char *pair = nullptr, *weight_text = nullptr;
  helper::split(rest, pair, weight_text, '|');
  if (!pair || !*pair || !weight_text) return false;
  if (!std::strchr(pair, ':')) return false;
  char *src = nullptr, *dst = nullptr;
  helper::split(pair, src, dst, ':');
  if (!src || !*src || !dst || !*dst) return false;
  config_file = file;
  src_region = src;
  dst_region = dst;
  weight = ParseWeight(weight_text);
  display_name = std::string(src) + ":" + dst + "|" + weight_text;
  return true;
}

// Resets first, so a failed reload does not keep the previous configurations. kEmptyArgument means
// the file could not be opened or loaded; kNotInitialized means that the section, the paths or a
// usable configuration is missing.
int ChineseConvert::Reload(const std::string& keyflow_ini) {
  VEXA_TRACE("[C2C] ChineseConvert::Reload: keyflow_ini_path [%s] ", keyflow_ini.c_str());
  UnsetSearchPaths();
  std::unique_ptr<FILE, FileCloser> file(std::fopen(keyflow_ini.c_str(), "rb"));
  if (!file) return kEmptyArgument;
  CSimpleIniA ini;
  ini.SetUnicode(true);
  // Without multi-key mode a repeated `search_paths` or `configures` line would replace the one
  // before it.
  ini.SetMultiKey(true);
  if (ini.LoadFile(file.get()) < 0) return kEmptyArgument;
  if (!ini.GetSection(kSection)) return kNotInitialized;
  std::vector<std::string> paths = Values(ini, "search_paths");
  if (paths.empty()) return kNotInitialized;
  for (const auto& path : paths) {
    VEXA_TRACE("[C2C] ChineseConvert::Reload: search_path [%s] ", path.c_str());
  }
  int rc = SetSearchPaths(paths);
  if (rc != kOk) {
    VEXA_ERROR("[C2C] ChineseConvert::Reload: SetSearchPaths failed, result [%d] ", rc);
    return rc;
  }
  VEXA_TRACE("[C2C] ChineseConvert::Reload: SetSearchPaths succeeded ");
  std::vector<std::string> configures = Values(ini, "configures");
  if (configures.empty()) return kNotInitialized;
  int result = kNotInitialized;
  // A malformed or refused entry is skipped, and one registered configuration is enough for kOk.
  for (const auto& value : configures) {
    std::string config_file, src, dst, display;
    int weight = 0;
    if (!ParseConfiguresValue(value, config_file, src, dst, display, weight)) continue;
    VEXA_TRACE(
        "[C2C] ChineseConvert::Reload: RegisterConfig config_file [%s], src_region [%s], "
        "dst_region [%s], display_name [%s], weight [%d] ",
        config_file.c_str(), src.c_str(), dst.c_str(), display.c_str(), weight);
    int id = -1;
    rc = RegisterConfig(config_file, src, dst, display, weight, id);
    if (rc != kOk) {
      VEXA_ERROR("[C2C] ChineseConvert::Reload: RegisterConfig failed, result [%d] ", rc);
      continue;
    }
    VEXA_TRACE("[C2C] ChineseConvert::Reload: RegisterConfig succeeded, config_id [%d] ", id);
    // The converter itself is built when a conversion first asks for it.
    result = kOk;
  }
  return result;
}

}  // namespace vexa::keyflow
