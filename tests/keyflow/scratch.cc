/*
 * Gives a gtest case an emptied folder named after it, whole-file reads and writes, the login name
 * and a bus address that leads nowhere. The folder name comes from the running test, so it can be
 * asked for only while one runs.
 */
#include "scratch.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vexa::keyflow::testing {

std::string TestDir() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const char* base = std::getenv("VEXA_TEST_SCRATCH");
  std::string leaf = std::string(info->test_suite_name()) + "." + info->name();
  // Parameterized tests carry slashes in their names; Suite/0.Case/1 must become the one folder
  // Suite_0.Case_1, not a nested path.
  for (char& c : leaf)
    if (c == '/') c = '_';
  const std::string dir = std::string(base != nullptr ? base : "/tmp") + "/" + leaf;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string LoginName() {
  const struct passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr ? pw->pw_name : "default";
}

void NoSessionBus() { ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus", 1); }

}  // namespace vexa::keyflow::testing
