// Whole-file text for tests that write configuration files and read what the
// system appends to its logs.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace vexa::test_files {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's content, creating its folders first.
inline void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Text appended to a file since construction.
class Tail {
 public:
  explicit Tail(std::string path) : path_(std::move(path)), start_(read_file(path_).size()) {}
  std::string text() const { return read_file(path_).substr(start_); }
  bool has(const std::string& part) const { return text().find(part) != std::string::npos; }
  size_t count(const std::string& part) const {
    std::string t = text();
    size_t n = 0;
    for (size_t at = t.find(part); at != std::string::npos; at = t.find(part, at + 1)) ++n;
    return n;
  }

 private:
  std::string path_;
  size_t start_;
};

}  // namespace vexa::test_files
