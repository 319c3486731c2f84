// Small helpers shared by the feature tests.
#pragma once

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vexa::keyflow::testing {

// An unset variable reads as an empty string, because building a std::string from a null pointer
// is undefined.
inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

inline std::string SourcePath(const std::string& relative) {
  return Env("VEXA_SOURCE_DIR") + "/" + relative;
}

// A fresh folder under the test's scratch folder.
inline std::string ScratchDir(const std::string& name) {
  std::string dir = Env("VEXA_TEST_SCRATCH") + "/" + name;
  std::string cmd = "rm -rf '" + dir + "' && mkdir -p '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) return "";
  return dir;
}

// Replaces an existing file. The temporary stream closes at the end of the statement, so a reader
// opened next sees the whole text.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace vexa::keyflow::testing
