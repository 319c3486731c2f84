/*
 * Rebuilds the identity's comment through an ordered map, which is what makes the order of the
 * pairs irrelevant to the key.
 */
#include "vexa/engine/context_key.h"

#include <map>
#include <vector>

#include "vexa/utility/strings.h"

namespace is::engine {

std::string engine_context_key(const std::string& identity) {
  static const char kForceSid[] = "unix_domain=force.sid";
  std::string text = identity;
  if (text.find(kForceSid) == std::string::npos) {
    // The "#" goes in first so that the added pair lands in the comment: "u" becomes
    // "u#|unix_domain=force.sid".
    if (text.find('#') == std::string::npos) text += '#';
    if (text.back() != '|') text += '|';
    text += kForceSid;
  }
  std::vector<char> buffer(text.begin(), text.end());
  buffer.push_back('\0');
  char* uid = nullptr;
  char* comment = nullptr;
  vexa::helper::split(buffer.data(), uid, comment, '#');
  std::map<std::string, std::string> pairs;
  vexa::helper::comment2map(comment, pairs);
  pairs.erase("signature");
  return std::string(uid) + "#" + vexa::helper::map2comment(pairs);
}

}  // namespace is::engine
