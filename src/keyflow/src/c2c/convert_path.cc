// Chain selection between regions: every shortest chain of configurations
// by breadth-first search, then the heaviest; ties go to the chain whose
// first configuration was registered first, then to the first found.
#include <deque>
#include <map>

#include "c2c/convert_impl.h"

namespace vexa::keyflow {
namespace {

struct State {
  int region;
  std::vector<const ChineseConvert::ConfigEntry*> chain;
};

}  // namespace

int ChineseConvert::FindChain(int src_region, int dst_region, std::vector<int>& chain) const {
  std::map<int, std::vector<const ConfigEntry*>> adjacency;
  for (const auto& entry : impl_->configs) adjacency[entry.src_region_id].push_back(&entry);
  if (!adjacency.count(src_region)) return kNoChain;

  std::deque<State> queue = {{src_region, {}}};
  std::map<int, size_t> depth = {{src_region, 0}};
  long best_length = -1;
  std::vector<std::vector<const ConfigEntry*>> candidates;
  while (!queue.empty()) {
    State state = std::move(queue.front());
    queue.pop_front();
    const long length = static_cast<long>(state.chain.size());
    if (best_length >= 0 && length > best_length) break;
    if (state.region == dst_region) {
      if (best_length < 0) best_length = length;
      if (length == best_length) candidates.push_back(state.chain);
      continue;
    }
    if (best_length >= 0 && length >= best_length) continue;
    auto edges = adjacency.find(state.region);
    if (edges == adjacency.end()) continue;
    for (const ConfigEntry* edge : edges->second) {
      auto seen = depth.find(edge->dst_region_id);
      // A region reached again at the same depth is queued again, so that
      // every shortest chain is found.
      if (seen != depth.end() && seen->second < state.chain.size() + 1) continue;
      depth[edge->dst_region_id] = state.chain.size() + 1;
      State next{edge->dst_region_id, state.chain};
      next.chain.push_back(edge);
      queue.push_back(std::move(next));
    }
  }
  if (candidates.empty()) return kNoChain;
  const std::vector<const ConfigEntry*>* best = nullptr;
  long best_weight = 0;
  for (const auto& candidate : candidates) {
    long weight = 0;
    for (const ConfigEntry* entry : candidate) weight += entry->weight;
    bool better = !best || weight > best_weight ||
                  (weight == best_weight && !candidate.empty() && !best->empty() &&
                   candidate.front()->config_id < best->front()->config_id);
    if (better) {
      best = &candidate;
      best_weight = weight;
    }
  }
  chain.clear();
  for (const ConfigEntry* entry : *best) chain.push_back(entry->config_id);
  return kOk;
}

}  // namespace vexa::keyflow
