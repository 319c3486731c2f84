// Phrase values of the custom-phrase INI: the marker followed by Base64.
#include <cctype>
#include <string>
#include <vector>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace {

bool IsCSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

std::string TrimC(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && IsCSpace(text[b])) ++b;
  while (e > b && IsCSpace(text[e - 1])) --e;
  return text.substr(b, e - b);
}

// Decodes compact Base64; false when it is not valid or yields nothing.
bool DecodeBase64(const std::string& compact, std::string* out) {
  if (compact.size() > 0xFFFFFFFFu / 3) return false;
  const unsigned length = static_cast<unsigned>(compact.size());
  std::vector<unsigned char> buffer(static_cast<size_t>(length) * 3 / 4 + 4, 0);
  const unsigned n = vexa::helper::base64decode(compact.data(), length, buffer.data());
  if (n == 0) return false;
  out->assign(reinterpret_cast<const char*>(buffer.data()), n);
  return true;
}

}  // namespace

std::string CustomPhraseStore::EncodeCustomPhraseIniValue(const std::string& phrase) {
  if (phrase.empty()) return custom_phrase::kValueMarker;
  if (phrase.size() > 0xBFFFFFFFu) return phrase;
  std::string encoded((phrase.size() + 2) / 3 * 4 + 1, '\0');
  const unsigned n =
      vexa::helper::base64encode(reinterpret_cast<const unsigned char*>(phrase.data()),
                                 static_cast<unsigned>(phrase.size()), encoded.data());
  if (n == 0) return phrase;
  encoded.resize(n);
  return custom_phrase::kValueMarker + encoded;
}

// Only a value that carries the marker is Base64: a plain value such as
// "test" or "1234" would otherwise decode into bytes the user never wrote.
bool CustomPhraseStore::DecodeCustomPhraseIniValue(const std::string& text, std::string* out) {
  if (!out) return false;
  const std::string trimmed = TrimC(text);
  if (trimmed.compare(0, custom_phrase::kValueMarkerSize, custom_phrase::kValueMarker) != 0) {
    *out = trimmed;
    return true;
  }
  const std::string rest = trimmed.substr(custom_phrase::kValueMarkerSize);
  std::string compact;
  for (char c : rest) {
    if (c != '\t' && c != '\n' && c != '\r' && c != ' ') compact.push_back(c);
  }
  std::string decoded;
  if (compact.empty()) {
    out->clear();
  } else if (DecodeBase64(compact, &decoded) && vexa::helper::is_valid_utf8(decoded)) {
    *out = std::move(decoded);
  } else {
    *out = rest;
  }
  return true;
}

namespace custom_phrase {}  // namespace custom_phrase
}  // namespace vexa::keyflow
