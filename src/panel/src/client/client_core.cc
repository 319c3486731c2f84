#include "client/client_core.h"

#include <SimpleIni.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "trace.h"
#include "vexa/utility/identity.h"

namespace vexa::panel::client {
namespace {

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

bool parse_bool(const char* value) {
  if (value == nullptr || *value == '\0') return false;
  if (strchr("1tTyY", value[0]) != nullptr) return true;
  return strcasecmp(value, "on") == 0;
}

}  // namespace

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

int event_of_signal(const char* member) {
  if (member == nullptr) return 0;
  for (const auto& s : kSignals) {
    if (strcmp(s.name, member) == 0) return s.event;
  }
  return 0;
}

bool may_retry(const tagFailure& failure) {
  static const char* const kNeverReached[] = {
      "org.freedesktop.DBus.Error.Disconnected", "org.freedesktop.DBus.Error.ServiceUnknown",
      "org.freedesktop.DBus.Error.NameHasNoOwner", "org.freedesktop.DBus.Error.NoServer"};
  if (failure.name.empty()) return true;  // not connected: nothing was sent
  for (const char* name : kNeverReached) {
    if (failure.name == name) return true;
  }
  return false;
}

bool activation_failed(const tagFailure& failure) {
  return failure.name.rfind("org.freedesktop.DBus.Error.Spawn.", 0) == 0 ||
         failure.name.rfind("org.freedesktop.systemd1.", 0) == 0;
}

bool identity_matches(const std::string& signal_uid, const std::string& own_uid,
                      const std::string& own_comment) {
  auto hash = signal_uid.find('#');
  std::string uid = signal_uid.substr(0, hash);
  std::string comment = hash == std::string::npos ? "" : signal_uid.substr(hash + 1);
  bool uid_ok = own_uid.empty() || own_uid == uid;
  bool comment_ok = own_comment.empty() || own_comment == comment;
  if (!(uid_ok && comment_ok)) {
    VEXA_TRACE(
        "will skip call and return not yet handled, _uid_id_ok: [%s], _comment_is_ok: [%s], "
        "uid: [%s], _uid: [%s], _comment: [%s], this->uid: [%s], this->comment: [%s] ",
        uid_ok ? "true" : "false", comment_ok ? "true" : "false", signal_uid.c_str(), uid.c_str(),
        comment.c_str(), own_uid.c_str(), own_comment.c_str());
  }
  return uid_ok && comment_ok;
}

tagTimeouts read_timeouts(const std::string& ini) {
  tagTimeouts timeouts;
  CSimpleIniA file(false, false, false);
  if (file.LoadFile(ini.c_str()) < 0) return timeouts;
  long call = file.GetLongValue("dbus", "call_timeout_ms", timeouts.call_ms);
  long start = file.GetLongValue("dbus", "start_timeout_ms", timeouts.start_ms);
  if (call > 0 && call < 600000) timeouts.call_ms = static_cast<int>(call);
  if (start > 0 && start < 600000) timeouts.start_ms = static_cast<int>(start);
  return timeouts;
}

bool read_ini_bool(const std::string& ini, const char* section, const char* key) {
  CSimpleIniA file(false, false, false);
  int rc = file.LoadFile(ini.c_str());
  if (rc < 0) {
    VEXA_ERROR("load ini file error, code: [%d], ini file: [%s] ", rc, ini.c_str());
    return false;
  }
  return parse_bool(file.GetValue(section, key, nullptr));
}

void ClientTransport::log_failure(eMethod method, const tagFailure& failure) {
  VEXA_ERROR("call method [%s] error: [%s] ", method_info(method).name, failure.message.c_str());
}

void ClientTransport::deliver_render(const std::vector<unsigned char>& bytes, unsigned char*& data,
                                     int& size, int /*capacity*/) {
  // A new block from malloc, which the caller frees.
  data = nullptr;
  if (bytes.empty()) return;
  data = static_cast<unsigned char*>(malloc(bytes.size()));
  if (data == nullptr) return;
  memcpy(data, bytes.data(), bytes.size());
  size = static_cast<int>(bytes.size());
}

ClientCore::ClientCore(CBasePanel& panel, const std::string& ini)
    : m_panel(panel), m_str_ini(ini), m_timeouts(read_timeouts(ini)) {
  m_str_signed_uid = panel.full_uid();
  (void)vexa::helper::signature_uid_with_comment(m_str_signed_uid);
}

const char* ClientCore::trace_name() const {
  return m_p_transport != nullptr ? m_p_transport->name() : "";
}

bool ClientCore::backing_off() {
  if (m_retry_activation_at == std::chrono::steady_clock::time_point{}) return false;
  if (!m_str_owner.empty() || std::chrono::steady_clock::now() >= m_retry_activation_at) {
    m_retry_activation_at = {};  // started meanwhile, or time for one more attempt
    return false;
  }
  m_last_failure = tagFailure();
  m_last_failure.name = "org.freedesktop.DBus.Error.Spawn.ChildExited";
  m_last_failure.message = "the panel service failed to start; not asked again yet";
  return true;
}

// A reply names the owner that answered: a service started by this very call
// is known at once, before the bus's NameOwnerChanged is dispatched.
void ClientCore::note_result(bool ok, const tagReply& reply) {
  if (ok) {
    if (!reply.sender.empty()) m_str_owner = reply.sender;
    return;
  }
  if (!activation_failed(m_last_failure)) return;
  m_retry_activation_at = std::chrono::steady_clock::now() + kActivationBackoff;
  VEXA_ERROR("%s: the panel service could not be started: [%s]; calls answer at once for %lld ms ",
             trace_name(), m_last_failure.message.c_str(),
             static_cast<long long>(kActivationBackoff.count()));
}

int ClientCore::invoke(eMethod method, const std::vector<tagArg>& args, tagReply& reply) {
  if (backing_off()) return -1;
  const int attempts = m_p_transport->max_attempts(method);
  for (int attempt = 1;; ++attempt) {
    m_last_failure = tagFailure();
    const bool ok =
        m_p_transport->call(method, m_str_signed_uid, args, timeout_ms(), reply, m_last_failure);
    note_result(ok, reply);
    if (ok) {
      m_b_answered = true;
      if (method == eMethod::Mode) VEXA_TRACE("call method [Mode] successed ");
      return 0;
    }
    if (activation_failed(m_last_failure)) return -1;  // logged once by note_result
    m_p_transport->log_failure(method, m_last_failure);
    bool renewed = m_p_transport->reinitialize();
    if (attempt >= attempts || !renewed || !may_retry(m_last_failure)) return -1;
  }
}

int ClientCore::failed(eMethod method) {
  return m_p_transport->failure_result(method, m_last_failure);
}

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
int ClientCore::mode(const std::string& mode, const std::string& language) {
  return simple(eMethod::Mode, {text(mode), text(language)});
}
int ClientCore::resize(const std::string& name, int width, int height) {
  return simple(eMethod::Resize, {text(name), integer(width), integer(height)});
}
int ClientCore::check_window_virtual() { return simple(eMethod::CheckWindowVirtual, {}); }
int ClientCore::rewrite_engine_stat(const std::string& key, const std::string& value,
                                    bool replace) {
  return simple(eMethod::RewriteEngineStat, {text(key), text(value), {'b', "", replace}});
}
int ClientCore::key_down(int vkey) {
  return simple(eMethod::KeyDown, {{'u', "", static_cast<uint32_t>(vkey)}});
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
    value = std::string(vexa::panel::kServiceOwnerPrefix) + m_str_owner;
    return 0;
  }
  tagReply reply;
  if (invoke(eMethod::AcquireEngineStat, {text(key)}, reply) != 0) {
    int ret = failed(eMethod::AcquireEngineStat);
    if (m_p_transport->failure_clears_outputs()) value.clear();
    return ret;
  }
  value = reply.value;
  return reply.ret;
}

