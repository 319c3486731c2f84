// Benchmark corpora: Debian's luna-pinyin dictionary (when installed) and a
// generated corpus of one million codes.
#pragma once

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vexa::fldb::bench {

struct Entry {
  std::string code;
  std::string phrase;
};

struct Corpus {
  std::string name;
  std::vector<Entry> entries;      // sorted by code
  std::vector<std::string> codes;  // distinct codes
};

// Call once, after the last entry is added. Sorting makes equal codes adjacent, so comparing with
// the last one is enough: a, a, b gives a, b. The order of phrases within a code is unspecified.
inline void Finish(Corpus* c) {
  std::sort(c->entries.begin(), c->entries.end(),
            [](const Entry& a, const Entry& b) { return a.code < b.code; });
  for (const Entry& e : c->entries) {
    if (c->codes.empty() || c->codes.back() != e.code) c->codes.push_back(e.code);
  }
}

// "text<TAB>code[<TAB>weight]" lines after the YAML header ("..."); the
// syllables of a code are joined without spaces.
inline Corpus LoadRimeDict(const std::string& path) {
  Corpus c;
  c.name = "luna";
  // A file that cannot be opened yields an empty corpus.
  std::ifstream in(path);
  std::string line;
  bool body = false;
  while (std::getline(in, line)) {
    if (!body) {
      body = line == "...";
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    const size_t t1 = line.find('\t');
    if (t1 == std::string::npos) continue;
    const size_t t2 = line.find('\t', t1 + 1);
    // For "text<TAB>ni hao<TAB>5" the tabs are at 4 and 11, so six characters from 5 are taken and
    // become "nihao".
    std::string code =
        line.substr(t1 + 1, t2 == std::string::npos ? std::string::npos : t2 - t1 - 1);
    code.erase(std::remove(code.begin(), code.end(), ' '), code.end());
    if (code.empty()) continue;
    c.entries.push_back({code, line.substr(0, t1)});
  }
  Finish(&c);
  return c;
}

// The fixed seed gives the same corpus on each run. The argument counts entries; random codes may
// coincide, leaving fewer distinct ones.
inline Corpus Generated(size_t codes) {
  Corpus c;
  // 1000000 gives "gen1m" and 100000 gives "gen100k".
  c.name = codes % 1000000 == 0 ? "gen" + std::to_string(codes / 1000000) + "m"
                                : "gen" + std::to_string(codes / 1000) + "k";
  std::mt19937_64 rng(12345);
  c.entries.reserve(codes);
  for (size_t i = 0; i < codes; ++i) {
    std::string code;
    // 3 to 10 letters, before the final digit.
    const size_t len = 3 + rng() % 8;
    for (size_t k = 0; k < len; ++k) code += char('a' + rng() % 26);
    c.entries.push_back({code + std::to_string(i % 10), "phrase" + std::to_string(i)});
  }
  Finish(&c);
  return c;
}

}  // namespace vexa::fldb::bench
