// The key flow's commit conversion: commits and result candidates are turned
// from simplified into traditional characters while traditional output is on
// in a Chinese mode. Never fails: any problem leaves the text as it is.
#include <cstring>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {

std::string CBaseKeyFlow::ConvertCommitToTraditionalIfEnabled(const std::string& text) {
  std::string result = text;
  const bool tradition = GetContextBooleanValue(t_context_id::state_tradition);
  const char* language = GetContextStringValue(t_context_id::current_language_main);
  if (!tradition || std::strcmp(language, "zh") != 0) {
    VEXA_TRACE(
        "[C2C] no need to convert simplified chinese to traditional chinese, source: [%s], "
        "state_tradition: [%d], current_language_main: [%s] ",
        text.c_str(), tradition ? 1 : 0, language);
    return result;
  }
  int simplified = 0, traditional = 0;
  int code = d_->chinese_convert_.RegionFromString("simplified", simplified);
  if (code == 0) code = d_->chinese_convert_.RegionFromString("traditional", traditional);
  if (code == 0) code = d_->chinese_convert_.Convert(simplified, traditional, text, result);
  VEXA_TRACE(
      "[C2C] convert simplified chinese to traditional chinese finished, return code: [%d], "
      "source: [%s], result: [%s] ",
      code, text.c_str(), result.c_str());
  return result;
}

}  // namespace vexa::keyflow
