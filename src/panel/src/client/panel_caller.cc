// CPanelCaller: a host's own calls of the panel service over the clients'
// core; the transport is chosen by the factory of the host's connection.
#include "vexa/panel_dbus/panel_caller.h"

#include "client/client_core.h"

namespace vexa::panel {

using client::eMethod;
using client::tagArg;

CPanelCaller::CPanelCaller(std::unique_ptr<client::CallerCore> core) : core_(std::move(core)) {}

// Defaulted here rather than where the class is declared: destroying the core needs the complete
// CallerCore type, which client_core.h supplies.
CPanelCaller::~CPanelCaller() = default;

const std::string& CPanelCaller::Uid() const { return core_->call_uid(); }

// The argument list holds only the method's own values; the transport puts the identity in front
// of them, so the message carries the identity and then `key`.
CPanelCaller::Call CPanelCaller::AcquireEngineStat(const std::string& key,
                                                   const tagAsyncOptions& options,
                                                   tagCompletion done, tagFailure& failure) {
  return core_->call_async(eMethod::AcquireEngineStat, {{'s', key}}, options, std::move(done),
                           failure);
}

CPanelCaller::Call CPanelCaller::Mode(const std::string& mode, const std::string& language,
                                      const tagAsyncOptions& options, tagCompletion done,
                                      tagFailure& failure) {
  return core_->call_async(eMethod::Mode, {{'s', mode}, {'s', language}}, options, std::move(done),
                           failure);
}

// The code travels as an unsigned 32-bit number in the third field of tagArg, with the text left
// empty. Key(false, 30) becomes KeyDown with 30, and a negative code would wrap: -1 goes out as
// 4294967295.
CPanelCaller::Call CPanelCaller::Key(bool release, int code, const tagAsyncOptions& options,
                                     tagCompletion done, tagFailure& failure) {
  return core_->call_async(release ? eMethod::KeyUp : eMethod::KeyDown,
                           {{'u', "", static_cast<uint32_t>(code)}}, options, std::move(done),
                           failure);
}

// `replace` is stored as the number 1 or 0 and becomes a D-Bus boolean in the transport. The order
// key, value, replace is part of the wire signature and must stay as it is.
CPanelCaller::Call CPanelCaller::Rewrite(const std::string& key, const std::string& value,
                                         bool replace, const tagAsyncOptions& options,
                                         tagCompletion done, tagFailure& failure) {
  return core_->call_async(eMethod::RewriteEngineStat,
                           {{'s', key}, {'s', value}, {'b', "", replace}}, options, std::move(done),
                           failure);
}

// The bus daemon answers this one, not the panel service: success shows that the connection to the
// bus works and says nothing about whether the panel is running.
CPanelCaller::Call CPanelCaller::PingBus(const tagAsyncOptions& options, tagCompletion done,
                                         tagFailure& failure) {
  return core_->ping_bus_async(options, std::move(done), failure);
}

// There is no completion to run, so the result can only speak for the sending. Whether the service
// used the key is not known to the caller; use Key() where that matters.
bool CPanelCaller::SendKey(bool release, int code, const tagAsyncOptions& options) {
  return core_->send(release ? eMethod::KeyUp : eMethod::KeyDown,
                     {{'u', "", static_cast<uint32_t>(code)}}, options);
}

bool CPanelCaller::SendRewrite(const std::string& key, const std::string& value, bool replace,
                               const tagAsyncOptions& options) {
  return core_->send(eMethod::RewriteEngineStat, {{'s', key}, {'s', value}, {'b', "", replace}},
                     options);
}

}  // namespace vexa::panel
