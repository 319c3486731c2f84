// The switch parser's three rules and the run-time library owner.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "vexa/utility/env_switch.h"
#include "vexa/utility/shared_library.h"

namespace {

using vexa::helper::SharedLibrary;
using vexa::helper::switch_value_on;
using vexa::helper::SwitchRule;

// A value and the answer expected under kOnWord, kNotOffWord and kLeadingOn, in that order. "10"
// gives false, true, true: it is no on-word, it is no off-word, and it begins with 1.
struct SwitchCase {
  const char* value;
  bool on_word, not_off_word, leading_on;
};

// Unset and empty are off under all three rules. Case matters: "off" is an off-word but "Off" is
// not, so kNotOffWord reads the latter as on. kLeadingOn accepts "one" but not "o".
TEST(EnvSwitchTest, EachRuleReadsValuesAsItsUsersExpect) {
  const SwitchCase cases[] = {
      {nullptr, false, false, false}, {"", false, false, false},      {"1", true, true, true},
      {"0", false, false, false},     {"true", true, true, true},     {"TRUE", true, true, true},
      {"True", true, true, true},     {"false", false, false, false}, {"yes", true, true, false},
      {"YES", true, true, false},     {"on", true, true, true},       {"ON", true, true, true},
      {"off", false, false, false},   {"Off", false, true, false},    {"10", false, true, true},
      {"one", false, true, true},     {"o", false, true, false},      {"no", false, true, false},
  };
  for (const SwitchCase& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    EXPECT_EQ(switch_value_on(c.value, SwitchRule::kOnWord), c.on_word);
    EXPECT_EQ(switch_value_on(c.value, SwitchRule::kNotOffWord), c.not_off_word);
    EXPECT_EQ(switch_value_on(c.value, SwitchRule::kLeadingOn), c.leading_on);
  }
}

TEST(EnvSwitchTest, ReadsTheEnvironmentOnEveryCall) {
  ::setenv("VEXA_TEST_SWITCH", "on", 1);
  EXPECT_TRUE(vexa::helper::env_switch_on("VEXA_TEST_SWITCH", SwitchRule::kOnWord));
  ::unsetenv("VEXA_TEST_SWITCH");
  // kNotOffWord is the most lenient rule in the table, yet an unset variable must still be off. A
  // remembered "on" from the call above would fail here.
  EXPECT_FALSE(vexa::helper::env_switch_on("VEXA_TEST_SWITCH", SwitchRule::kNotOffWord));
}

// libm is in every process that links the C++ runtime, so loading it only
// changes its reference count.
constexpr const char* kLibrary = "libm.so.6";

TEST(SharedLibraryTest, LoadsFindsSymbolsAndClosesOnce) {
  SharedLibrary library(kLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(library.loaded()) << library.error();
  EXPECT_NE(library.symbol("cos"), nullptr);
  EXPECT_EQ(library.symbol_as<double (*)(double)>("cos")(0.0), 1.0);
  EXPECT_EQ(library.symbol("no_such_symbol_here"), nullptr);
  EXPECT_FALSE(library.error().empty());

  // Moving hands over the handle and leaves the source empty, so the two owners do not both close
  // it.
  SharedLibrary moved(std::move(library));
  EXPECT_FALSE(library.loaded());
  EXPECT_TRUE(moved.loaded());
  EXPECT_EQ(moved.close(), 0);
  EXPECT_FALSE(moved.loaded());
  EXPECT_EQ(moved.close(), 0);  // closing twice is harmless
}

TEST(SharedLibraryTest, AFailedLoadSaysWhy) {
  SharedLibrary library("/nonexistent/libvexa-nothing.so", RTLD_NOW);
  EXPECT_FALSE(library.loaded());
  EXPECT_NE(library.error().find("libvexa-nothing"), std::string::npos);
  // A null handle passed to dlsym means a global search in glibc, which could find cos in the
  // already loaded libm. An empty owner has to answer null instead.
  EXPECT_EQ(library.symbol("cos"), nullptr);
}

TEST(SharedLibraryTest, ReleaseKeepsTheLibraryLoaded) {
  void* handle = nullptr;
  {
    SharedLibrary library(kLibrary, RTLD_NOW | RTLD_LOCAL);
    // After release the destructor must not close the library; the caller owns the handle and owes
    // the dlclose below.
    handle = library.release();
    EXPECT_FALSE(library.loaded());
  }
  ASSERT_NE(handle, nullptr);
  EXPECT_NE(::dlsym(handle, "cos"), nullptr);
  EXPECT_EQ(::dlclose(handle), 0);
}

}  // namespace
