// The Thrift engine client's event thread against a real engine processor:
// destroying the engine while its long poll waits ends the poll at once.
#include <memory>

#include "engine_test_util.h"

namespace vexa::test_engine {
namespace {

TEST(ThriftEngineClientThreads, DestroyDuringAPollDoesNotWaitForTheService) {
  const std::string ini = stage_engine("engine.ini", "");
  for (int round = 0; round < 3; ++round) {
    // A processor each: a poll the processor still serves for a gone
    // connection would take the next event.
    const std::string uid = fresh_uid() + "#unix_domain=force.sid";
    Processor proc(ini, uid);
    ASSERT_EQ(proc.code, 0);
    EventRecorder events;  // outlives the engine
    std::unique_ptr<is::engine::IEngine, void (*)(is::engine::IEngine*)> engine(
        acquire_engine_client(ini.c_str(), uid.c_str()), &destroy_engine_client);
    ASSERT_NE(engine, nullptr);
    events.install(engine.get());
    ASSERT_EQ(engine->set_mode("kb_en_26key", "en_us"), 0);
    std::vector<int> out;
    ASSERT_EQ(engine->push_chars({'a'}, out), 0);
    ASSERT_EQ(events.wait_for(1).size(), 1u);  // the thread polls again right after
    const auto begin = std::chrono::steady_clock::now();
    engine.reset();
    // The processor answers an idle poll after 5 s; the client must not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2500ms);
  }
}

}  // namespace
}  // namespace vexa::test_engine
