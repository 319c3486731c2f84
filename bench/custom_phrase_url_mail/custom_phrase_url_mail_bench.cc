// Custom-phrase lookups, the longest Query stall during a silent import, and
// URL completion over a large address list.
//   goals: Query under 20 us; no Query stall over 5 ms during an import of
//   10k lines; completion under 1 ms for 1- and 3-byte keys over 50k addresses;
//   learning or choosing one address well under 1 ms at 10,000 stored.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "url_mail_snapshot.h"
#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/keyflow/url_mail_store.h"

namespace {

namespace fs = std::filesystem;
using vexa::fldb::Status;
using vexa::keyflow::CustomEntry;
using vexa::keyflow::CustomPhraseStore;
using vexa::keyflow::UrlMailEntry;
using vexa::keyflow::UrlMailStore;

fs::path TempDir() {
  char pattern[] = "/tmp/vexa-custom-phrase-url-mail-bench-XXXXXX";
  return fs::path(::mkdtemp(pattern));
}

std::string Code(size_t i) {
  std::string code;
  for (size_t n = i + 1; n; n /= 26) code.push_back(static_cast<char>('a' + n % 26));
  return code;
}

std::vector<CustomEntry> Entries(size_t n) {
  std::vector<CustomEntry> entries;
  for (size_t i = 0; i < n; ++i) entries.push_back({Code(i), 1, "词" + std::to_string(i), true, 0});
  return entries;
}

void BM_CustomPhraseQuery(benchmark::State& state) {
  const fs::path dir = TempDir();
  const size_t n = static_cast<size_t>(state.range(0));
  {
    CustomPhraseStore store;
    CustomPhraseStore::Options o;
    o.data_directory = dir.string();
    if (store.Init(o) != Status::ok || store.Upsert(Entries(n)) != Status::ok) {
      state.SkipWithError("store set-up failed");
      return;
    }
    std::mt19937 rng(7);
    std::vector<CustomEntry> out;
    for (auto _ : state) {
      (void)store.Query(Code(rng() % n), &out);
      benchmark::DoNotOptimize(out);
    }
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CustomPhraseQuery)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// One import of a 10k-line file through the watcher while another thread
// queries without pause; reports the longest single Query.
void BM_SilentImportQueryStall(benchmark::State& state) {
  for (auto _ : state) {
    const fs::path dir = TempDir();
    {
      CustomPhraseStore store;
      CustomPhraseStore::Options o;
      o.data_directory = dir.string();
      o.incoming_directory = (dir / "incoming").string();
      if (store.Init(o) != Status::ok || store.Upsert(Entries(1000)) != Status::ok) {
        state.SkipWithError("store set-up failed");
        break;
      }
      std::string lines;
      for (size_t i = 0; i < 10000; ++i)
        lines += "imp" + Code(i) + ",1=导入" + std::to_string(i) + "\n";
      std::ofstream(dir / "list.txt") << lines;
      std::atomic<bool> done{false};
      std::atomic<std::chrono::nanoseconds> worst{std::chrono::nanoseconds{0}};
      std::thread reader([&] {
        std::vector<CustomEntry> out;
        while (!done) {
          const auto start = std::chrono::steady_clock::now();
          (void)store.Query("ab", &out);
          const std::chrono::nanoseconds took = std::chrono::steady_clock::now() - start;
          if (took > worst.load()) worst = took;
        }
      });
      // The same lookups with no import, for the machine's own scheduling noise.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      state.counters["baseline_stall_ms"] =
          std::chrono::duration<double, std::milli>(worst.load()).count();
      worst = std::chrono::nanoseconds{0};
      const auto start = std::chrono::steady_clock::now();
      fs::rename(dir / "list.txt", dir / "incoming" / "list.txt");
      std::vector<CustomEntry> probe;
      while (probe.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        (void)store.QueryAll("imp" + Code(9999), &probe);
      }
      const auto took = std::chrono::steady_clock::now() - start;
      done = true;
      reader.join();
      state.counters["import_ms"] = std::chrono::duration<double, std::milli>(took).count();
      const auto reload_start = std::chrono::steady_clock::now();
      (void)store.ReloadSnapshot();
      state.counters["reload_ms"] =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - reload_start)
              .count();
      state.counters["max_query_stall_ms"] =
          std::chrono::duration<double, std::milli>(worst.load()).count();
    }
    fs::remove_all(dir);
  }
}
BENCHMARK(BM_SilentImportQueryStall)->Iterations(1)->Unit(benchmark::kMillisecond);

std::string Host(std::mt19937& rng) {
  std::string host;
  for (int i = 0; i < 8; ++i) host.push_back(static_cast<char>('a' + rng() % 26));
  return host + (rng() % 2 ? ".com" : ".cn");
}

void BM_UrlCompletion(benchmark::State& state) {
  const fs::path dir = TempDir();
  {
    std::mt19937 rng(11);
    std::vector<vexa::keyflow::urlmail::SeedEntry> seed;
    for (int i = 0; i < 50000; ++i) {
      const std::string host = Host(rng);
      seed.push_back({host, rng() % 100, host});
    }
    if (vexa::keyflow::urlmail::WriteUrlMailSnapshot(seed, (dir / "url_mail.fldb").string()) !=
        Status::ok) {
      state.SkipWithError("seed failed");
      return;
    }
    UrlMailStore store;
    UrlMailStore::Options o;
    o.data_directory = dir.string();
    o.page_size = 200;
    o.hot_ranking = state.range(1) != 0;
    o.hot.association_enabled = true;
    o.hot.min_prefix_association = 3;
    if (store.Init(o) != Status::ok) {
      state.SkipWithError("store failed");
      return;
    }
    // A user who has chosen some addresses before: the ranker holds counts.
    const auto learn_start = std::chrono::steady_clock::now();
    int learned = 0;
    for (size_t i = 0; i < seed.size(); i += 100, ++learned)
      (void)store.AddPhraseToStore(seed[i].code);
    state.counters["learn_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - learn_start)
            .count() /
        learned;
    const size_t key_bytes = static_cast<size_t>(state.range(0));
    std::vector<UrlMailEntry> out;
    size_t found = 0;
    for (auto _ : state) {
      store.ClearState();
      (void)store.PushAndQuery(Host(rng).substr(0, key_bytes), &out);
      found += out.size();
    }
    state.counters["candidates"] =
        benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
  }
  fs::remove_all(dir);
}
// A store of 10,000 addresses with ranking by use set up as the key flow sets
// it (credits to prefixes, the use log folded in the background from 1 MiB on).
// Declared first, removed last: after the store's folding thread has ended.
struct RemovedLast {
  fs::path path = TempDir();
  ~RemovedLast() { fs::remove_all(path); }
};
struct TenThousand {
  RemovedLast temp;
  fs::path dir = temp.path;
  std::mt19937 rng{5};
  std::vector<std::string> hosts;
  UrlMailStore store;
  std::atomic<int> folds{0};

  bool Open() {
    std::vector<vexa::keyflow::urlmail::SeedEntry> seed;
    for (int i = 0; i < 10000; ++i) {
      hosts.push_back(Host(rng));
      seed.push_back({hosts.back(), 1 + rng() % 100, hosts.back()});
    }
    if (vexa::keyflow::urlmail::WriteUrlMailSnapshot(seed, (dir / "url_mail.fldb").string()) !=
        Status::ok) {
      return false;
    }
    UrlMailStore::Options o;
    o.data_directory = dir.string();
    o.page_size = 200;
    o.hot_ranking = true;
    o.hot.association_enabled = true;
    o.hot.min_prefix_association = 3;
    o.hot.max_wal_bytes = 2 << 20;
    store.SetHotLogFoldHookForTesting([this] { ++folds; });
    return store.Init(o) == Status::ok;
  }
  double FilesKb() const {
    uintmax_t bytes = 0;
    for (const auto& f : fs::directory_iterator(dir)) {
      if (f.is_regular_file()) bytes += f.file_size();
    }
    return static_cast<double>(bytes) / 1024.0;
  }
};

using Clock = std::chrono::steady_clock;

// Times `act` alone per iteration; reports the worst one, the background
// folds and the size of the store's files at the end.
template <typename Prepare, typename Act>
void TimeEach(benchmark::State& state, TenThousand& t, Prepare prepare, Act act) {
  double worst_ms = 0;
  for (auto _ : state) {
    prepare();
    const auto start = Clock::now();
    act();
    const std::chrono::duration<double> took = Clock::now() - start;
    state.SetIterationTime(took.count());
    worst_ms = std::max(worst_ms, took.count() * 1000);
  }
  state.counters["worst_ms"] = worst_ms;
  state.counters["folds"] = t.folds.load();
  state.counters["files_kb"] = t.FilesKb();
}

// Learning one new address (the typed text committed) while 10,000 are
// stored. Goal: well under 1 ms.
void BM_UrlLearnOneAt10k(benchmark::State& state) {
  TenThousand t;
  if (!t.Open()) {
    state.SkipWithError("store set-up failed");
    return;
  }
  std::string address;
  TimeEach(
      state, t, [&] { address = "u" + Host(t.rng); },
      [&] { (void)t.store.AddPhraseToStore(address); });
}
BENCHMARK(BM_UrlLearnOneAt10k)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Choosing an offered address after typing five bytes of it, 10,000 stored.
// Goal: well under 1 ms.
void BM_UrlChooseAt10k(benchmark::State& state) {
  TenThousand t;
  if (!t.Open()) {
    state.SkipWithError("store set-up failed");
    return;
  }
  std::vector<UrlMailEntry> out;
  TimeEach(
      state, t,
      [&] {
        t.store.ClearState();
        (void)t.store.PushAndQuery(t.hosts[t.rng() % t.hosts.size()].substr(0, 5), &out);
      },
      [&] { (void)t.store.SelectCandidate(0, nullptr); });
}
BENCHMARK(BM_UrlChooseAt10k)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Args: key bytes, ranking by use on (1) or off (0).
BENCHMARK(BM_UrlCompletion)
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
