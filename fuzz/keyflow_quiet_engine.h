// An engine for the key-flow fuzz targets that accepts every call and answers
// nothing; targets override the calls whose answers they feed.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow::fuzzing {

class QuietEngine : public is::engine::IEngine {
 public:
  int acquire_result(is::engine::tagResult&) override { return 0; }
  int acquire_information(const std::vector<std::string>&,
                          std::map<std::string, std::string>&) override {
    return 0;
  }
  int push_chars(const std::vector<int>&, std::vector<int>&) override { return 0; }
  int push_coordinates(const std::vector<std::pair<int, int>>&, std::vector<int>&) override {
    return 0;
  }
  int push_voice_data(const unsigned char*, int, bool) override { return 0; }
  int select_candidate(is::engine::t_candidate_type::e_type, int) override { return 0; }
  int page_up() override { return 0; }
  int page_down() override { return 0; }
  int set_values(const std::map<std::string, std::string>&) override { return 0; }
  int set_mode(std::string, std::string) override { return 0; }
  int clear() override { return 0; }
  int destroy() override { return 0; }
};

}  // namespace vexa::keyflow::fuzzing
