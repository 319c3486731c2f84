/*
 * Checks how the application folder is chosen from VEXA_APP_DIR, which strings pass as a single
 * path component, and how a user's module path is built from HOME. Environment variables belong to
 * the whole process, so the tests set them through ScopedEnv, whose destructor puts the earlier
 * state back.
 */
#include "vexa/utility/app_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace vexa::helper {
namespace {

// Restores one environment variable when it leaves scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, since setenv may invalidate the pointer getenv
    // returned. had_ tells a variable that was set but empty from one that was not set.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { had_ ? setenv(name_, old_.c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

TEST(AppDir, EnvironmentOverridesCompiledDefault) {
  {
    ScopedEnv env("VEXA_APP_DIR", nullptr);
    EXPECT_EQ(application_dir(), VEXA_APP_DIR_DEFAULT);
  }
  {
    ScopedEnv env("VEXA_APP_DIR", "");
    EXPECT_EQ(application_dir(), VEXA_APP_DIR_DEFAULT);
  }
  ScopedEnv env("VEXA_APP_DIR", "/tmp/stage/");
  EXPECT_EQ(application_dir(), "/tmp/stage");
  EXPECT_EQ(application_path("etc/modules/im"), "/tmp/stage/etc/modules/im");
  // A leading slash does not make the argument replace the folder: the two are joined with one
  // slash.
  EXPECT_EQ(application_path("/etc"), "/tmp/stage/etc");
}

TEST(AppDir, PathComponentRule) {
  for (const char* ok : {"fcitx5", "vexa-pinyin", "a.b_c-9", "...", ".hidden"}) {
    EXPECT_TRUE(is_safe_path_component(ok)) << ok;
  }
  for (const char* bad : {"", ".", "..", "a/b", "../x", "a b", "名字", "a\\b", "x\n"}) {
    EXPECT_FALSE(is_safe_path_component(bad)) << bad;
  }
  EXPECT_TRUE(path_is_under("/home/u/.config", "/home/u/.config/vexa/x"));
  EXPECT_TRUE(path_is_under("/home/u/.config/", "/home/u/.config"));
  // The text prefix matches here, but ".." would lead out of the folder.
  EXPECT_FALSE(path_is_under("/home/u/.config", "/home/u/.config/../.ssh"));
  EXPECT_FALSE(path_is_under("/home/u/.config", "/home/u/.configx"));
}

TEST(AppDir, UserModuleDirRefusesUnsafeComponents) {
  ScopedEnv home("HOME", "/home/someone");
  std::string out = "untouched";
  ASSERT_EQ(user_module_dir("fcitx5", "vexa-pinyin", out), 0);
  EXPECT_EQ(out, "/home/someone/.config/vexa/module/im/fcitx5/vexa-pinyin");
  out = "untouched";
  EXPECT_EQ(user_module_dir("..", "x", out), -1);
  EXPECT_EQ(user_module_dir("fcitx5", "../../.ssh", out), -1);
  EXPECT_EQ(user_module_dir("fcitx5", "", out), -1);
  EXPECT_EQ(out, "untouched");
  // Guards are destroyed in reverse order: this one puts back /home/someone, then the outer one
  // restores the original HOME.
  ScopedEnv relative("HOME", "relative/home");
  EXPECT_EQ(user_module_dir("fcitx5", "x", out), -1);
}

}  // namespace
}  // namespace vexa::helper
