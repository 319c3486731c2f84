// Stand-alone driver for the fuzz targets when they are not built with
// libFuzzer: replays every file of the given corpus folders, then a bounded
// number of pseudo-random inputs derived from them, through
// LLVMFuzzerTestOneInput. Deterministic, so a failure reproduces.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

std::vector<std::string> LoadCorpus(int argc, char** argv) {
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::error_code ec;
    std::filesystem::path root(argv[i]);
    if (std::filesystem::is_regular_file(root, ec)) {
      std::ifstream in(root, std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      continue;
    }
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      inputs.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  return inputs;
}

std::string Mutate(const std::string& seed, std::mt19937& rng) {
  std::string out = seed;
  const int edits = 1 + static_cast<int>(rng() % 8);
  for (int e = 0; e < edits; ++e) {
    switch (rng() % 4) {
      case 0:  // flip a byte
        if (!out.empty()) out[rng() % out.size()] = static_cast<char>(rng());
        break;
      case 1:  // insert a byte
        out.insert(out.begin() + (out.empty() ? 0 : rng() % (out.size() + 1)),
                   static_cast<char>(rng()));
        break;
      case 2:  // truncate
        if (!out.empty()) out.resize(rng() % out.size());
        break;
      default:  // duplicate a slice
        if (!out.empty()) {
          size_t at = rng() % out.size();
          out += out.substr(at, rng() % (out.size() - at + 1));
        }
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus = LoadCorpus(argc, argv);
  corpus.emplace_back();
  for (const auto& input : corpus) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::mt19937 rng(0x5eed);
  const int rounds = 20000;
  for (int i = 0; i < rounds; ++i) {
    std::string input = Mutate(corpus[rng() % corpus.size()], rng);
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
  }
  std::printf("replayed %zu corpus inputs and %d generated inputs\n", corpus.size(), rounds);
  return 0;
}
