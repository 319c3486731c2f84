// Private state of ChineseConvert, shared by its source files.
#pragma once

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "c2c/opencc_pool.h"
#include "vexa/keyflow/features/convert.h"

namespace vexa::keyflow {

struct ChineseConvert::Impl {
  std::unordered_map<std::string, int> region_ids;  // folded name -> id
  std::vector<std::string> region_names;            // id n at index n - 1
  std::vector<ConfigEntry> configs;
  int last_config_id = 0;
  std::map<std::string, int> descriptor_to_id;
  std::map<int, std::string> id_to_descriptor;
  OpenccPool pool;
  std::vector<std::string> search_dirs;
  bool initialized = false;
  bool search_paths_set = false;

  void ResetAll();
  // Region id of a folded name, 0 when unknown.
  int RegionId(const std::string& name) const;
  const ConfigEntry* FindConfig(int config_id) const;
};

// ASCII A-Z folded to a-z; other bytes unchanged.
std::string FoldRegionName(std::string name);

}  // namespace vexa::keyflow
