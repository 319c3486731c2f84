// The custom-phrase text list: "code,pos=phrase" lines, where a header with an
// empty phrase opens a block of verbatim lines.
#include <cctype>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "exchange_internal.h"

namespace vexa::keyflow::custom_phrase {
namespace {

// Parses the text list in one pass over its lines. TakeHeader turns a header into a finished entry
// or, when its phrase is empty, into an open Block that gathers the lines after it. The next
// header or the end of the data closes the block, and Sink receives entries in file order. Lines
// outside a block that are no header are dropped.
std::string_view Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

bool IsHeader(std::string_view trimmed) {
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos) return false;
  const size_t comma = trimmed.find(',');
  // The comma must precede the first "=": "ab,2=x" is a header, "a=b,c" is not. A block line of
  // the header form therefore ends the block.
  return comma != std::string_view::npos && comma < eq;
}

// Where the entries go, with the line each starts on when asked for.
struct Sink {
  std::vector<CustomEntry>* out;
  std::vector<size_t>* lines;
  void Add(CustomEntry entry, size_t line) {
    out->push_back(std::move(entry));
    // Pushed together with the entry, so both vectors keep matching indexes if they started out
    // equal in length.
    if (lines) lines->push_back(line);
  }
};

struct Block {
  bool open = false;
  CustomEntry entry;
  size_t line = 0;
  std::string text;
  bool has_lines = false;

  void Close(Sink* out) {
    if (!open) return;
    entry.phrase = std::move(text);
    out->Add(std::move(entry), line);
    *this = Block();
  }
  void Add(std::string_view line) {
    // has_lines, not text.empty(), decides on the separator: a blank line followed by "a" must
    // give "\na".
    if (has_lines) text.push_back('\n');
    text.append(line);
    has_lines = true;
  }
};

void TakeHeader(std::string_view trimmed, size_t line, Block* block, Sink* out) {
  // Closing comes first, so the earlier entry keeps its place, and a header with a bad position
  // still ends the block; the lines after it are then dropped.
  block->Close(out);
  const size_t eq = trimmed.find('=');
  const std::string_view key = trimmed.substr(0, eq);
  // The last comma splits the key, so a code may contain commas: "a,b,3=x" has code "a,b" and
  // position 3.
  const size_t comma = key.rfind(',');
  CustomEntry entry;
  if (!ReadPositionText(key.substr(comma + 1), &entry.position)) return;
  entry.code = std::string(Trim(key.substr(0, comma)));
  entry.phrase = std::string(Trim(trimmed.substr(eq + 1)));
  if (!entry.phrase.empty()) {
    out->Add(std::move(entry), line);
    return;
  }
  block->open = true;
  block->entry = std::move(entry);
  block->line = line;
}

}  // namespace

bool ReadPositionText(std::string_view text, uint16_t* out) {
  text = Trim(text);
  size_t i = 0;
  bool negative = false;
  // A sign is accepted, but a negative number only when it is zero: "-0" reads as 0, "-5" fails.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint32_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + static_cast<uint32_t>(text[i] - '0');
    // Checked after each digit, so value never exceeds 655359 and cannot overflow. Text after the
    // digits is ignored: "12x" reads as 12.
    if (value > 65535) return false;
  }
  if (digits == 0 || (negative && value != 0)) return false;
  *out = static_cast<uint16_t>(value);
  return true;
}

bool ReadTextList(std::string_view data, std::vector<CustomEntry>* out,
                  std::vector<size_t>* lines) {
  // A UTF-8 byte order mark would otherwise become part of the first code.
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  Sink sink{out, lines};
  Block block;
  for (size_t number = 1; !data.empty(); ++number) {
    const size_t nl = data.find('\n');
    std::string_view line = data.substr(0, nl);
    data = nl == std::string_view::npos ? std::string_view() : data.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view trimmed = Trim(line);
    if (IsHeader(trimmed)) {
      TakeHeader(trimmed, number, &block, &sink);
    } else if (block.open) {
      // Passes the untrimmed line, so indentation and trailing spaces survive in the phrase.
      block.Add(line);
    }
  }
  // No header follows the last block, so it is delivered here.
  block.Close(&sink);
  return !out->empty();
}

}  // namespace vexa::keyflow::custom_phrase
