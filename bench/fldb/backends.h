// The stores compared, each used the way a user of that library would use it
// for a code-to-phrase lexicon.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "corpus.h"

namespace vexa::fldb::bench {

class Backend {
 public:
  virtual ~Backend() = default;
  virtual std::string name() const = 0;
  virtual void Build(const Corpus& corpus, const std::string& dir) = 0;
  virtual void Open(const std::string& dir) = 0;
  virtual void Close() = 0;
  // Number of phrases of the code.
  virtual size_t Exact(const std::string& code) = 0;
  // Items of the first page under the prefix: whole codes, in code order,
  // until `limit` items are reached (a code's phrases are never split).
  virtual size_t PrefixPage(const std::string& prefix, size_t limit) = 0;
  // false: the library takes no single-record writes.
  virtual bool Write(const std::string& code, const std::string& phrase, bool sync) = 0;
};

std::vector<std::unique_ptr<Backend>> MakeBackends();

}  // namespace vexa::fldb::bench
