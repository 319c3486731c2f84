// The generated structs and argument/result holders on the wire.
#include <gtest/gtest.h>
#include <thrift/protocol/TBinaryProtocol.h>
#include <thrift/transport/TBufferTransports.h>

#include <sstream>

#include "InputServicePanel.h"

namespace vexa::panel::thrift {
namespace {

using apache::thrift::protocol::TBinaryProtocol;
using apache::thrift::protocol::TType;
using apache::thrift::transport::TMemoryBuffer;

struct Wire {
  std::shared_ptr<TMemoryBuffer> buffer = std::make_shared<TMemoryBuffer>();
  TBinaryProtocol protocol{buffer};
  std::string Bytes() { return buffer->getBufferAsString(); }
};

// A struct body written field by field: (id, type, writer).
struct Field {
  int16_t id;
  TType type;
  std::function<void(TBinaryProtocol&)> value;
};

void WriteBody(Wire& w, const std::vector<Field>& fields) {
  w.protocol.writeStructBegin("x");
  for (const Field& f : fields) {
    w.protocol.writeFieldBegin("f", f.type, f.id);
    f.value(w.protocol);
    w.protocol.writeFieldEnd();
  }
  w.protocol.writeFieldStop();
  w.protocol.writeStructEnd();
}

auto Str(std::string s) {
  return [s](TBinaryProtocol& p) { p.writeString(s); };
}
auto I32(int32_t v) {
  return [v](TBinaryProtocol& p) { p.writeI32(v); };
}

TEST(WireTest, ArgumentStructEdgeCases) {
  {  // the stop marker alone: every field default, every flag clear
    Wire w;
    WriteBody(w, {});
    InputServicePanel_RewriteEngineStat_args a;
    a.read(&w.protocol);
    EXPECT_EQ("", a.uid);
    EXPECT_FALSE(a.replace);
    EXPECT_FALSE(a.__isset.uid || a.__isset.key || a.__isset.value || a.__isset.replace);
  }
  {  // a key of the wrong wire type is skipped; uid around it is read
    Wire w;
    WriteBody(w, {{2, apache::thrift::protocol::T_STRING, Str("65")},
                  {1, apache::thrift::protocol::T_STRING, Str("u")}});
    InputServicePanel_KeyDown_args a;
    a.read(&w.protocol);
    EXPECT_EQ(0, a.key);
    EXPECT_FALSE(a.__isset.key);
    EXPECT_EQ("u", a.uid);
  }
  {  // an unknown id is skipped whatever its type; the fields around it are read
    Wire w;
    WriteBody(w, {{1, apache::thrift::protocol::T_STRING, Str("u")},
                  {9, apache::thrift::protocol::T_STRING, Str("junk")},
                  {9, apache::thrift::protocol::T_I32, I32(3)},
                  {3, apache::thrift::protocol::T_I32, I32(-4)},
                  {4, apache::thrift::protocol::T_I32, I32(5)}});
    InputServicePanel_Move_args a;
    a.read(&w.protocol);
    EXPECT_EQ("u", a.uid);
    EXPECT_EQ(-4, a.x);
    EXPECT_EQ(5, a.y);
    EXPECT_FALSE(a.__isset.name);
  }
  {  // replace missing reads as false; a repeated field keeps the last value
    Wire w;
    WriteBody(w, {{2, apache::thrift::protocol::T_STRING, Str("k1")},
                  {2, apache::thrift::protocol::T_STRING, Str("k2")}});
    InputServicePanel_RewriteEngineStat_args a;
    a.replace = true;
    a.read(&w.protocol);
    EXPECT_EQ("k2", a.key);
    EXPECT_TRUE(a.replace);  // untouched: the holder keeps what it had
  }
}

TEST(WireTest, ResultsAndEventLists) {
  {  // a result whose flag is clear is the stop marker alone
    Wire w;
    InputServicePanel_Show_result r;
    r.write(&w.protocol);
    EXPECT_EQ(std::string(1, '\0'), w.Bytes());
  }
  Wire w;
  InputServicePanel_AcquireEvent_result empty;
  empty.__isset.success = true;
  empty.write(&w.protocol);
  // Field 0 list header: element type T_STRUCT (12) and count 0.
  EXPECT_EQ(std::string("\x0f\x00\x00\x0c\x00\x00\x00\x00\x00", 9), w.Bytes());
  std::vector<Event> target(3);
  InputServicePanel_AcquireEvent_presult p;
  p.success = &target;
  p.read(&w.protocol);
  EXPECT_TRUE(p.__isset.success);
  EXPECT_TRUE(target.empty());
}

TEST(WireTest, EventPayloadWithZeroBytesKeepsItsLength) {
  Wire w;
  Event e;
  e.__set_event(1031);
  e.__set_data(std::string("a\0b\0\0c", 6));
  e.write(&w.protocol);
  Event back;
  back.read(&w.protocol);
  EXPECT_EQ(1031, back.event);
  EXPECT_EQ(std::string("a\0b\0\0c", 6), back.data);
}

TEST(WireTest, TextForms) {
  Event e;
  e.__set_event(1025);
  e.__set_data("abc");
  WindowRect r;
  r.__set_x(-1);
  r.__set_y(-1);
  RenderData d;
  d.__set_width(2);
  d.__set_height(3);
  std::ostringstream out;
  out << e << "|" << r << "|" << d;
  EXPECT_EQ(
      "Event(event=1025, data=abc)|WindowRect(x=-1, y=-1, width=0, height=0)|"
      "RenderData(data=, width=2, height=3)",
      out.str());
}

}  // namespace
}  // namespace vexa::panel::thrift
