/*
 * Checks the panel service's text protocol and its settings without opening a socket or creating a
 * panel. Incoming text is followed from line splitting through request parsing and percent
 * decoding; outgoing events are compared byte for byte as JSON frames, and several are read back
 * with JsonCpp to show that they are also valid JSON. The port file test is the one that touches
 * the file system: it rebuilds a temporary folder before each case and removes it at the end.
 */
#include "lws/protocol.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "lws/port_file.h"
#include "lws/settings.h"

namespace {

using namespace vexa::panel::lws_service;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A text that does
// not parse is therefore reported, and the caller goes on with whatever was filled in.
Json::Value parse(const std::string& json) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &value, &errors))
      << json << ": " << errors;
  return value;
}

// An escape that is cut short or not hexadecimal stays as it is: "100%" and "%4" lack digits,
// "%zz1" has none. "%00x" is kept too, so no NUL byte enters the result. Digits may be in either
// case, and the bytes of "%E4%BD%A0" are decoded singly, together giving one UTF-8 character.
TEST(PercentDecode, Table) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"}, {"a%7Cb", "a|b"}, {"%23%3D%25", "#=%"},
      {"%7c", "|"},       {"100%", "100%"}, {"%4", "%4"},
      {"%zz1", "%zz1"},   {"%00x", "%00x"}, {"%E4%BD%A0", "\xe4\xbd\xa0"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

// A newline ends a line instead of separating two: "\n" alone is one empty line, and an empty text
// has no line at all.
TEST(SplitLines, Table) {
  using lines = std::vector<std::string>;
  EXPECT_EQ(split_lines("a\nb"), (lines{"a", "b"}));
  EXPECT_EQ(split_lines("a\nb\n"), (lines{"a", "b"}));  // no empty last line
  EXPECT_EQ(split_lines("a\n\nb"), (lines{"a", "", "b"}));
  EXPECT_EQ(split_lines(""), lines{});
  EXPECT_EQ(split_lines("\n"), (lines{""}));
}

// The order matters. Decoded first, the uid's %7C would become a separator and "sig=ab" would be
// split off as a parameter of its own.
TEST(RequestLine, SplitsThenDecodes) {
  // A full identity with its signature's "|" and "#" travels whole.
  tagRequest r = parse_request_line("key_down#uid=u1%23im.module%3Dfcitx4%7Csig%3Dab|code=65");
  EXPECT_EQ(r.command, "key_down");
  EXPECT_EQ(r.parameters.at("uid"), "u1#im.module=fcitx4|sig=ab");
  EXPECT_EQ(r.parameters.at("code"), "65");

  r = parse_request_line("show");  // no "#": no parameters, so no uid
  EXPECT_EQ(r.command, "show");
  EXPECT_TRUE(r.parameters.empty());

  r = parse_request_line("a#b#uid=x|uid=y");  // cut at the first "#"; later pair wins
  EXPECT_EQ(r.command, "a");
  EXPECT_EQ(r.parameters.at("b#uid"), "x");
  EXPECT_EQ(r.parameters.at("uid"), "y");
}

TEST(JsonString, EscapesPerRfc8259) {
  struct {
    // A std::string and not a C string, because the last case carries a NUL between its letters.
    std::string in;
    const char* out;
  } cases[] = {
      {"ab", "\"ab\""},
      {"\"\\", "\"\\\"\\\\\""},
      {"\x01\n\x1f", "\"\\u0001\\u000a\\u001f\""},
      {"\xe4\xbd\xa0\xe5\xa5\xbd", "\"\xe4\xbd\xa0\xe5\xa5\xbd\""},
      {"a\xff", "\"a\xef\xbf\xbd\""},  // not UTF-8: replaced, frame stays valid
      {std::string("a\0b", 3), "\"a\\u0000b\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_string(c.in), c.out);
    // Read back inside an array: a quote left unescaped would end the string early, and the array
    // would no longer parse.
    EXPECT_TRUE(parse("[" + json_string(c.in) + "]").isArray());
  }
}

// The size counts the terminating NUL, so "a\tb" is passed as 4 bytes.
std::string commit(const std::string& text) {
  return event_frame(1025, text.c_str(), text.size() + 1);
}

TEST(EventFrame, CommitTexts) {
  struct {
    std::string in;
    const char* frame;
  } cases[] = {
      {"\b", R"({"event":{"name":"Commit","id":1025},"data":{"text":"[BACKSPACE]","raw":"\\b"}})"},
      {"a\tb", R"({"event":{"name":"Commit","id":1025},"data":{"text":"ab","raw":"a\\tb"}})"},
      {"\t", R"({"event":{"name":"Commit","id":1025},"data":{"text":"    ","raw":"\\t"}})"},
      {"\"\\", R"({"event":{"name":"Commit","id":1025},"data":{"text":"\"\\","raw":"\"\\"}})"},
      {"\xe4\xbd\xa0\xe5\xa5\xbd",
       "{\"event\":{\"name\":\"Commit\",\"id\":1025},\"data\":{\"text\":\"\xe4\xbd\xa0\xe5\xa5\xbd"
       "\",\"raw\":\"\xe4\xbd\xa0\xe5\xa5\xbd\"}}"},
      {"x\x1b\x7f",
       R"({"event":{"name":"Commit","id":1025},"data":{"text":"x","raw":"x\\x1b\\x7f"}})"},
  };
  for (const auto& c : cases) {
    std::string frame = commit(c.in);
    EXPECT_EQ(frame, c.frame);
    Json::Value v = parse(frame);
    EXPECT_EQ(v["event"]["id"].asInt(), 1025);
  }
  // An injection attempt stays inside the text.
  Json::Value v = parse(commit("\",\"evil\":\"1"));
  EXPECT_EQ(v["data"]["text"].asString(), "\",\"evil\":\"1");
  EXPECT_FALSE(v["data"].isMember("evil"));
}

