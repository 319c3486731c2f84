/*
 * Signs and verifies identity strings of the form uid#item|item, and derives a hashed id from
 * them. Cut splits the text, Stripped joins it again without its signature items, and Tag computes
 * an HMAC-SHA256 over the result with the per-user key. Signing appends that tag as the last item;
 * verifying recomputes and compares it. Both go through the same Cut and Stripped, so a change to
 * either one alters which existing tags still match.
 */
#include "vexa/utility/identity.h"

#include <map>
#include <string_view>
#include <vector>

#include "identity_key.h"
#include "sha256.h"
#include "vexa/utility/strings.h"

namespace vexa::helper {

namespace {

constexpr std::string_view kSignatureKey = "signature";
constexpr size_t kTagHexLength = 64;

// An identity cut into its uid and its comment items.
struct Parts {
  // The views point into the string given to Cut, so that string must stay unchanged while the
  // Parts are in use. Callers assign to identity only after their last use of them.
  std::string_view uid;
  std::vector<std::string_view> pairs;       // non-empty items but the tag
  std::vector<std::string_view> signatures;  // values of "signature" items
};

std::string_view KeyOf(std::string_view item) { return item.substr(0, item.find('=')); }

Parts Cut(std::string_view identity) {
  Parts parts;
  const size_t hash = identity.find('#');
  parts.uid = identity.substr(0, hash);
  if (hash == std::string_view::npos) return parts;
  std::string_view rest = identity.substr(hash + 1);
  while (!rest.empty()) {
    const size_t bar = rest.find('|');
    const std::string_view item = rest.substr(0, bar);
    rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 1);
    if (item.empty()) continue;
    if (KeyOf(item) == kSignatureKey) {
      const size_t eq = item.find('=');
      // A bare "signature" item is recorded with an empty value, so it still counts when verifying
      // checks for exactly one.
      parts.signatures.push_back(eq == std::string_view::npos ? std::string_view()
                                                              : item.substr(eq + 1));
    } else {
      parts.pairs.push_back(item);
    }
  }
  return parts;
}

// "u#a=1|signature=T|b=2" becomes "u#a=1|b=2", and "u#signature=T" becomes "u" with no '#' left
// over. Empty items were already dropped by Cut.
std::string Stripped(const Parts& parts) {
  std::string text(parts.uid);
  for (size_t i = 0; i < parts.pairs.size(); ++i) {
    text += i == 0 ? '#' : '|';
    text += parts.pairs[i];
  }
  return text;
}

std::string Hex(const unsigned char* bytes, size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  for (size_t i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0xF];
  }
  return hex;
}

bool KnownSelectors(int digest, int key_store, int layout) {
  return digest == kIdentityDigestHmacSha256 && key_store == kIdentityKeyPerUserFile &&
         layout == kIdentityLayoutTrailingPair;
}

// The tag of a stripped identity, or an empty string when the key is unusable.
std::string Tag(const std::string& stripped) {
  internal::IdentityKey key{};
  if (internal::load_identity_key(key) != 0) return std::string();
  internal::Sha256Digest mac =
      internal::HmacSha256(key.data(), key.size(), stripped.data(), stripped.size());
  internal::SecureClear(key.data(), key.size());
  return Hex(mac.data(), mac.size());
}

}  // namespace

std::string strip_identity_signature(const std::string& identity) {
  return Stripped(Cut(identity));
}

int signature_uid_with_comment(std::string& identity, int digest, int key_store, int layout) {
  if (!KnownSelectors(digest, key_store, layout)) return kIdentityRefused;
  const Parts parts = Cut(identity);
  std::string stripped = Stripped(parts);
  // The tag covers the stripped text, so signing an identity that is already signed replaces its
  // old tag instead of adding a second one.
  const std::string tag = Tag(stripped);
  if (tag.empty()) return kIdentityKeyMissing;
  stripped += parts.pairs.empty() ? '#' : '|';
  stripped += kSignatureKey;
  stripped += '=';
  stripped += tag;
  identity = std::move(stripped);
  return kIdentityOk;
}

int verify_uid_with_comment(std::string& identity, int digest, int key_store, int layout) {
  if (!KnownSelectors(digest, key_store, layout)) return kIdentityRefused;
  const Parts parts = Cut(identity);
  // The length is checked here because the comparison below reads kTagHexLength characters from
  // both sides.
  if (parts.signatures.size() != 1 || parts.signatures[0].size() != kTagHexLength) {
    return kIdentityRefused;
  }
  std::string stripped = Stripped(parts);
  const std::string expected = Tag(stripped);
  if (expected.size() != kTagHexLength) return kIdentityKeyMissing;
  // The time taken does not depend on where the first difference lies, so it does not tell how
  // much of a tag was right.
  if (!internal::ConstantTimeEqual(expected.data(), parts.signatures[0].data(), kTagHexLength)) {
    return kIdentityRefused;
  }
  // The caller's string loses its tag only on success; each earlier return leaves it as it was.
  identity = std::move(stripped);
  return kIdentityOk;
}

int uid2sid(const std::string& identity, std::string& sid) {
  const size_t hash = identity.find('#');
  std::string canonical = identity.substr(0, hash);
  if (hash != std::string::npos) {
    // The map sorts items by key, so "u#b=2|a=1" and "u#a=1|b=2" are meant to share one sid. The
    // signature is erased, so signing does not change the sid either.
    std::map<std::string, std::string> pairs;
    comment2map(identity.c_str() + hash + 1, pairs);
    pairs.erase(std::string(kSignatureKey));
    if (!pairs.empty()) canonical += '#' + map2comment(pairs);
  }
  const internal::Sha256Digest digest = internal::Sha256(canonical.data(), canonical.size());
  sid = Hex(digest.data(), digest.size());
  return 0;
}

}  // namespace vexa::helper
