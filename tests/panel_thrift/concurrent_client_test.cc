// The concurrent client stubs against a test server that answers as told,
// and the plain client's handling of replies that do not belong to it.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <thrift/TApplicationException.h>
#include <thrift/async/TConcurrentClientSyncInfo.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/protocol/TProtocolException.h>
#include <thrift/transport/TBufferTransports.h>
#include <thrift/transport/TSocket.h>

#include <future>

#include "InputServicePanel.h"

namespace vexa::panel::thrift {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TMessageType;

// Drives the generated client stubs over one end of a Unix socket pair while the test itself plays
// the server on the other end. A test starts a call with std::async, reads the request through
// TestServer, writes a chosen reply and then looks at what the future yields. The call needs its
// own thread because it blocks until the reply arrives, and the request is read first so that a
// reply can carry its sequence id. The concurrent client is checked for handing replies to the
// right caller and for staying dead after a bad one, the plain client for which replies it
// accepts.
std::shared_ptr<TBinaryProtocol> Over(int fd) {
  auto socket = std::make_shared<apache::thrift::transport::TSocket>(fd);
  return std::make_shared<TBinaryProtocol>(
      std::make_shared<apache::thrift::transport::TBufferedTransport>(socket));
}

// The far end of the connection: reads calls, writes chosen replies.
struct TestServer {
  std::shared_ptr<TBinaryProtocol> p;
  struct Call {
    std::string name;
    int32_t seqid;
  };
  Call Read() {
    Call c;
    TMessageType type;
    p->readMessageBegin(c.name, type, c.seqid);
    // The arguments travel as one struct. Skipping it whole works for any method and leaves the
    // stream at the start of the next request.
    p->skip(apache::thrift::protocol::T_STRUCT);
    p->readMessageEnd();
    return c;
  }
  // success < 0 leaves field 0 out.
  void Reply(const std::string& name, int32_t seqid, int32_t success,
             TMessageType type = apache::thrift::protocol::T_REPLY) {
    p->writeMessageBegin(name, type, seqid);
    p->writeStructBegin("r");
    // With -1 the struct holds nothing but the stop marker: a well-formed reply that carries no
    // result.
    if (success >= 0) {
      p->writeFieldBegin("success", apache::thrift::protocol::T_I32, 0);
      p->writeI32(success);
      p->writeFieldEnd();
    }
    p->writeFieldStop();
    p->writeStructEnd();
    p->writeMessageEnd();
    // The buffered transport holds the bytes back until the flush; without it the caller would
    // wait forever.
    p->getTransport()->flush();
  }
};

// Both clients sit on the same protocol and therefore the same socket, so a test should call
// through just one of them.
struct Pair {
  TestServer server;
  std::shared_ptr<InputServicePanelConcurrentClient> client;
  std::shared_ptr<InputServicePanelClient> plain;
  Pair() {
    int fds[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    server.p = Over(fds[1]);
    auto p = Over(fds[0]);
    client = std::make_shared<InputServicePanelConcurrentClient>(
        p, std::make_shared<apache::thrift::async::TConcurrentClientSyncInfo>());
    plain = std::make_shared<InputServicePanelClient>(p);
  }
};

TEST(ConcurrentClientTest, RepliesOutOfOrderReachTheirOwnCallers) {
  Pair pair;
  auto a = std::async(std::launch::async, [&] { return pair.client->KeyDown("u", 1); });
  // Reading the first request before the second call starts ties this sequence id to the caller
  // that expects 100.
  auto first = pair.server.Read();
  auto b = std::async(std::launch::async, [&] { return pair.client->KeyDown("u", 2); });
  auto second = pair.server.Read();
  EXPECT_NE(first.seqid, second.seqid);
  pair.server.Reply("KeyDown", second.seqid, 200);  // the later request first
  pair.server.Reply("KeyDown", first.seqid, 100);
  EXPECT_EQ(100, a.get());
  EXPECT_EQ(200, b.get());
  auto c = std::async(std::launch::async, [&] { return pair.client->KeyDown("u", 3); });
  pair.server.Reply("KeyDown", pair.server.Read().seqid, 300);
  EXPECT_EQ(300, c.get());  // still usable
}

constexpr char kDied[] = "this client died on another thread, and is now in an unusable state";

// The call runs on the test's own thread and nobody answers it, so a client that still sent
// requests would hang here instead of throwing.
void ExpectDeadAfter(Pair& pair) {
  try {
    pair.client->KeyDown("u", 9);
    ADD_FAILURE() << "a dead connection answered";
  } catch (const apache::thrift::transport::TTransportException& e) {
    // The whole text is compared so that a transport error with another cause does not pass.
    EXPECT_STREQ(kDied, e.what());
  }
}

TEST(ConcurrentClientTest, ForeignRepliesKillTheConnectionForEveryCaller) {
  struct Case {
    const char* name;
    int32_t success;
    TMessageType type;
    const char* text;
  };
  for (const Case& c :
       {Case{"Hide", 1, apache::thrift::protocol::T_REPLY, "TProtocolException: Invalid data"},
        Case{"KeyDown", -1, apache::thrift::protocol::T_REPLY, "KeyDown failed: unknown result"},
        Case{"KeyDown", 1, apache::thrift::protocol::T_CALL, "TProtocolException: Invalid data"}}) {
    Pair pair;
    auto call = std::async(std::launch::async, [&] { return pair.client->KeyDown("u", 1); });
    // The sequence id is right in every case; what is wrong is the method name, the absent result
    // or the message type.
    pair.server.Reply(c.name, pair.server.Read().seqid, c.success, c.type);
    try {
      call.get();
      ADD_FAILURE() << c.name;
    } catch (const apache::thrift::TException& e) {
      EXPECT_STREQ(c.text, e.what()) << c.name;
    }
    ExpectDeadAfter(pair);
  }
}

TEST(ConcurrentClientTest, ServiceExceptionLeavesTheConnectionUsable) {
  Pair pair;
  auto call = std::async(std::launch::async, [&] { return pair.client->Show("u", "s"); });
  const auto request = pair.server.Read();
  // Written by hand because Reply sends a result struct, while an exception message carries a
  // TApplicationException in its place.
  pair.server.p->writeMessageBegin("Show", apache::thrift::protocol::T_EXCEPTION, request.seqid);
  apache::thrift::TApplicationException("nope").write(pair.server.p.get());
  pair.server.p->writeMessageEnd();
  pair.server.p->getTransport()->flush();
  EXPECT_THROW(call.get(), apache::thrift::TApplicationException);
  auto next = std::async(std::launch::async, [&] { return pair.client->Show("u", "s"); });
  pair.server.Reply("Show", pair.server.Read().seqid, 7);
  EXPECT_EQ(7, next.get());
}

TEST(PlainClientTest, SequenceIdZeroAndForeignRepliesAreInvalidData) {
  Pair pair;
  auto call = std::async(std::launch::async, [&] { return pair.plain->KeyDown("u", 1); });
  EXPECT_EQ(0, pair.server.Read().seqid);
  // -5 + 10 is 5, which is not negative, so field 0 is written and the caller gets 5.
  pair.server.Reply("KeyDown", 99, -5 + 10);  // any seqid is taken
  EXPECT_EQ(5, call.get());
  // Hide has the wrong name with the right type, KeyDown the right name with the wrong type.
  for (const char* name : {"Hide", "KeyDown"}) {
    auto bad = std::async(std::launch::async, [&] { return pair.plain->KeyDown("u", 1); });
    pair.server.Read();
    pair.server.Reply(name, 0, 1,
                      std::string(name) == "Hide" ? apache::thrift::protocol::T_REPLY
                                                  : apache::thrift::protocol::T_ONEWAY);
    EXPECT_THROW(bad.get(), apache::thrift::protocol::TProtocolException) << name;
  }
  // The connection is the one that carried both rejected replies, so this exact error also depends
  // on their having been read to the end.
  auto missing = std::async(std::launch::async, [&] { return pair.plain->KeyDown("u", 1); });
  pair.server.Read();
  pair.server.Reply("KeyDown", 0, -1);
  try {
    missing.get();
    ADD_FAILURE();
  } catch (const apache::thrift::TApplicationException& e) {
    EXPECT_EQ(apache::thrift::TApplicationException::MISSING_RESULT, e.getType());
    EXPECT_STREQ("KeyDown failed: unknown result", e.what());
  }
}

}  // namespace
}  // namespace vexa::panel::thrift
