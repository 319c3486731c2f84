// dynamic_cast between a panel made in one shared library and the classes of
// another, as a front-end does with the client library the loader opened.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <memory>

#include "test_client_panel.h"
#include "vexa/panel/fake_panel.h"

namespace vexa::panel {
namespace {

using testing::CTestClientPanel;

TEST(PanelTypeInformation, DynamicCastWorksAcrossLibraries) {
  void* handle = dlopen(VEXA_TEST_CLIENT_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using acquire_t = IPanel* (*)(const char*);
  using destroy_t = void (*)(IPanel*);
  auto acquire = reinterpret_cast<acquire_t>(dlsym(handle, "acquire_test_client_panel"));
  auto destroy = reinterpret_cast<destroy_t>(dlsym(handle, "destroy_test_client_panel"));
  ASSERT_NE(acquire, nullptr);
  ASSERT_NE(destroy, nullptr);

  std::unique_ptr<IPanel, destroy_t> panel(acquire("carol#im.module=fcitx5|im.name=vexa"), destroy);
  auto* base = dynamic_cast<CBasePanel*>(panel.get());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->uid(), "carol");
  EXPECT_NE(dynamic_cast<CTestClientPanel*>(panel.get()), nullptr);
  EXPECT_EQ(dynamic_cast<CFakePanel*>(panel.get()), nullptr);
  EXPECT_NE(dynamic_cast<is::CEvent*>(panel.get()), nullptr);

  EXPECT_EQ(test_client_sees_base_panel(CFakePanel::acquire_instance()), 1);
  EXPECT_EQ(dynamic_cast<CTestClientPanel*>(static_cast<IPanel*>(CFakePanel::acquire_instance())),
            nullptr);
  panel.reset();
  dlclose(handle);
}

}  // namespace
}  // namespace vexa::panel
