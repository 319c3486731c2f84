// A key flow whose ise.ini asks for the engine type "thrift", with the
// identity's engine processor running the pinyin module: "nihao" and space
// commit 你好.
#include "engine_test_util.h"
#include "engine_ui_callback.h"
#include "typing_app.h"
#include "vexa/engine/engine_client.h"
#include "vexa/utility/key.h"

namespace vexa::test_engine {
namespace {

constexpr int kValid = vexa::helper::kKeyStateValid;

TEST(ThriftEngineKeyFlow, NihaoAndSpaceCommitNihao) {
  (void)stage_engine("engine.ini", "");  // the host and the service plug-in
  (void)vexa::test_files::stage_typing_app("[runtime]\ntype=inner\n",
                                           {{"default.mode", "kb_zh_cn_pc_pinyin_26key"},
                                            {"default.language", "zh_cn"},
                                            {"repeat_key_throttle_enable", "false"},
                                            {"key_click_system_async", "false"}});
  const std::string dir = env("VEXA_APP_DIR") + "/etc/modules/im/fcitx5/vexa/";
  std::ofstream(dir + "ise.ini") << "[runtime]\ntype = thrift\n[client]\ninner = " << INNER_CLIENT
                                 << "\nthrift = " << THRIFT_CLIENT << "\n";
  const std::string uid = "frank#im.module=fcitx5|im.name=vexa|unix_domain=force.sid";
  Processor proc(dir + "ise.ini", uid);
  ASSERT_EQ(proc.code, 0);
  // The engine stays with its client library: handed back after the key
  // flow and before the processor goes.
  struct Callback : CEngineUICallbackImpl {
    using CEngineUICallbackImpl::CEngineUICallbackImpl;
    ~Callback() {
      is::engine::IEngine* engine = m_pEngine;
      delete m_pKeyflow;
      m_pKeyflow = nullptr;
      if (engine != nullptr) destroy_engine("thrift", engine);
    }
  } cb((dir + "ise.ini").c_str(), (dir + "keyflow.ini").c_str(), uid.c_str());
  ASSERT_NE(cb.m_pEngine, nullptr);
  ASSERT_NE(cb.m_pKeyflow, nullptr);
  ASSERT_TRUE(cb.set_mode("kb_zh_cn_pc_pinyin_26key", "zh_cn", eModeFrom::from_ui));
  for (char c : std::string("NIHAO")) {
    cb.put_char(c | kValid, true, 0);
    cb.put_char(c | kValid, false, 0);
  }
  tagResult r;
  ASSERT_EQ(cb.get_results(r), 1);
  EXPECT_EQ(r.composition, "ni'hao");
  EXPECT_TRUE(cb.put_char(' ' | kValid, true, 0));
  ASSERT_EQ(cb.get_results(r), 1);
  EXPECT_EQ(r.commit, "你好");
}

}  // namespace
}  // namespace vexa::test_engine
