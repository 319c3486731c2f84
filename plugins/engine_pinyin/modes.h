// The modes the pinyin engine serves and the texts of its "modes" and
// "current_mode" answers (SimpleIni's saved form of one section).
#pragma once

#include <string>

namespace vexa::pinyin {

inline constexpr const char kMode26Key[] = "kb_zh_cn_pc_pinyin_26key";
inline constexpr const char kMode9Key[] = "kb_zh_cn_touch_pinyin_9key";
inline constexpr const char kLanguage[] = "zh_cn";

bool is_served(const std::string& mode, const std::string& language);
std::string modes_text();
std::string current_mode_text(const std::string& mode, const std::string& language);

}  // namespace vexa::pinyin
