/*
 * Guesses the regional variant of a Chinese text by counting marker characters and words from four
 * fixed lists. The scores are compared in a fixed order, and the winner is returned as a
 * lower-case region name, which ChineseConvert looks up among its registered regions. On failure
 * `region` stays unchanged.
 */
#include "c2c/detector.h"

#include <algorithm>
#include <vector>

#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// Counts every occurrence, so "发发里" scores 3 against the simplified list. The search resumes
// behind each hit, which requires non-empty markers: an empty one would match at the same position
// forever.
int Score(const std::string& text, const std::vector<std::string>& markers) {
  int score = 0;
  for (const auto& marker : markers) {
    for (size_t pos = text.find(marker); pos != std::string::npos;
         pos = text.find(marker, pos + marker.size())) {
      ++score;
    }
  }
  return score;
}

}  // namespace

bool Detector::Detect(const std::string& text, std::string& region) const {
  if (text.empty()) {
    VEXA_ERROR("[C2C][Detector] detect failed: input text is empty ");
    return false;
  }
  // Each marker consists of non-ASCII characters, so pure ASCII text could not score.
  if (std::none_of(text.begin(), text.end(),
                   [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; })) {
    VEXA_ERROR("[C2C][Detector] detect failed: no non-ascii chars, text length: [%zu] ",
               text.size());
    return false;
  }
  const std::vector<std::string> simplified = {"后", "发", "复", "里", "为",
                                               "绿", "钟", "扩", "冲"};
  const std::vector<std::string> traditional = {"後", "發", "覆", "裡", "為",
                                                "綠", "鐘", "擴", "衝", "裏"};
  const std::vector<std::string> hongkong = {"冇", "嚟", "咁", "佢", "喺"};
  const std::vector<std::string> taiwan = {"臺", "軟體", "預設", "訊號", "妳"};
  const int simp = Score(text, simplified), trad = Score(text, traditional);
  const int hk = Score(text, hongkong), tw = Score(text, taiwan);
  const int main_score = std::max(simp, trad);
  const char* found = nullptr;
  bool fallback = false;
  // Hong Kong and Taiwan markers win ties against the two general lists, and Hong Kong wins a tie
  // with Taiwan. With hk 1, tw 1 and trad 1 the result is hongkong; with hk 1 and trad 2 it is
  // traditional.
  if (hk >= 1 && hk >= tw && hk >= main_score) {
    found = "hongkong";
  } else if (tw >= 1 && tw >= hk && tw >= main_score) {
    found = "taiwan";
  } else if (simp < trad) {
    found = "traditional";
  } else if (trad < simp) {
    found = "simplified";
  } else if (trad >= 1) {
    // An equal, non-zero score goes to traditional: "后後" scores 1 to 1.
    found = "traditional";
    fallback = true;
  }
  // Reached without a result only when all four scores are 0, as for "你好".
  if (!found) {
    VEXA_ERROR(
        "[C2C][Detector] detect failed: ambiguous scores, simplified: [%d], traditional: "
        "[%d], hongkong: [%d], taiwan: [%d], text length: [%zu] ",
        simp, trad, hk, tw, text.size());
    return false;
  }
  if (fallback) {
    VEXA_TRACE_SHORT(
        "[C2C][Detector] detect success via fallback: traditional, scores - simp: "
        "[%d], trad: [%d], hk: [%d], tw: [%d] ",
        simp, trad, hk, tw);
  } else {
    VEXA_TRACE_SHORT(
        "[C2C][Detector] detect success: %s, scores - simp: [%d], trad: [%d], hk: "
        "[%d], tw: [%d] ",
        found, simp, trad, hk, tw);
  }
  region = found;
  return true;
}

}  // namespace vexa::keyflow
