// Build-time generator of the pinyin engine's dictionary: reads a Rime
// dictionary ("phrase<TAB>pin yin<TAB>weight" lines after the "..." that ends
// its header) and writes the text form of docs/formats/pinyin-dict.md, keeping
// only well-formed entries, sorted by syllables and descending weight.
//
// Usage: vexa-pinyin-dictgen <rime .dict.yaml> <output>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <tuple>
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vexa-pinyin-dictgen <rime .dict.yaml> <output>\n";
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
