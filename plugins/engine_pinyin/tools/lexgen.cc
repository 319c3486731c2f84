// Build-time writer of the shipped pinyin lexicon image: reads the dictionary
// text form (docs/formats/pinyin-dict.md) and lays out the structure the
// decoder reads, so that the module maps it instead of building it at open.
//
// Usage: vexa-pinyin-lexgen <dictionary text> <image>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "dictionary_load.h"

namespace {

bool write_file(const std::string& path, const std::string& bytes) {
  std::string temp = path + ".tmp";
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) return false;
  bool ok = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() &&
            std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
  ok = std::fclose(out) == 0 && ok;
  if (ok && std::rename(temp.c_str(), path.c_str()) == 0) return true;
  std::remove(temp.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: vexa-pinyin-lexgen <dictionary text> <image>\n";
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::string image = vexa::pinyin::image_from_text(text.str());
  if (!in || image.empty() || !write_file(argv[2], image)) {
    std::cerr << "cannot write the pinyin lexicon image " << argv[2] << "\n";
    return 1;
  }
  return 0;
}
