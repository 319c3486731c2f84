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

// Drives the generated processor over two memory buffers, so dispatch and replies are checked
// without a socket or a server. A test writes a request into one buffer, lets the processor hand
// it to the stub handler, then decodes the answer from the other. The steps must run in that
// order, once per message, because both buffers keep unread bytes for whatever is read next.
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

  // Writes the argument struct of Show whatever the message name, so a call with an unknown name
  // still has a well-formed body for the processor to skip.
  void Send(const std::string& name, TMessageType type, int32_t seqid, const std::string& arg) {
    TBinaryProtocol p(in);
    p.writeMessageBegin(name, type, seqid);
    InputServicePanel_Show_pargs args;
    const std::string uid = "u";
    // The pargs struct holds pointers only; both strings must live until write returns.
    args.uid = &uid;
    args.name = &arg;
    args.write(&p);
    p.writeMessageEnd();
  }
  // False means the connection should end; an exception reply still gives true.
  bool Process() { return processor.process(in_p, out_p, nullptr); }
  // One answer: its header, then the exception or the i32 result.
  struct Answer {
    std::string name;
    TMessageType type{};
    int32_t seqid = 0;
    int32_t result = 0;
    TApplicationException exception;
  };
  // Needs an answer waiting in the out buffer: reading a message header from an empty one throws.
  Answer Receive() {
    Answer a;
    out_p->readMessageBegin(a.name, a.type, a.seqid);
    if (a.type == apache::thrift::protocol::T_EXCEPTION) {
      a.exception.read(out_p.get());
    } else {
      InputServicePanel_Show_presult r;
      // The read stores the value straight into the answer through this pointer.
      r.success = &a.result;
      r.read(out_p.get());
    }
    out_p->readMessageEnd();
    return a;
  }
};

TEST(ProcessorTest, UnknownNamesGetAnExceptionAndTheConnectionGoesOn) {
  Exchange e;
  // "show" differs from the real method in case alone, so it pins the exact match.
  for (const char* name : {"ShowX", "show"}) {
    e.Send(name, apache::thrift::protocol::T_CALL, 17, "status");
    EXPECT_TRUE(e.Process());
    const auto a = e.Receive();
    EXPECT_EQ(name, a.name);
    EXPECT_EQ(apache::thrift::protocol::T_EXCEPTION, a.type);
    EXPECT_EQ(17, a.seqid);
    EXPECT_EQ(TApplicationException::UNKNOWN_METHOD, a.exception.getType());
    EXPECT_EQ(std::string("Invalid method name: '") + name + "'", a.exception.what());
  }
  // Same buffers as the refused calls: this one parses only if their arguments were consumed to
  // the end.
  e.Send("Show", apache::thrift::protocol::T_CALL, 18, "status");
  EXPECT_TRUE(e.Process());
  const auto a = e.Receive();
  EXPECT_EQ(apache::thrift::protocol::T_REPLY, a.type);
  EXPECT_EQ(42, a.result);
}

TEST(ProcessorTest, HandlerExceptionBecomesAnExceptionReply) {
  Exchange e;
  e.Send("Show", apache::thrift::protocol::T_CALL, 3, "boom");
  EXPECT_TRUE(e.Process());
  const auto a = e.Receive();
  EXPECT_EQ(apache::thrift::protocol::T_EXCEPTION, a.type);
  EXPECT_EQ(TApplicationException::UNKNOWN, a.exception.getType());
  EXPECT_STREQ("oops", a.exception.what());
}

TEST(ProcessorTest, OnewayIsAnsweredAndReplyMessagesEndTheConnection) {
  Exchange e;
  e.Send("Show", apache::thrift::protocol::T_ONEWAY, 5, "status");
  EXPECT_TRUE(e.Process());
  EXPECT_GT(e.out->available_read(), 0u);
  for (TMessageType type :
       {apache::thrift::protocol::T_REPLY, apache::thrift::protocol::T_EXCEPTION}) {
    // A fresh pair of buffers, since the one above still holds the unread oneway answer and would
    // spoil the check for zero bytes.
    Exchange f;
    f.Send("Show", type, 6, "status");
    EXPECT_FALSE(f.Process());
    EXPECT_EQ(0u, f.out->available_read());
  }
}

}  // namespace
}  // namespace vexa::panel::thrift