int ClientCore::acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                                    int& height) {
  tagReply reply;
  if (invoke(eMethod::AcquireWindowRect, {text(name)}, reply) != 0) {
    int ret = failed(eMethod::AcquireWindowRect);
    if (m_p_transport->failure_clears_outputs()) x = 0;
    return ret;
  }
  x = reply.ints[0], y = reply.ints[1], width = reply.ints[2], height = reply.ints[3];
  return reply.ret;
}

int ClientCore::acquire_workarea(int& x, int& y, int& width, int& height) {
  tagReply reply;
  if (invoke(eMethod::AcquireWorkarea, {integer(x), integer(y)}, reply) != 0) {
    int ret = failed(eMethod::AcquireWorkarea);
    if (m_p_transport->failure_clears_outputs()) x = 0;
    return ret;
  }
  x = reply.ints[0], y = reply.ints[1], width = reply.ints[2], height = reply.ints[3];
  return reply.ret;
}

int ClientCore::acquire_render_data(const std::string& name, unsigned char*& data, int& width,
                                    int& height, int& size) {
  tagReply reply;
  if (invoke(eMethod::AcquireRenderData, {text(name)}, reply) != 0) {
    return failed(eMethod::AcquireRenderData);
  }
  width = reply.ints[0], height = reply.ints[1];
  // The declared size when the bytes hold it, else the byte count.
  size_t n = reply.data.size();
  int declared = reply.ints[2];
  if (declared >= 1 && static_cast<size_t>(declared) < n) reply.data.resize(declared);
  int capacity = size;
  size = declared;
  m_p_transport->deliver_render(reply.data, data, size, capacity);
  return reply.ret;
}

void ClientCore::deliver_signal(const char* sender, const char* destination, const char* member,
                                const char* uid, const unsigned char* data, size_t length,
                                uint32_t size) {
  int event = event_of_signal(member);
  if (event == 0 || uid == nullptr) return;
  // Only the service broadcasts events: a unicast signal or one from another
  // connection is forged.
  if ((destination != nullptr && *destination != '\0') || sender == nullptr ||
      m_str_owner.empty() || m_str_owner != sender) {
    VEXA_TRACE("%s: dropped signal [%s] of [%s]: not broadcast by the service ", trace_name(),
               member, sender != nullptr ? sender : "");
    return;
  }
  if (!identity_matches(uid, m_panel.uid(), m_panel.comment())) return;
  static const char kEmpty[1] = {0};
  const char* bytes = length > 0 ? reinterpret_cast<const char*>(data) : kEmpty;
  m_panel.call(event, bytes, std::min<size_t>(size, length));
}

}  // namespace vexa::panel::client
