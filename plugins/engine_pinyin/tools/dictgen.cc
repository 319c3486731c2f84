// Build-time generator of the pinyin engine's dictionary: reads a Rime
// dictionary ("phrase<TAB>pin yin<TAB>weight" lines after the "..." that ends
// its header) and writes the text form of docs/formats/pinyin-dict.md, keeping
// only well-formed entries, sorted by syllables and descending weight.
// Traditional forms (what OpenCC's t2s changes) and phrases with a character
// of the demote list (Cantonese-only characters) are demoted below the common
// simplified forms ("Demoted forms" in the format notes).
//
// Usage: vexa-pinyin-dictgen <rime .dict.yaml> <output> [<demote list>]
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <opencc/SimpleConverter.hpp>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace {

struct Entry {
  std::string syllables, text;
  unsigned long weight = 0;
};

bool parse(const std::string& line, Entry& out) {
  std::stringstream fields(line);
  std::string weight;
  if (!std::getline(fields, out.text, '\t') || !std::getline(fields, out.syllables, '\t'))
    return false;
  std::getline(fields, weight, '\t');
  if (out.text.empty() || out.syllables.empty()) return false;
  for (char c : out.syllables) {
    if (!(c >= 'a' && c <= 'z') && c != ' ') return false;
  }
  if (weight.empty()) return true;
  auto [end, ec] = std::from_chars(weight.data(), weight.data() + weight.size(), out.weight);
  return ec == std::errc() && end == weight.data() + weight.size() && out.weight <= 0xffffffffUL;
}

// The characters of a UTF-8 text, one string each.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    auto lead = static_cast<unsigned char>(text[i]);
    size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

std::unordered_set<std::string> read_demote_list(const char* path) {
  std::unordered_set<std::string> out;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.insert(line);
  }
  return out;
}

// A demoted weight: a thousandth or so of what it was, and below the weight of
// the simplified form under the same syllables.
void demote(std::vector<Entry>& entries, const std::unordered_set<std::string>& cantonese) {
  opencc::SimpleConverter t2s("t2s.json");
  std::unordered_map<std::string, unsigned long> weights;  // syllables TAB text -> weight
  for (const auto& e : entries) {
    auto& w = weights[e.syllables + '\t' + e.text];
    w = std::max(w, e.weight);
  }
  for (auto& e : entries) {
    std::string simplified = t2s.Convert(e.text);
    bool traditional = simplified != e.text;
    bool local = false;
    for (const auto& c : characters(e.text)) local = local || cantonese.count(c) != 0;
    if (!traditional && !local) continue;
    unsigned long weight = e.weight >> 10;
    auto found = traditional ? weights.find(e.syllables + '\t' + simplified) : weights.end();
    if (found != weights.end())
      weight = std::min(weight, found->second > 0 ? found->second - 1 : 0);
    e.weight = weight;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::cerr << "usage: vexa-pinyin-dictgen <rime .dict.yaml> <output> [<demote list>]\n";
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  std::vector<Entry> entries;
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (!body) {
      body = line == "...";
      continue;
    }
    Entry entry;
    if (!line.empty() && line[0] != '#' && parse(line, entry)) entries.push_back(std::move(entry));
  }
  try {
    demote(entries, argc == 4 ? read_demote_list(argv[3]) : std::unordered_set<std::string>());
  } catch (const std::exception& e) {
    std::cerr << "cannot convert with OpenCC's t2s: " << e.what() << "\n";
    return 1;
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    return std::tie(a.syllables, b.weight) < std::tie(b.syllables, a.weight);
  });
  std::string temp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    out << "# vexa pinyin dictionary 1\n";
    for (const auto& e : entries) out << e.text << '\t' << e.syllables << '\t' << e.weight << '\n';
    out.flush();
    if (!out || entries.empty()) {
      std::cerr << "cannot write " << temp << "\n";
      std::remove(temp.c_str());
      return 1;
    }
  }
  if (std::rename(temp.c_str(), argv[2]) != 0) {
    std::cerr << "cannot rename " << temp << "\n";
    return 1;
  }
  return 0;
}
