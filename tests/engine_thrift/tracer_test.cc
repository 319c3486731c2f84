// The traced processor factory in process: connection and request numbering,
// the lines of a good call and of handler exceptions, the close hint.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "InputServiceEngine.h"
#include "conn_tracing.h"
#include "event_log.h"

namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::transport::TMemoryBuffer;
namespace thrift = is::engine::thrift;

// The Null base answers page_down without doing anything, which gives the test its good call. The
// two overrides cover both kinds of failure: an int, which is no std::exception, and a
// runtime_error whose text holds a newline.
struct Throwing : thrift::InputServiceEngineNull {
  int32_t clear(const std::string&) override { throw 42; }
  int32_t page_up(const std::string&) override { throw std::runtime_error("engine said\nno"); }
};

std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ConnectionTracing, LinesOfOneConnection) {
  const std::string path = std::string(getenv("VEXA_TEST_SCRATCH")) + "/conn.log";
  // The checks search the whole file and expect it to begin with seq=1, so lines left from an
  // earlier run would mislead them.
  std::remove(path.c_str());
  setenv("VEXA_THRIFT_CONN_EVENT_LOG", path.c_str(), 1);
  vexa::engine_log::ResetForTesting();
  thrift::VEXAInputServiceEngineProcessorFactory factory(std::make_shared<Throwing>());
  auto in = std::make_shared<TMemoryBuffer>();
  auto out = std::make_shared<TMemoryBuffer>();
  auto iprot = std::make_shared<TBinaryProtocol>(in);
  auto oprot = std::make_shared<TBinaryProtocol>(out);
  apache::thrift::TConnectionInfo info{iprot, oprot, in};
  auto processor = factory.getProcessor(info);
  // Only the send halves of this client are used. It shares iprot with the processor, so each
  // request written into the buffer is read back by the next process call; the replies gather in
  // `out` and are not read.
  thrift::InputServiceEngineClient writer(iprot);  // writes requests into `in`
  writer.send_page_down("u");
  EXPECT_TRUE(processor->process(iprot, oprot, nullptr));
  writer.send_page_up("u");  // standard exception: answered as an application exception
  EXPECT_TRUE(processor->process(iprot, oprot, nullptr));
  writer.send_clear("u");  // anything else passes through unchanged
  EXPECT_THROW(processor->process(iprot, oprot, nullptr), int);
  // Dropping the processor ends the connection, so this must come before the log is read: the
  // close line is expected in it.
  processor.reset();
  const std::string text = read_text(path);
  const auto at = [&](const std::string& what) { return text.find(what); };
  EXPECT_NE(at("event=conn_open reason=processor_factory_get_processor conn_id=1 active_conns=1"),
            std::string::npos)
      << text;
  // A memory buffer has no socket behind it, so the peer fields stay empty and the port is -1.
  EXPECT_NE(at("socket=\"\" peer_host=\"\" peer_address=\"\" peer_port=-1 close_hint=\"\""),
            std::string::npos);
  EXPECT_NE(at("event=rpc_enter reason=rpc_dispatch_begin conn_id=1"), std::string::npos);
  EXPECT_NE(at("req_seq=1 method=page_down"), std::string::npos);
  EXPECT_NE(at("event=rpc_leave reason=rpc_dispatch_success"), std::string::npos);
  EXPECT_NE(at("reason=rpc_dispatch_exception conn_id=1"), std::string::npos);
  // The newline thrown by page_up is expected as a backslash and an n, which keeps the event on
  // one line.
  EXPECT_NE(at("detail=\"engine said\\nno\""), std::string::npos) << text;
  EXPECT_NE(at("reason=rpc_dispatch_exception_unknown conn_id=1"), std::string::npos);
  EXPECT_NE(at("req_seq=3 method=clear"), std::string::npos);
  EXPECT_NE(at("detail=\"unknown non-std exception\""), std::string::npos);
  EXPECT_NE(at("event=conn_close reason=processor_shared_ptr_release conn_id=1 active_conns=0"),
            std::string::npos);
  EXPECT_NE(at("last_req_seq=3, last_method=clear, last_state=exception_unknown"),
            std::string::npos);
  // Requests that threw also count as left, so the close reports nothing in flight and no anomaly
  // line appears.
  EXPECT_NE(at("suspect_inflight_no_leave=false"), std::string::npos);
  EXPECT_EQ(at("conn_anomaly"), std::string::npos);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  EXPECT_EQ(text.rfind("seq=1 ", 0), 0u);
  EXPECT_EQ(thrift::ActiveTracedConnections(), 0);
}

}  // namespace
