// Build-time tool: writes the shipped seed stores from their text lists.
//   vexa-seed-store-gen customphrase <phrases.txt> <CustomPhrases.fldb>
//     a custom-phrase text list; every entry becomes a system entry
//   vexa-seed-store-gen urlmail <addresses.txt> <UrlMail.fldb>
//     "key [weight]" per line; '#' lines and empty lines skipped
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "exchange_internal.h"
#include "store_internal.h"
#include "url_mail_snapshot.h"

namespace {

bool ReadAll(const char* path, std::string* text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  *text = ss.str();
  return true;
}

int CustomPhrases(const std::string& text, const char* out) {
  std::vector<vexa::keyflow::CustomEntry> entries;
  vexa::keyflow::custom_phrase::ReadTextList(text, &entries);
  std::vector<const vexa::keyflow::CustomEntry*> list;
  for (auto& e : entries) {
    e.level = 1;
    list.push_back(&e);
  }
  return vexa::keyflow::custom_phrase::WriteEntriesSnapshot(list, out) == vexa::fldb::Status::ok
             ? 0
             : 1;
}

int Addresses(const std::string& text, const char* out) {
  std::vector<vexa::keyflow::urlmail::SeedEntry> entries;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key;
    uint64_t weight = 1;
    if (!(fields >> key) || key[0] == '#') continue;
    fields >> weight;
    entries.push_back({key, weight, key});
  }
  return vexa::keyflow::urlmail::WriteUrlMailSnapshot(entries, out) == vexa::fldb::Status::ok ? 0
                                                                                              : 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string text;
  if (argc != 4 || !ReadAll(argv[2], &text)) {
    std::fprintf(stderr, "usage: %s customphrase|urlmail <list> <output.fldb>\n", argv[0]);
    return 2;
  }
  const std::string kind = argv[1];
  const int rc = kind == "customphrase" ? CustomPhrases(text, argv[3])
                 : kind == "urlmail"    ? Addresses(text, argv[3])
                                        : 2;
  if (rc != 0) std::fprintf(stderr, "%s: could not write %s\n", argv[0], argv[3]);
  return rc;
}
