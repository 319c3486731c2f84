// What the GDBus and Qt D-Bus transports share: the core and side they
// serve, the failure conventions of both sides (the policy's answer, two
// attempts, one error line naming the operation) and the reading of a reply
// into tagReply.
#pragma once

#include <string>
#include <vector>

#include "vexa/remote/client_core.h"
#include "vexa/remote/dbus_side.h"

namespace vexa::remote {

class DbusTransport : public TransportBase {
 public:
  // `core` and `side` must outlive the transport.
  DbusTransport(ClientCore& core, const tagDbusSide& side) : core_(core), side_(side) {}

  // The policy's answer.
  int failure_result_of(int method, const tagFailure& failure) override;
  int max_attempts_of(int method) override;
  // "call proxy function [<operation>] error: [<message>] ".
  void log_failure_of(int method, const tagFailure& failure) override;

 protected:
  const tagMethodInfo& method_of(int method) const { return policy_->method_table[method]; }
  // True when `member` is in the policy's signal table.
  bool is_signal(const char* member) const;

  ClientCore& core_;
  const tagDbusSide& side_;
};

// Fills a tagReply from the results of a reply, in order, as tagReply names
// them: the last "i" is `ret`, the ones before it `ints`; an "s" after an
// "as" goes to `texts`, else to `value`.
class ReplyFiller {
 public:
  explicit ReplyFiller(tagReply& reply) : reply_(reply) {}

  void add_int(int value) { ints_.push_back(value); }
  void add_text(std::string text);
  void add_texts(std::vector<std::string> texts);
  void add_bytes(const unsigned char* bytes, size_t length);
  tagReply& reply() { return reply_; }  // for "ai" and "a{ss}"
  // After the last result: sets `ret` and `ints`.
  void finish();

 private:
  tagReply& reply_;
  std::vector<int> ints_;
  size_t lists_ = 0;
  size_t texts_ = 0;
};

}  // namespace vexa::remote
