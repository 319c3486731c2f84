// The URL and e-mail completion store owned by each key flow.
#pragma once

namespace vexa::keyflow {

class UrlMailStore {
 public:
  UrlMailStore() = default;
  UrlMailStore(const UrlMailStore&) = delete;
  UrlMailStore& operator=(const UrlMailStore&) = delete;
};

}  // namespace vexa::keyflow
