/*
 * Keeps a registry of named regions and of conversion configurations between them, and converts
 * text through it. Calls must come in order: SetSearchPaths, then RegisterConfig, whose first
 * success sets `initialized`; until then the lookups, Detect and both Convert forms return
 * kNotInitialized. One Convert runs a single configuration by id, the other asks FindChain for a
 * route between two regions and feeds each step's output into the next. UnsetSearchPaths drops the
 * whole registry, which has no lock of its own.
 */
#include "vexa/keyflow/features/convert.h"

#include <limits>

#include "c2c/convert_impl.h"
#include "c2c/detector.h"

namespace vexa::keyflow {

std::string FoldRegionName(std::string name) {
  for (char& ch : name) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return name;
}

// Numbering restarts with the emptied tables, so a config or region id obtained before a reset is
// unknown afterwards or may name a different entry.
void ChineseConvert::Impl::ResetAll() {
  search_dirs.clear();
  configs.clear();
  last_config_id = 0;
  descriptor_to_id.clear();
  id_to_descriptor.clear();
  region_ids.clear();
  region_names.clear();
  pool.Reset();
  initialized = false;
  search_paths_set = false;
}

int ChineseConvert::Impl::RegionId(const std::string& name) const {
  auto it = region_ids.find(FoldRegionName(name));
  return it == region_ids.end() || it->second < 1 ? 0 : it->second;
}

// The pointer goes into the `configs` vector and holds only until the next RegisterConfig, which
// may reallocate it, or a reset.
const ChineseConvert::ConfigEntry* ChineseConvert::Impl::FindConfig(int config_id) const {
  for (const auto& entry : configs) {
    if (entry.config_id == config_id) return &entry;
  }
  return nullptr;
}

ChineseConvert::ChineseConvert() : impl_(std::make_unique<Impl>()) {}
ChineseConvert::~ChineseConvert() = default;

int ChineseConvert::SetSearchPaths(const std::vector<std::string>& paths) {
  // The paths are fixed once a configuration is registered; changing them then takes an
  // UnsetSearchPaths first, which also drops the configurations.
  if (impl_->initialized) return kAlreadyRegistered;
  if (paths.empty()) return kEmptyArgument;
  impl_->search_dirs = paths;
  impl_->search_paths_set = true;
  impl_->pool.SetSearchPaths(paths);
  return kOk;
}

int ChineseConvert::UnsetSearchPaths() {
  impl_->ResetAll();
  return kOk;
}

int ChineseConvert::RegisterConfig(const std::string& config_file, const std::string& src_region,
                                   const std::string& dst_region, const std::string& display_name,
                                   int weight, int& config_id) {
  config_id = -1;
  if (config_file.empty()) return kEmptyArgument;
  if (!impl_->search_paths_set) return kNotInitialized;
  int ids[2] = {0, 0};
  const std::string* names[2] = {&src_region, &dst_region};
  // Ids follow first appearance, source before destination: the id is the size of region_names
  // after the append, so id n sits at index n - 1. Registering Simplified to Traditional and then
  // traditional to taiwan gives 1 and 2, then 2 and 3, because folding makes both spellings one
  // region.
  for (int i = 0; i < 2; ++i) {
    std::string folded = FoldRegionName(*names[i]);
    auto it = impl_->region_ids.find(folded);
    if (it == impl_->region_ids.end()) {
      impl_->region_names.push_back(folded);
      it = impl_->region_ids.emplace(folded, static_cast<int>(impl_->region_names.size())).first;
    }
    ids[i] = it->second;
  }
  // Checked before the increment, since signed overflow is undefined.
  if (impl_->last_config_id == std::numeric_limits<int>::max()) return kBadConfigId;
  int id = ++impl_->last_config_id;
  std::string descriptor = config_file + "@" + display_name;
  impl_->configs.push_back({id, config_file, ids[0], ids[1], display_name, weight, descriptor});
  // A repeated descriptor now leads to the newest id; the earlier entry stays in `configs` under
  // its own id and still takes part in the chain search.
  impl_->descriptor_to_id[descriptor] = id;
  impl_->id_to_descriptor[id] = descriptor;
  config_id = id;
  impl_->initialized = true;
  return kOk;
}

// For an unknown name `region` is left as it was, while the other three lookups reset their
// output.
int ChineseConvert::RegionFromString(const std::string& name, int& region) const {
  if (!impl_->initialized) return kNotInitialized;
  int id = impl_->RegionId(name);
  if (id < 1) return kUnknownRegion;
  region = id;
  return kOk;
}

int ChineseConvert::RegionToString(int region, std::string& name) const {
  if (!impl_->initialized) return kNotInitialized;
  if (region >= 1 && region <= static_cast<int>(impl_->region_names.size())) {
    name = impl_->region_names[region - 1];
    return kOk;
  }
  name.clear();
  return kUnknownRegion;
}

int ChineseConvert::IdFromDescriptor(const std::string& descriptor, int& config_id) const {
  if (!impl_->initialized) return kNotInitialized;
  auto it = impl_->descriptor_to_id.find(descriptor);
  if (it == impl_->descriptor_to_id.end()) {
    config_id = -1;
    return kUnknownConfig;
  }
  config_id = it->second;
  return kOk;
}

int ChineseConvert::DescriptorFromId(int config_id, std::string& descriptor) const {
  if (!impl_->initialized) return kNotInitialized;
  auto it = impl_->id_to_descriptor.find(config_id);
  if (it == impl_->id_to_descriptor.end()) {
    descriptor.clear();
    return kUnknownConfig;
  }
  descriptor = it->second;
  return kOk;
}

int ChineseConvert::Detect(const std::string& text, int& region) {
  region = -1;
  if (!impl_->initialized) return kNotInitialized;
  std::string name;
  if (!Detector().Detect(text, name)) return kNotDetected;
  int id = impl_->RegionId(name);
  if (id < 1) return kUnknownRegion;
  region = id;
  return kOk;
}

size_t ChineseConvert::ConvertersBuilt() { return OpenccPool::BuiltCount(); }

int ChineseConvert::Convert(int config_id, const std::string& in, std::string& out) {
  const std::string before = out;
  if (!impl_->initialized) return kNotInitialized;
  if (in.empty()) return kEmptyInput;
  const ConfigEntry* entry = impl_->FindConfig(config_id);
  if (!entry) return kUnknownConfig;
  if (!impl_->pool.Initialize()) return kNotInitialized;
  if (!Converter().ConvertUsingConfig(entry->config_file, in, out, impl_->pool)) {
    out = before;
    return kConversionFailed;
  }
  return kOk;
}

int ChineseConvert::Convert(int src_region, int dst_region, const std::string& in,
                            std::string& out) {
  const std::string before = out;
  if (!impl_->initialized) return kNotInitialized;
  if (in.empty()) return kEmptyInput;
  if (dst_region < 1) return kBadTarget;
  // -1 asks for detection. A detected region that no configuration registered gives kNotDetected
  // here, where Detect gives kUnknownRegion.
  if (src_region == -1) {
    std::string name;
    if (!Detector().Detect(in, name)) return kNotDetected;
    src_region = impl_->RegionId(name);
    if (src_region < 1) return kNotDetected;
  } else if (src_region < 1) {
    return kBadSource;
  }
  // Answered before FindChain, which returns kNoChain for a region without outgoing configurations
  // even when source and target are equal.
  if (src_region == dst_region) {
    out = in;
    return kOk;
  }
  std::vector<int> chain;
  int rc = FindChain(src_region, dst_region, chain);
  if (rc != kOk) return rc;
  if (!impl_->pool.Initialize()) return kNotInitialized;
  std::string text = in;
  // FindChain takes the ids from `configs`, so FindConfig finds each of them. Intermediate results
  // stay in `text` and `next`, and `out` gets the result only after the last step, so a failing
  // step leaves no half-converted text behind.
  for (int id : chain) {
    std::string next;
    if (!Converter().ConvertUsingConfig(impl_->FindConfig(id)->config_file, text, next,
                                        impl_->pool)) {
      out = before;
      return kConversionFailed;
    }
    text = std::move(next);
  }
  out = std::move(text);
  return kOk;
}

}  // namespace vexa::keyflow
