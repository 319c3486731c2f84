// Loading the keyboard status manager and the prediction library named by keyflow.ini,
// and the two shipped plug-ins.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "fake_engine.h"
#include "fakes.h"
#include "scratch.h"

namespace vexa::keyflow {
namespace {

using testing::FakeEngine;
using testing::TestKeyFlow;
using testing::WriteFile;

// Finds a symbol in a library that is already loaded; RTLD_NOLOAD gives null instead of loading
// it. A handle obtained this way still adds a reference and is not closed here, so the library and
// its counters stay mapped for later reads, even after a key flow lets go of it.
template <typename T>
T* Symbol(const char* library, const char* name) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
  return handle != nullptr ? static_cast<T*>(::dlsym(handle, name)) : nullptr;
}

class PluginsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::NoSessionBus();
    dir_ = testing::TestDir();
  }
  // Builds a new key flow from a rewritten ini. A plug-in that cannot be used does not make Reload
  // fail, so 0 is expected for the broken ones too. When the result is assigned over an older
  // flow, the new one loads before the old one is destroyed.
  std::unique_ptr<TestKeyFlow> Load(const std::string& sections) {
    ini_ = dir_ + "/keyflow.ini";
    WriteFile(ini_, sections);
    auto flow = std::make_unique<TestKeyFlow>(&engine_);
    EXPECT_EQ(flow->Reload(ini_.c_str(), "nobody-here", ""), 0);
    return flow;
  }
  static std::string Ksm(const std::string& path) {
    return "[KeyboardStatusManage]\npath=" + path + "\n";
  }
  static std::string Prediction(const std::string& module, const std::string& rest = "") {
    return "[PREDICTION]\nmodule=" + module + "\n" + rest;
  }

  FakeEngine engine_;
  std::string dir_, ini_;
};

// Goes through the load stage by stage: no library, no loader symbol, a loader returning null, an
// init returning -5. Only the last leaves ksm_ops set, since a failed init does not discard the
// table.
TEST_F(PluginsTest, KeyboardStatusManagerOutcomes) {
  auto flow = Load(Ksm(dir_ + "/missing.so"));
  EXPECT_EQ(flow->ksm_library_, nullptr);
  EXPECT_EQ(flow->ksm_ops, nullptr);

  flow = Load(Ksm(VEXA_TEST_PLUGIN_NONE));
  EXPECT_NE(flow->ksm_library_, nullptr) << "stays loaded";
  EXPECT_EQ(flow->ksm_ops, nullptr) << "no loader symbol";

  flow = Load(Ksm(VEXA_TEST_KSM_NULL_OPS));
  EXPECT_EQ(flow->ksm_ops, nullptr);

  flow = Load(Ksm(VEXA_TEST_KSM_FAILING_INIT));
  ASSERT_NE(flow->ksm_ops, nullptr) << "a failing init keeps the manager";
  EXPECT_EQ(flow->ksm_ops->is_shift_down(), 1);
  // The test library copies its init argument into an exported buffer, which shows that init
  // receives the path of keyflow.ini.
  EXPECT_EQ(std::string(Symbol<char>(VEXA_TEST_KSM_FAILING_INIT, "vexa_test_init_path")), ini_);
}

TEST_F(PluginsTest, PredictionOutcomesAndRelease) {
  auto flow = Load(Prediction(dir_ + "/missing.so"));
  EXPECT_EQ(flow->prediction_library_, nullptr);
  EXPECT_EQ(flow->predictor_, nullptr);

  flow = Load(Prediction(VEXA_TEST_PLUGIN_NONE, "max_size=4\n"));
  EXPECT_NE(flow->prediction_library_, nullptr);
  EXPECT_EQ(flow->predictor_, nullptr) << "no creator";
  EXPECT_EQ(flow->prediction_releaser_, nullptr);
  EXPECT_EQ(flow->prediction_max_size_, 4);

  // Only a positive number is taken: a missing value, 0 and x all end as -1.
  const struct {
    const char* rest;
    int max_size;
  } sizes[] = {{"", -1}, {"max_size=0\n", -1}, {"max_size=x\n", -1}, {"max_size=12\n", 12}};
  for (const auto& s : sizes) {
    SCOPED_TRACE(s.rest);
    // Null on the first pass if the library has not been loaded yet; the count then starts at 0,
    // like the library's own counter.
    const int* released = Symbol<int>(VEXA_TEST_PREDICTION_COUNTS, "vexa_test_released");
    const int before = released != nullptr ? *released : 0;
    flow = Load(Prediction(VEXA_TEST_PREDICTION_COUNTS, s.rest));
    EXPECT_NE(flow->predictor_, nullptr);
    EXPECT_EQ(flow->prediction_max_size_, s.max_size);
    // Destroys the flow before the counter is read, and leaves the pointer empty so that the next
    // assignment releases nothing more.
    flow.reset();
    released = Symbol<int>(VEXA_TEST_PREDICTION_COUNTS, "vexa_test_released");
    ASSERT_NE(released, nullptr);
    EXPECT_EQ(*released, before + 1) << "released with the key flow";
  }
}

