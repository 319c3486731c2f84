/*
 * Holds what the D-Bus transports share: the answers to a failed call, the lookup of known signal
 * names and the sorting of reply values into a tagReply. A transport feeds ReplyFiller one value
 * at a time in reply order and then calls finish(), since the integers can be placed only once all
 * are known.
 */
#include "vexa/remote/dbus_transport.h"

#include <cstring>

#include "vexa/trace/site_limit.h"
#include "vexa/trace/trace.h"

namespace vexa::remote {

int DbusTransport::failure_result_of(int, const tagFailure&) { return policy_->failure_answer; }

int DbusTransport::max_attempts_of(int) { return 2; }

void DbusTransport::log_failure_of(int method, const tagFailure& failure) {
  VEXA_ERROR_LIMITED("call proxy function [%s] error: [%s] ", method_of(method).operation,
                     failure.message.c_str());
}

bool DbusTransport::is_signal(const char* member) const {
  const tagClientPolicy& policy = core_.policy();
  for (size_t i = 0; i < policy.signal_count; ++i) {
    if (strcmp(policy.signal_table[i].name, member) == 0) return true;
  }
  return false;
}

void ReplyFiller::finish() {
  // The last integer is the return value and up to four before it go to ints: 7, 8, 0 gives ints 7
  // and 8 and ret 0.
  if (ints_.empty()) return;
  reply_.ret = ints_.back();
  for (size_t i = 0; i + 1 < ints_.size() && i < 4; ++i) reply_.ints[i] = ints_[i];
}

void ReplyFiller::add_text(std::string text) {
  // Text ahead of the first string list is the value; text after a list fills texts, and a fourth
  // one is dropped.
  if (lists_ == 0) {
    reply_.value = std::move(text);
  } else if (texts_ < 3) {
    reply_.texts[texts_++] = std::move(text);
  }
}

void ReplyFiller::add_texts(std::vector<std::string> texts) {
  if (lists_ < 2) reply_.lists[lists_] = std::move(texts);
  ++lists_;
}

void ReplyFiller::add_bytes(const unsigned char* bytes, size_t length) {
  if (length > 0) reply_.data.assign(bytes, bytes + length);
}

}  // namespace vexa::remote