TEST(EventFrame, SizeChangedHeightBeforeWidth) {
  // The record is 1024 bytes of name, then the width at 1024 and the height at 1028, 4 bytes each:
  // 1032 in all. The zero fill terminates the name.
  char record[1032] = {};
  strcpy(record, "softkeyboard");
  int32_t width = 300, height = 40;
  memcpy(record + 1024, &width, 4);
  memcpy(record + 1028, &height, 4);
  std::string frame = event_frame(1031, record, sizeof record);
  EXPECT_EQ(frame, R"({"event":{"name":"SizeChanged","id":1031},"data":{"text":"softkeyboard",)"
                   R"("height":40,"width":300}})");
  // A short payload is read as a zeroed record; an unterminated name stops at 1024.
  EXPECT_EQ(parse(event_frame(1031, "ab", 2))["data"]["width"].asInt(), 0);
  // Leaves no NUL in the name field. On a little-endian machine the width 300 follows as the bytes
  // 2C 01 00 00, so a name read past its field would have 1026 characters.
  memset(record, 'n', 1024);
  EXPECT_EQ(parse(event_frame(1031, record, sizeof record))["data"]["text"].asString().size(),
            1024u);
}

TEST(EventFrame, PlainEventsAndUnknownCodes) {
  // The text ends at the first NUL although all 11 bytes are passed, so "junk" stays out of the
  // frame.
  EXPECT_EQ(event_frame(1035, "ni\"hao\0junk", 11),
            R"({"event":{"name":"Preedit","id":1035},"data":{"text":"ni\"hao"}})");
  EXPECT_EQ(event_frame(1026, nullptr, 0),
            R"({"event":{"name":"Close","id":1026},"data":{"text":""}})");
  EXPECT_EQ(event_frame(1029, "ab", 2),  // no NUL in the payload: read to its end
            R"({"event":{"name":"ShowWindow","id":1029},"data":{"text":"ab"}})");
  // One id below Commit and one above Preedit: neither has a frame, which shows as an empty
  // string.
  EXPECT_EQ(event_frame(1024, "x", 2), "");
  EXPECT_EQ(event_frame(1036, "x", 2), "");
}

}  // namespace