// A later load that names no usable library leaves no predictor: the earlier one goes
// back to its library at once, and only once.
TEST_F(PluginsTest, ReloadWithoutALibraryReleasesTheEarlierPredictor) {
  const char* const later[] = {"", "[PREDICTION]\nmodule=/nonexistent/lib.so\n"};
  for (const char* sections : later) {
    SCOPED_TRACE(sections);
    auto flow = Load(Prediction(VEXA_TEST_PREDICTION_COUNTS));
    ASSERT_NE(flow->predictor_, nullptr);
    const int* released = Symbol<int>(VEXA_TEST_PREDICTION_COUNTS, "vexa_test_released");
    ASSERT_NE(released, nullptr);
    const int before = *released;
    WriteFile(ini_, sections);
    EXPECT_EQ(flow->Reload(ini_.c_str(), "nobody-here", ""), 0);
    EXPECT_EQ(flow->predictor_, nullptr);
    EXPECT_EQ(flow->prediction_library_, nullptr);
    EXPECT_EQ(*released, before + 1);
    flow.reset();
    // Checked again after destruction, because a predictor pointer left behind by Reload would be
    // released a second time here.
    EXPECT_EQ(*released, before + 1);
  }

  // A later library without a creator keeps the predictor, which still goes back to the
  // library that made it.
  auto flow = Load(Prediction(VEXA_TEST_PREDICTION_COUNTS));
  IPrediction* const kept = flow->predictor_;
  const int* released = Symbol<int>(VEXA_TEST_PREDICTION_COUNTS, "vexa_test_released");
  const int before = *released;
  WriteFile(ini_, Prediction(VEXA_TEST_PLUGIN_NONE));
  EXPECT_EQ(flow->Reload(ini_.c_str(), "nobody-here", ""), 0);
  EXPECT_EQ(flow->predictor_, kept);
  flow.reset();
  EXPECT_EQ(*released, before + 1);
}

TEST_F(PluginsTest, ShippedWordListPredictor) {
  const std::string words = dir_ + "/words.txt";
  // Covers a comment, a blank line and a word followed by a tab and a number, which is not part of
  // the word. After 中国 the longer words leave 人 and 人民; after 中 the limit of 2 cuts the list to 国
  // and 国人.
  WriteFile(words, "# comment\n中国\n中国人\t9\n中国人民\n\n中华\n");
  auto flow = Load(Prediction(VEXA_PREDICTION_PLUGIN, "words=" + words + "\nmax_size=2\n"));
  ASSERT_NE(flow->predictor_, nullptr);
  EXPECT_EQ(flow->predictor_->predict({"中国"}, 5), (std::vector<std::string>{"人", "人民"}));
  EXPECT_EQ(flow->predictor_->predict({"x", "中"}, 2), (std::vector<std::string>{"国", "国人"}));
  // select counts from 0 in the latest prediction, so index 2 is past its two entries and gives an
  // empty string, as index 0 does after reset.
  EXPECT_EQ(flow->predictor_->select(1), "国人");
  EXPECT_EQ(flow->predictor_->select(2), "");
  flow->predictor_->reset();
  EXPECT_EQ(flow->predictor_->select(0), "");
  EXPECT_TRUE(flow->predictor_->predict({}, 5).empty());

  flow = Load(Prediction(VEXA_PREDICTION_PLUGIN, "words=" + dir_ + "/absent.txt\n"));
  EXPECT_EQ(flow->predictor_, nullptr) << "no word list, no predictor";
}

TEST_F(PluginsTest, ShippedKeyboardStatusManagerWithoutDisplay) {
  const char* display = std::getenv("DISPLAY");
  // Copied, because unsetenv may invalidate the pointer returned by getenv.
  const std::string saved = display != nullptr ? display : "";
  ::unsetenv("DISPLAY");
  auto flow = Load(Ksm(VEXA_KBSTATUS_PLUGIN));
  // Restored before the first ASSERT, which on failure leaves the function and would keep later
  // tests without a display.
  if (!saved.empty()) ::setenv("DISPLAY", saved.c_str(), 1);
  ASSERT_NE(flow->ksm_ops, nullptr);
  EXPECT_NE(flow->ksm_ops->init(ini_.c_str()), 0) << "no display: unknown";
  EXPECT_EQ(flow->ksm_ops->is_shift_down(), 0);
  EXPECT_EQ(flow->ksm_ops->is_caps_locked(), 0);
}

}  // namespace
}  // namespace vexa::keyflow
