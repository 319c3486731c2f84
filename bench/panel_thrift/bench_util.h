// Shared by the panel Thrift benchmarks: a scratch folder with its own
// runtime folder and identity key, an isp.ini for the scripted panel, and
// percentiles of measured latencies.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace vexa::bench {

// Points HOME, XDG_CONFIG_HOME and XDG_RUNTIME_DIR at a fresh temp folder and
// writes an isp.ini there; returns its path.
inline std::string PrepareScratch() {
  static std::string ini;
  if (!ini.empty()) return ini;
  char folder[] = "/tmp/vexa-bench-thrift-XXXXXX";
  if (mkdtemp(folder) == nullptr) abort();
  const std::string root = folder;
  setenv("HOME", root.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", root.c_str(), 1);
  ini = root + "/isp.ini";
  std::ofstream(ini) << "[runtime]\ntype=thrift\n[client]\ninner=" << SCRIPTED_INNER_PANEL
                     << "\nthrift=" << PANEL_CLIENT_THRIFT
                     << "\n[thrift]\nsocket_u_domain_cc=$XDG_RUNTIME_DIR/vexa/panel.thrift\n";
  return ini;
}

using Clock = std::chrono::steady_clock;

// Reports p50 and p99 (microseconds) of the samples as counters.
inline void ReportPercentiles(benchmark::State& state, std::vector<double>& samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  state.counters["p50_us"] = samples[samples.size() / 2];
  state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

inline double MicrosSince(Clock::time_point begin) {
  return std::chrono::duration<double, std::micro>(Clock::now() - begin).count();
}

}  // namespace vexa::bench
