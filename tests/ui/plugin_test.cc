// Plug-in loading.
#include <gtest/gtest.h>

#include <filesystem>

#include "ui_test_util.h"
#include "vexa/ui/ui_app.h"

namespace {

// The manager is shared by the whole process, so counts are compared with the value at the start
// rather than with fixed numbers. The three refusals are a library without the factory function, a
// path that doesn't exist and a null name; none of them may change the count.
TEST(Plugins, LoadingNeedsCreateControlAndRegistersOnce) {
  const int before = GlobalManager::GetPluginCount();
  EXPECT_FALSE(GlobalManager::LoadPlugin(VEXA_TEST_NO_FACTORY_PLUGIN));
  EXPECT_FALSE(GlobalManager::LoadPlugin("/nonexistent/plugin.so"));
  EXPECT_FALSE(GlobalManager::LoadPlugin(nullptr));
  EXPECT_EQ(GlobalManager::GetPluginCount(), before);
  EXPECT_TRUE(GlobalManager::LoadPlugin(VEXA_TEST_PLUGIN));
  const int loaded = GlobalManager::GetPluginCount();
  EXPECT_GE(loaded, 1);
  EXPECT_TRUE(GlobalManager::LoadPlugin(VEXA_TEST_PLUGIN));
  EXPECT_EQ(GlobalManager::GetPluginCount(), loaded) << "the same library registers once";
  // The factory returns an object made with new, so the caller owns it and the unique_ptr frees
  // it.
  std::unique_ptr<CUIControl> key(GlobalManager::CreatePluginControl("RecordingKey"));
  ASSERT_NE(key, nullptr);
  EXPECT_STREQ(key->GetClass(), "RecordingKeyUI");
  EXPECT_EQ(GlobalManager::CreatePluginControl("NoSuchTag"), nullptr);
}

TEST(Plugins, RelativeNamesResolveInThePluginsFolder) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(vexa::ui::test::ScratchDir()) / "plugins";
  fs::create_directories(dir / "sub");
  // Overwriting lets the test run again on a scratch folder that still holds earlier copies;
  // without it copy_file would throw.
  fs::copy_file(VEXA_TEST_PLUGIN, dir / "sub" / "libcopy.so", fs::copy_options::overwrite_existing);
  fs::copy_file(VEXA_TEST_NO_FACTORY_PLUGIN, dir / "libnofactory.so",
                fs::copy_options::overwrite_existing);
  const int before = GlobalManager::GetPluginCount();
  EXPECT_FALSE(GlobalManager::SetPluginsDir((dir / "absent").c_str()));
  EXPECT_TRUE(GlobalManager::SetPluginsDir(dir.c_str()));
  EXPECT_EQ(GlobalManager::GetPluginCount(), before) << "setting the folder loads nothing";
  EXPECT_TRUE(GlobalManager::LoadPlugin("sub/libcopy.so"));
  EXPECT_FALSE(GlobalManager::LoadPlugin("libnofactory.so"));
  EXPECT_FALSE(GlobalManager::LoadPlugin("libvexa-ui-testplugin.so")) << "not in the folder";
  // Only sub/libcopy.so was added. Being a separate file, it counts as a new library even if the
  // original is already loaded.
  EXPECT_EQ(GlobalManager::GetPluginCount(), before + 1);
}

}  // namespace
