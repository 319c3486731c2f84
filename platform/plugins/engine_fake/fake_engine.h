// A scriptable engine for tests: fixed candidates per composition, paging,
// selection, mode reports, and injected delays, crashes, hangs, events and
// memory growth, all configured by FakeConfig.
//
// Thread safety: none; the in-process engine client serialises calls.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "anon_hold.h"
#include "fake_config.h"
#include "vexa/engine/iengine.h"

namespace vexa::fake_engine {

class FakeEngine : public is::engine::IEngine {
 public:
  FakeEngine(FakeConfig config, std::string ini, std::string uid);
  ~FakeEngine() override;
  FakeEngine(const FakeEngine&) = delete;
  FakeEngine& operator=(const FakeEngine&) = delete;

  int acquire_result(is::engine::tagResult& result) override;
  int acquire_information(const std::vector<std::string>& keys,
                          std::map<std::string, std::string>& values) override;
  int push_chars(const std::vector<int>& chars, std::vector<int>& out) override;
  int push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                       std::vector<int>& out) override;
  int push_voice_data(const unsigned char* data, int size, bool last) override;
  int select_candidate(is::engine::t_candidate_type::e_type type, int index) override;
  int page_up() override;
  int page_down() override;
  int set_values(const std::map<std::string, std::string>& kvs) override;
  int set_mode(std::string mode, std::string language) override;
  int clear() override;
  int destroy() override;

  const FakeConfig& config() const { return config_; }

 private:
  // Counts the call, logs it and plays the scripted delay, crash, hang and growth.
  void enter(const std::string& call);
  // Whether a scripted crash, hang or shut may happen in this process
  // (FAULT_ONCE).
  bool may_fault();
  // Unsanitized: a sanitizer's shadow of the pages read would be anonymous.
  VEXA_FAKE_UNSANITIZED void map_file();
  // The push's events: EVENT, EVENTS_PER_PUSH times.
  void raise_push_events();
  const std::vector<std::string>& list(is::engine::t_candidate_type::e_type type) const;
  std::string modes_text() const;
  std::string current_mode_text() const;

  FakeConfig config_;
  long calls_ = 0;
  std::string composition_;
  std::string commit_;
  size_t page_ = 0;
  std::string mode_ = "invalid";
  std::string language_ = "invalid";
  std::vector<std::vector<char>> ballast_;    // the scripted memory growth
  std::map<std::string, long> method_calls_;  // calls counted per method
  bool faulting_ = false;                     // this process made the FAULT_ONCE file
  void* mapped_ = nullptr;                    // MAP_FILE
  size_t mapped_size_ = 0;
  int strokes_ = 0;       // finished strokes of the current ink
  bool ink_ = false;      // a handwriting ink gives the candidates
  bool ink_end_ = false;  // the ink ended: the next point starts another
  size_t voice_next_ = 0;
  std::unique_ptr<AnonHold> anon_hold_;  // RSS_ANON_KB
};

}  // namespace vexa::fake_engine