namespace {

// A port of 0 means no usable port, whether the input was missing, malformed, out of range or a
// literal 0. Hexadecimal is taken with either prefix: 0x1F90 is 4096 + 3840 + 144 = 8080. The long
// run of zeros is refused although its value, 80, would fit.
TEST(Settings, PortAndBool) {
  using vexa::panel::lws_service::parse_bool;
  using vexa::panel::lws_service::parse_port;
  struct {
    const char* in;
    int port;
  } ports[] = {{"8080", 8080},
               {"0x1F90", 8080},
               {"0X10", 16},
               {"", 0},
               {nullptr, 0},
               {"0x", 0},
               {"80a", 0},
               {"-1", 0},
               {"70000", 0},
               {"0", 0},
               {"0000000000000000000000000000000000000000000000000000000000000080", 0}};
  for (const auto& c : ports) EXPECT_EQ(parse_port(c.in), c.port) << (c.in ? c.in : "null");
  // An unknown word such as "nope" reads as false, just like an empty or null setting, and not as
  // an error.
  for (const char* yes : {"true", "Yes", "1", "on", "ON", "t"}) EXPECT_TRUE(parse_bool(yes));
  for (const char* no : {"false", "0", "off", "", "nope"}) EXPECT_FALSE(parse_bool(no)) << no;
  EXPECT_FALSE(parse_bool(nullptr));
}

// The port file is written only into a private folder of ours and never
// through a link another user planted there.
TEST(PortFile, NeverWritesThroughLinksOrForeignFolders) {
  namespace fs = std::filesystem;
  const fs::path root = fs::temp_directory_path() / ("vexa-port-" + std::to_string(getpid()));
  struct tagCase {
    const char* name;
    void (*prepare)(const fs::path& folder, const fs::path& victim);
    bool written;
  } cases[] = {
      {"fresh", [](const fs::path&, const fs::path&) {}, true},
      {"link at the file",
       [](const fs::path& folder, const fs::path& victim) {
         fs::create_directory(folder);
         // create_directory leaves the mode to the umask. It is set to owner only so that the
         // folder itself gives no ground for refusal and the link is what gets tested.
         fs::permissions(folder, fs::perms::owner_all);
         fs::create_symlink(victim, folder / "panel-ws");
       },
       true},  // the link is replaced, its target untouched
      {"link at the temporary file",
       [](const fs::path& folder, const fs::path& victim) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         fs::create_symlink(victim, folder / "panel-ws.tmp");
       },
       true},
      {"folder is a link",
       [](const fs::path& folder, const fs::path& victim) {
         // The link leads to an existing folder, so following it would leave panel-ws beside the
         // victim; the check after the write looks for that.
         fs::create_directory_symlink(victim.parent_path(), folder);
       },
       false},
      {"folder open to others",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::all);
       },
       false},
      {"folder of another user",
       [](const fs::path& folder, const fs::path&) {
         fs::create_directory(folder);
         fs::permissions(folder, fs::perms::owner_all);
         // Without the right to give the folder away chown fails. Removing the folder then tells
         // the loop below to skip the case.
         if (chown(folder.c_str(), 65534, 65534) != 0) fs::remove(folder);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left. remove_all deletes a link itself, not what it points to.
    fs::remove_all(root);
    fs::create_directories(root / "victim");
    const fs::path folder = root / "vexa", victim = root / "victim" / "secret";
    std::ofstream(victim) << "keep\n";
    c.prepare(folder, victim);
    if (std::string(c.name) == "folder of another user" && !fs::exists(folder)) {
      continue;  // needs root to hand the folder to another user
    }
    EXPECT_EQ(write_port_file(root.string(), 4321), c.written ? 0 : -1);
    std::ifstream victim_in(victim);
    std::string text;
    std::getline(victim_in, text);
    EXPECT_EQ(text, "keep");
    EXPECT_FALSE(fs::exists(root / "victim" / "panel-ws"));
    if (c.written) {
      struct stat info {};
      // lstat looks at the entry itself; stat would follow a link left in place to the victim,
      // which is a regular file too.
      ASSERT_EQ(lstat((folder / "panel-ws").c_str(), &info), 0);
      EXPECT_TRUE(S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      std::ifstream in(folder / "panel-ws");
      int port = 0;
      EXPECT_TRUE(in >> port);
      EXPECT_EQ(port, 4321);
      EXPECT_FALSE(fs::exists(folder / "panel-ws.tmp"));
    }
  }
  fs::remove_all(root);
}

}  // namespace
