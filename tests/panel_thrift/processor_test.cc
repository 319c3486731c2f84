// The generated processor in front of a handler: dispatch by exact name,
// exception replies, and messages that end a connection.
#include <gtest/gtest.h>
#include <thrift/TApplicationException.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <stdexcept>

#include "InputServicePanel.h"

namespace vexa::panel::thrift {
namespace {

using apache::thrift::TApplicationException;
using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;
using apache::thrift::transport::TMemoryBuffer;

class StubHandler : public InputServicePanelNull {
 public:
  int32_t Show(const std::string&, const std::string& name) override {
    if (name == "boom") throw std::runtime_error("oops");
    return 42;
  }
};

struct Exchange {
  std::shared_ptr<TMemoryBuffer> in = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TMemoryBuffer> out = std::make_shared<TMemoryBuffer>();
  std::shared_ptr<TBinaryProtocol> in_p = std::make_shared<TBinaryProtocol>(in);
  std::shared_ptr<TBinaryProtocol> out_p = std::make_shared<TBinaryProtocol>(out);
  InputServicePanelProcessor processor{std::make_shared<StubHandler>()};

  void Send(const std::string& name, TMessageType type, int32_t seqid, const std::string& arg) {
    TBinaryProtocol p(in);
    p.writeMessageBegin(name, type, seqid);
    InputServicePanel_Show_pargs args;
    const std::string uid = "u";
    args.uid = &uid;
    args.name = &arg;
    args.write(&p);
    p.writeMessageEnd();
  }
  bool Process() { return processor.process(in_p, out_p, nullptr); }
  // Reads one answer: its header, then the exception or the i32 result.
  void Receive(std::string& name, TMessageType& type, int32_t& seqid, TApplicationException& x,
               int32_t& result) {
    out_p->readMessageBegin(name, type, seqid);
    if (type == apache::thrift::protocol::T_EXCEPTION) {
      x.read(out_p.get());
    } else {
      InputServicePanel_Show_presult r;
      r.success = &result;
      r.read(out_p.get());
    }
    out_p->readMessageEnd();
  }
};

TEST(ProcessorTest, UnknownNamesGetAnExceptionAndTheConnectionGoesOn) {
  Exchange e;
  for (const char* name : {"ShowX", "show"}) {
    e.Send(name, apache::thrift::protocol::T_CALL, 17, "status");
    EXPECT_TRUE(e.Process());
    std::string got;
    TMessageType type;
    int32_t seqid = 0, result = 0;
    TApplicationException x;
    e.Receive(got, type, seqid, x, result);
    EXPECT_EQ(name, got);
    EXPECT_EQ(apache::thrift::protocol::T_EXCEPTION, type);
    EXPECT_EQ(17, seqid);
    EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, x.getType());
    EXPECT_EQ(std::string("Invalid method name: '") + name + "'", x.what());
  }
  e.Send("Show", apache::thrift::protocol::T_CALL, 18, "status");
  EXPECT_TRUE(e.Process());
  std::string got;
  TMessageType type;
  int32_t seqid = 0, result = 0;
  TApplicationException x;
  e.Receive(got, type, seqid, x, result);
  EXPECT_EQ(apache::thrift::protocol::T_REPLY, type);
  EXPECT_EQ(42, result);
}

TEST(ProcessorTest, HandlerExceptionBecomesAnExceptionReply) {
  Exchange e;
  e.Send("Show", apache::thrift::protocol::T_CALL, 3, "boom");
  EXPECT_TRUE(e.Process());
  std::string got;
  TMessageType type;
  int32_t seqid = 0, result = 0;
  TApplicationException x;
  e.Receive(got, type, seqid, x, result);
  EXPECT_EQ(apache::thrift::protocol::T_EXCEPTION, type);
  EXPECT_EQ(TApplicationException::UNKNOWN, x.getType());
  EXPECT_STREQ("oops", x.what());
}

TEST(ProcessorTest, OnewayIsAnsweredAndReplyMessagesEndTheConnection) {
  Exchange e;
  e.Send("Show", apache::thrift::protocol::T_ONEWAY, 5, "status");
  EXPECT_TRUE(e.Process());
  EXPECT_GT(e.out->available_read(), 0u);
  for (TMessageType type :
       {apache::thrift::protocol::T_REPLY, apache::thrift::protocol::T_EXCEPTION}) {
    Exchange f;
    f.Send("Show", type, 6, "status");
    EXPECT_FALSE(f.Process());
    EXPECT_EQ(0u, f.out->available_read());
  }
}

}  // namespace
}  // namespace vexa::panel::thrift
