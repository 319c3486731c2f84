// The decoder interface: turns pushed characters, handwriting points or voice
// data into a composition and candidate lists, and lets the caller page and
// select. Implemented by the in-process engine client and the remote engine
// clients; served by the engine services.
//
// The virtual operations keep this exact order: remote stubs and loaded
// modules rely on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vexa/engine/export.h"
#include "vexa/utility/event.h"

namespace is::engine {

struct VEXA_ENGINE_BASE_EXPORT t_candidate_type {
  enum e_type : int32_t {
    result = 0,  // candidate words offered for selection
    pinyin = 1,  // pinyin syllables that narrow the composition
  };
};

// A plain value. Engines fill candidates, composition, commit and hint;
// page_size is filled only by the key flow and left alone by engines.
// A type absent from `candidates` reads as an empty list.
struct VEXA_ENGINE_BASE_EXPORT tagResult {
  std::map<t_candidate_type::e_type, std::vector<std::string>> candidates;
  std::string composition;  // UTF-8, may hold "'" between syllables
  std::string commit;       // text for the application now; empty if none
  std::string hint;
  int32_t page_size;  // deliberately left uninitialised, see above
};

// Every operation returns 0 for success and a negative, implementation-defined
// code for failure.
class VEXA_ENGINE_BASE_EXPORT IEngine : public is::CEvent {
 public:
  ~IEngine() override = default;

  virtual int acquire_result(tagResult& result) = 0;
  virtual int acquire_information(const std::vector<std::string>& keys,
                                  std::map<std::string, std::string>& values) = 0;
  // Backspace is pushed as 8. Answer codes may be appended to `out`.
  virtual int push_chars(const std::vector<int>& chars, std::vector<int>& out) = 0;
  virtual int push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                               std::vector<int>& out) = 0;
  virtual int push_voice_data(const unsigned char* data, int size, bool last) = 0;
  // `index` counts from the first entry of the current page and may lie beyond it.
  virtual int select_candidate(t_candidate_type::e_type type, int index) = 0;
  virtual int page_up() = 0;
  virtual int page_down() = 0;
  virtual int set_values(const std::map<std::string, std::string>& kvs) = 0;
  // ("invalid", "invalid") closes the engine mode; only one "invalid" is refused.
  virtual int set_mode(std::string mode, std::string language) = 0;
  virtual int clear() = 0;
  virtual int destroy() = 0;
};

}  // namespace is::engine
