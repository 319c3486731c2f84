// ChineseConvert: converts UTF-8 Chinese text between script variants
// ("regions") by chaining OpenCC configurations. Each registered
// configuration is an edge from its source to its target region with a
// weight; a conversion between regions runs the heaviest of the shortest
// chains. The [CHINESE_CONVERT] section of keyflow.ini registers them:
//
//   search_paths=<folder>            (repeatable)
//   configures=<file>@<src>:<dst>|<weight>   (repeatable)
//
// All operations return 0 or a negative code (see the enum); nothing throws.
//
// Thread safety: none; one instance per key flow, used on its thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "vexa/keyflow/export.h"

namespace vexa::keyflow {

class VEXA_KEYFLOW_EXPORT ChineseConvert {
 public:
  enum Code {
    kOk = 0,
    kBadConfigId = -1,
    kEmptyArgument = -2,
    kUnknownRegion = -3,
    kBadSource = -4,
    kBadTarget = -5,
    kUnknownConfig = -6,
    kNotDetected = -7,
    kNoChain = -8,
    kConversionFailed = -9,
    kEmptyInput = -10,
    kNotInitialized = -11,
    kAlreadyRegistered = -12,
  };

  struct ConfigEntry {
    int config_id;
    std::string config_file;
    int src_region_id;
    int dst_region_id;
    std::string display_name;
    int weight;
    std::string descriptor;  // config_file + "@" + display_name
  };

  struct Impl;

  ChineseConvert();
  ~ChineseConvert();
  ChineseConvert(const ChineseConvert&) = delete;
  ChineseConvert& operator=(const ChineseConvert&) = delete;

  int Reload(const std::string& keyflow_ini);
  int SetSearchPaths(const std::vector<std::string>& paths);
  int UnsetSearchPaths();
  int RegisterConfig(const std::string& config_file, const std::string& src_region,
                     const std::string& dst_region, const std::string& display_name, int weight,
                     int& config_id);
  int RegionFromString(const std::string& name, int& region) const;
  int RegionToString(int region, std::string& name) const;
  int IdFromDescriptor(const std::string& descriptor, int& config_id) const;
  int DescriptorFromId(int config_id, std::string& descriptor) const;
  int Detect(const std::string& text, int& region);
  int Convert(int config_id, const std::string& in, std::string& out);
  int Convert(int src_region, int dst_region, const std::string& in, std::string& out);

  // The configuration ids of the chain a conversion between the two regions
  // would run; kNoChain when there is none. REQUIRES: initialised.
  int FindChain(int src_region, int dst_region, std::vector<int>& chain) const;

  // How many OpenCC converters the process has built so far. A converter is
  // built the first time a conversion needs it and shared by every
  // ChineseConvert of the process while one of them holds it.
  static size_t ConvertersBuilt();

 private:
  std::unique_ptr<Impl> impl_;
};

// Parses one "configures" value: <file>@<src>:<dst>|<weight>. The weight text
// may be empty (weight 0) and is kept as written in the display name
// (<src>:<dst>|<weight text>). False for a malformed value.
bool ParseConfiguresValue(const std::string& value, std::string& config_file,
                          std::string& src_region, std::string& dst_region,
                          std::string& display_name, int& weight);

}  // namespace vexa::keyflow
