/*
 * Turns the panel's operations into D-Bus calls, and the replies back into return values and
 * output parameters. An operation packs its arguments with type letters that must agree with its
 * row in kMethods and passes them to invoke; on a nonzero result, failed supplies the value to
 * return. The helper simple covers methods that answer with one integer and need nothing more,
 * while the others unpack the reply themselves. Two policies point at the same method and signal
 * tables. The flags that key_down records outlast the call, and acquire_engine_stat reports them
 * without asking the service.
 */
#include "client/client_core.h"

#include "vexa/trace/trace.h"

namespace vexa::panel::client {
namespace {

// Rows stand in the order of eMethod, because method_info uses the enumerator's number as the
// index; a row out of place would send calls under another method's name. The last two columns are
// the D-Bus signatures of the call and of its reply: "sii" is a string and two 32-bit integers.
constexpr tagMethodInfo kMethods[] = {
    {"Show", "show", "s", "i"},
    {"Hide", "hide", "s", "i"},
    {"Page", "page", "ss", "i"},
    {"Move", "move", "sii", "i"},
    {"Skin", "skin", "s", "i"},
    {"Mode", "mode", "ss", "i"},
    {"Resize", "resize", "sii", "i"},
    {"CheckWindowVirtual", "check_window_virtual", "", "i"},
    {"AcquireEngineStat", "acquire_engine_stat", "s", "si"},
    {"RewriteEngineStat", "rewrite_engine_stat", "ssb", "i"},
    {"AcquireWindowRect", "acquire_window_rect", "s", "iiiii"},
    {"AcquireRenderData", "acquire_render_data", "s", "ayiiii"},
    {"KeyDown", "key_down", "u", "i"},
    {"KeyUp", "key_up", "u", "i"},
    {"TouchDown", "touch_down", "sii", "i"},
    {"TouchUp", "touch_up", "sii", "i"},
    {"TouchMove", "touch_move", "sii", "i"},
    {"AcquireWorkarea", "acquire_workarea", "ii", "iiiii"},
};

tagArg text(const std::string& value) { return {'s', value, 0}; }
tagArg integer(int value) { return {'i', "", value}; }

}  // namespace

// Maps a signal's member name to the panel event it raises. The count 11 is repeated in both
// policies below, so adding a signal means changing it there too.
const tagSignalInfo kSignals[11] = {
    {"Preedit", IPanel::Preedit},
    {"BeginDragWindow", IPanel::BeginDragWindow},
    {"EndDragWindow", IPanel::EndDragWindow},
    {"DragingWindow", IPanel::DragingWindow},
    {"Close", IPanel::Close},
    {"Commit", IPanel::Commit},
    {"CreateRealWindow", IPanel::CreateRealWindow},
    {"HideWindow", IPanel::HideWindow},
    {"ShowWindow", IPanel::ShowWindow},
    {"SizeChanged", IPanel::SizeChanged},
    {"UpdateUi", IPanel::UpdateUi},
};

const tagMethodInfo& method_info(eMethod method) { return kMethods[static_cast<int>(method)]; }

// Differs from kPanelHostPolicy in signing the identity, in its 500 ms call time-out and in naming
// an event for the owner leaving; the host policy leaves the last two fields at their defaults.
const vexa::remote::tagClientPolicy kPanelPolicy = {kMethods,
                                                    kSignals,
                                                    11,
                                                    "dbus",
                                                    /*sign_identity=*/true,
                                                    /*failure_answer=*/0,
                                                    /*call_timeout_ms=*/500,
                                                    /*owner_left_event=*/IPanel::ServiceGone};

// A host's own calls carry its identity as it gives it.
const vexa::remote::tagClientPolicy kPanelHostPolicy = {kMethods,
                                                        kSignals,
                                                        11,
                                                        "dbus",
                                                        /*sign_identity=*/false,
                                                        /*failure_answer=*/0};

const vexa::remote::tagDbusSide kPanelDbusSide = {
    kService, kPath, kInterface, vexa::remote::eSignalForm::kByMember, /*event_thread=*/nullptr};

// The lookup goes through kPanelPolicy, but the host policy holds the same signal table, so the
// answer fits both.
int event_of_signal(const char* member) {
  return vexa::remote::event_of_signal(kPanelPolicy, member);
}

tagTimeouts read_timeouts(const std::string& ini) {
  return vexa::remote::read_timeouts(ini, "dbus");
}

ClientCore::ClientCore(CBasePanel& panel, const std::string& ini)
    : vexa::remote::ClientCore(kPanelPolicy, panel, panel.full_uid(), panel.uid(), panel.comment(),
                               ini),
      m_panel(panel) {
  // The service sends a panel's signals (typed text and window events) to
  // the connections that called with its identity; one connection may carry
  // several identities, so only this client's own reach its events.
  set_event_uid(panel.full_uid());
}

// No panel object exists here, so the core passes itself where ClientCore passes its panel, and
// leaves the two strings after the full identity empty.
CallerCore::CallerCore(const std::string& full_uid, const std::string& ini)
    : vexa::remote::ClientCore(kPanelHostPolicy, *this, full_uid, "", "", ini) {}

// The arguments must come in the order and types of the method's call signature. For example,
// move("a", 10, 20) packs 's', 'i', 'i' to match "sii" and returns the reply's single integer.
int ClientCore::simple(eMethod method, std::vector<tagArg> args) {
  tagReply reply;
  if (invoke(method, args, reply) != 0) return failed(method);
  return reply.ret;
}

int ClientCore::show(const std::string& name) { return simple(eMethod::Show, {text(name)}); }
int ClientCore::hide(const std::string& name) { return simple(eMethod::Hide, {text(name)}); }
int ClientCore::page(const std::string& name, const std::string& page) {
  return simple(eMethod::Page, {text(name), text(page)});
}
int ClientCore::move(const std::string& name, int x, int y) {
  return simple(eMethod::Move, {text(name), integer(x), integer(y)});
}
int ClientCore::skin(const std::string& skin) { return simple(eMethod::Skin, {text(skin)}); }
// Follows the same steps as simple, written out so that the trace line appears only after a call
// that succeeded.
int ClientCore::mode(const std::string& mode, const std::string& language) {
  tagReply reply;
  if (invoke(eMethod::Mode, {text(mode), text(language)}, reply) != 0) return failed(eMethod::Mode);
  VEXA_TRACE("call method [Mode] successed ");
  return reply.ret;
}
int ClientCore::resize(const std::string& name, int width, int height) {
  return simple(eMethod::Resize, {text(name), integer(width), integer(height)});
}
int ClientCore::check_window_virtual() { return simple(eMethod::CheckWindowVirtual, {}); }
int ClientCore::rewrite_engine_stat(const std::string& key, const std::string& value,
                                    bool replace) {
  return simple(eMethod::RewriteEngineStat, {text(key), text(value), {'b', "", replace}});
}
// Both flags are cleared before the call, so a failed KeyDown cannot leave the previous key's
// outcome behind. They stay readable through kKeyGivenUpKey until the next key_down; key_up does
// not touch them.
int ClientCore::key_down(int vkey) {
  tagReply reply;
  m_key_given_up = false;
  m_key_on_word = false;
  // The cast fits the code to the unsigned 'u' of the signature: a vkey of -1 is packed as
  // 4294967295, not as a negative number.
  if (invoke(eMethod::KeyDown, {{'u', "", static_cast<uint32_t>(vkey)}}, reply) != 0) {
    return failed(eMethod::KeyDown);
  }
  m_key_given_up = reply.given_up;
  m_key_on_word = reply.on_word;
  return reply.ret;
}
int ClientCore::key_up(int vkey) {
  return simple(eMethod::KeyUp, {{'u', "", static_cast<uint32_t>(vkey)}});
}
int ClientCore::touch_down(const std::string& name, int x, int y) {
  return simple(eMethod::TouchDown, {text(name), integer(x), integer(y)});
}
int ClientCore::touch_up(const std::string& name, int x, int y) {
  return simple(eMethod::TouchUp, {text(name), integer(x), integer(y)});
}
int ClientCore::touch_move(const std::string& name, int x, int y) {
  return simple(eMethod::TouchMove, {text(name), integer(x), integer(y)});
}

int ClientCore::acquire_engine_stat(const std::string& key, std::string& value) {
  if (key == vexa::panel::kServiceOwnerKey) {  // answered here, never sent
    value = std::string(vexa::panel::kServiceOwnerPrefix) + owner();
    return 0;
  }
  if (key == vexa::panel::kKeyGivenUpKey) {  // answered here, never sent
    // One character, with given_up taking precedence: "1" when it is set, even if on_word is too,
    // "2" for on_word alone, and "0" for neither, which is also the answer after a failed call.
    value.assign(1, m_key_given_up ? '1' : m_key_on_word ? '2' : '0');
    return 0;
  }
  tagReply reply;
  if (invoke(eMethod::AcquireEngineStat, {text(key)}, reply) != 0) {
    int ret = failed(eMethod::AcquireEngineStat);
    // The transport decides whether a failure empties the caller's string; otherwise the string
    // keeps what it held before the call.
    if (transport().failure_clears_outputs()) value.clear();
    return ret;
  }
  value = reply.value;
  return reply.ret;
}

// After a failure y, width and height keep the caller's values, and x becomes 0 only on a
// transport that clears outputs. All four are written together on success.
int ClientCore::acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                                    int& height) {
  tagReply reply;
  if (invoke(eMethod::AcquireWindowRect, {text(name)}, reply) != 0) {
    int ret = failed(eMethod::AcquireWindowRect);
    if (transport().failure_clears_outputs()) x = 0;
    return ret;
  }
  x = reply.ints[0], y = reply.ints[1], width = reply.ints[2], height = reply.ints[3];
  return reply.ret;
}

