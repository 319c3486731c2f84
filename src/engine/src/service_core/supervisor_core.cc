#include "supervisor_core.h"

namespace vexa::engine_service {

struct SupervisorCore::Impl {
  CoreOptions options;
};

const char* method_name(Method method) {
  switch (method) {
    case Method::set_mode:
      return "set_mode";
    case Method::set_values:
      return "set_values";
    case Method::push_chars:
      return "push_chars";
    case Method::push_coordinates:
      return "push_coordinates";
    case Method::push_voice_data:
      return "push_voice_data";
    case Method::page_up:
      return "page_up";
    case Method::page_down:
      return "page_down";
    case Method::select_candidate:
      return "select_candidate";
    case Method::clear:
      return "clear";
    case Method::destroy:
      return "destroy";
    case Method::acquire_result:
      return "acquire_result";
    case Method::acquire_information:
      return "acquire_information";
  }
  return "unknown";
}

MethodClass method_class(Method method) {
  switch (method) {
    case Method::set_mode:
    case Method::destroy:
      return MethodClass::skip_reconnect;
    case Method::set_values:
      return MethodClass::neither;
    default:
      return MethodClass::high_frequency;
  }
}

bool parse_ini_bool(const std::string&) { return false; }
WatchdogSettings read_watchdog_settings(const std::string&, const char*) { return {}; }

SupervisorCore::SupervisorCore(CoreOptions options) : impl_(new Impl{std::move(options)}) {}
SupervisorCore::~SupervisorCore() = default;
bool SupervisorCore::start() { return true; }
void SupervisorCore::request_shutdown() {}
bool SupervisorCore::shutdown_requested() const { return false; }
void SupervisorCore::stop_processors() {}
std::string SupervisorCore::context_key(const std::string& identity) { return identity; }
int SupervisorCore::set_mode(const std::string&, const std::string&, const std::string&) {
  return kNoProcessor;
}
int SupervisorCore::set_values(const std::string&, const std::map<std::string, std::string>&,
                               std::vector<int>&) {
  return kNoProcessor;
}
int SupervisorCore::push_chars(const std::string&, const std::vector<int>&, std::vector<int>&) {
  return kNoProcessor;
}
int SupervisorCore::push_coordinates(const std::string&, const std::vector<std::pair<int, int>>&,
                                     std::vector<int>&) {
  return kNoProcessor;
}
int SupervisorCore::push_voice_data(const std::string&, const unsigned char*, size_t, size_t,
                                    bool) {
  return kNoProcessor;
}
int SupervisorCore::page_up(const std::string&, const CallOrigin*) { return kNoProcessor; }
int SupervisorCore::page_down(const std::string&, const CallOrigin*) { return kNoProcessor; }
int SupervisorCore::select_candidate(const std::string&, int, int) { return kNoProcessor; }
int SupervisorCore::clear(const std::string&) { return kNoProcessor; }
int SupervisorCore::destroy(const std::string&) { return kNoProcessor; }
int SupervisorCore::acquire_result(const std::string&, is::engine::tagResult&, const CallOrigin*) {
  return kNoProcessor;
}
int SupervisorCore::acquire_information(const std::string&, const std::vector<std::string>&,
                                        std::map<std::string, std::string>&) {
  return kNoProcessor;
}
pid_t SupervisorCore::processor_of(const std::string&) const { return -1; }
size_t SupervisorCore::context_count() const { return 0; }

}  // namespace vexa::engine_service
