// is::engine::CQDBusEngine: the engine interface over Qt D-Bus, one D-Bus method
// per operation on "com.vexa.engine", the service's Events of this engine's
// identity raised on the engine from the transport's event thread.
#pragma once

#include <memory>
#include <string>

#include "vexa/engine/base_engine.h"

namespace is::engine {
namespace client {
class ClientCore;
class QdbusTransport;
}  // namespace client

class CQDBusEngine : public virtual CBaseEngine {
 public:
  static constexpr const char kTransport[] = "qdbus";

  CQDBusEngine(const std::string& ini, const std::string& uid);
  ~CQDBusEngine() override;

  int acquire_result(tagResult& result) override;
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& information) override;
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override;
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                       std::vector<int>& out) override;
  int push_voice_data(const unsigned char* data, int size, bool last) override;
  int select_candidate(t_candidate_type::e_type type, int index) override;
  int page_up() override;
  int page_down() override;
  int set_values(const std::map<std::string, std::string>& kvs) override;
  int set_mode(std::string mode, std::string language) override;
  int clear() override;
  int destroy() override;

 private:
  std::string ini;
  std::unique_ptr<client::ClientCore> core_;
  std::unique_ptr<client::QdbusTransport> transport_;
};

}  // namespace is::engine