// Here x and y are inputs as well as outputs: their values go out with the call and the reply then
// overwrites them, so the caller must set both beforehand.
int ClientCore::acquire_workarea(int& x, int& y, int& width, int& height) {
  tagReply reply;
  if (invoke(eMethod::AcquireWorkarea, {integer(x), integer(y)}, reply) != 0) {
    int ret = failed(eMethod::AcquireWorkarea);
    if (transport().failure_clears_outputs()) x = 0;
    return ret;
  }
  x = reply.ints[0], y = reply.ints[1], width = reply.ints[2], height = reply.ints[3];
  return reply.ret;
}

// On entry size holds the caller's capacity and on success it is overwritten, so a caller that
// repeats the call must set it again. A failed call returns before any output is touched here.
int ClientCore::acquire_render_data(const std::string& name, unsigned char*& data, int& width,
                                    int& height, int& size) {
  tagReply reply;
  if (invoke(eMethod::AcquireRenderData, {text(name)}, reply) != 0) {
    return failed(eMethod::AcquireRenderData);
  }
  width = reply.ints[0], height = reply.ints[1];
  // The declared size when the bytes hold it, else the byte count.
  size_t n = reply.data.size();
  // With 100 bytes received, a declared 80 trims them to 80, while 0, a negative number or 120
  // leaves all 100. Without the lower bound, a declared 0 would empty the buffer.
  int declared = reply.ints[2];
  if (declared >= 1 && static_cast<size_t>(declared) < n) reply.data.resize(declared);
  // Saved before size is overwritten on the next line; in the other order deliver_render would get
  // the declared size as the capacity.
  int capacity = size;
  size = declared;
  transport().deliver_render(reply.data, data, size, capacity);
  return reply.ret;
}

}  // namespace vexa::panel::client
