// Prediction library over a word list: after a commit it offers the rest of every
// listed word that begins with the committed text, in list order.
//
// Word list: UTF-8 text, one word per line; anything after a tab is ignored, blank
// lines and lines starting with "#" are skipped. The language-model path is accepted
// and not used.
//
// Thread safety: a predictor is used by one key flow at a time (its caller serialises).
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "vexa/keyflow/plugins.h"

namespace {

class WordListPredictor : public vexa::keyflow::IPrediction {
 public:
  explicit WordListPredictor(std::vector<std::string> words) : words_(std::move(words)) {}

  std::vector<std::string> predict(const std::vector<std::string>& context, int max_size) override {
    last_.clear();
    const std::string* prefix = LastText(context);
    if (prefix == nullptr) return last_;
    std::set<std::string> seen;
    for (const std::string& word : words_) {
      if (max_size > 0 && static_cast<int>(last_.size()) >= max_size) break;
      if (word.size() <= prefix->size() || word.compare(0, prefix->size(), *prefix) != 0) continue;
      std::string rest = word.substr(prefix->size());
      if (seen.insert(rest).second) last_.push_back(std::move(rest));
    }
    return last_;
  }

  std::string select(int index) override {
    if (index < 0 || index >= static_cast<int>(last_.size())) return "";
    return last_[static_cast<size_t>(index)];
  }

  void reset() override { last_.clear(); }

 private:
  static const std::string* LastText(const std::vector<std::string>& context) {
    for (auto it = context.rbegin(); it != context.rend(); ++it)
      if (!it->empty()) return &*it;
    return nullptr;
  }

  std::vector<std::string> words_;
  std::vector<std::string> last_;  // what the last predict returned
};

bool ReadWords(const char* path, std::vector<std::string>& words) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('\t'));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    words.push_back(line);
  }
  return true;
}

}  // namespace

// Null when the word list is not given or cannot be read.
extern "C" VEXA_KEYFLOW_PLUGIN_EXPORT vexa::keyflow::IPrediction* vexa_prediction_creater(
    const char* /*lm*/, const char* words) {
  if (words == nullptr) return nullptr;
  std::vector<std::string> list;
  if (!ReadWords(words, list)) return nullptr;
  return new WordListPredictor(std::move(list));
}

extern "C" VEXA_KEYFLOW_PLUGIN_EXPORT void vexa_prediction_releaser(
    vexa::keyflow::IPrediction* predictor) {
  std::unique_ptr<vexa::keyflow::IPrediction> owned(predictor);
}
