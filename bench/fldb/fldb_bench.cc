// Side-by-side benchmark of the lexicon store and its peers on one corpus:
// build, open (the open alone is timed; resident memory right after it, the
// first lookup's time and the resident memory after it are counters), exact lookups (hits and
// misses, uniform and skewed), first prefix page and single-record writes with and without a sync;
// for the store alone, the longest lookup or change while a snapshot is written (SnapshotStall,
// beside the same typing without one and while a plain process writes and syncs as many bytes:
// the machine's floor); open to first answer (the open and the first exact lookup timed together:
// checks a library defers into its first lookup count), with the machine's floors beside it
// (RegisterOpenFloors), and the files' size on disk (FileSize, its "time" the size: 1 ms per
// MiB). Ends with a table of ratios to the fastest per row. SnapshotStall also prints what
// keeping the previous generation costs at a swap (keep_prev_ms) and holds on disk (prev_kb).
// Build it with optimisation (-DCMAKE_BUILD_TYPE=RelWithDebInfo or Release): a Debug build
// measures the checks.
//
// Usage: vexa-fldb-bench [google benchmark flags]; VEXA_FLDB_BENCH_DIR picks
// the scratch folder (default /tmp/vexa-fldb-bench).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <thread>

#include "backend_fldb.h"
#include "corpus.h"
#include "vexa/fldb/bulk_builder.h"
#include "vexa/fldb/hot_ranker.h"
#include "vexa/fldb/lexicon_store.h"

namespace vexa::fldb::bench {
namespace {

using vexa::fldb::BulkBuilder;

std::string ScratchRoot() {
  const char* d = std::getenv("VEXA_FLDB_BENCH_DIR");
  return d ? d : "/tmp/vexa-fldb-bench";
}

long RssKb() {
  long pages = 0, rss = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &rss) != 2) rss = 0;
    std::fclose(f);
  }
  return rss * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Subject {
  Backend* backend;
  const Corpus* corpus;
  std::string dir;
  bool built = false;
  bool open = false;

  void EnsureOpen() {
    if (!built) Build();
    if (!open) backend->Open(dir);
    open = true;
  }
  void Build() {
    if (open) backend->Close();
    open = false;
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    backend->Build(*corpus, dir);
    built = true;
  }
};

std::vector<std::string> Queries(const Corpus& c, int kind, size_t n) {
  std::mt19937_64 rng(99);
  std::vector<std::string> q;
  std::uniform_real_distribution<double> u(0, 1);
  for (size_t i = 0; i < n; ++i) {
    const double x = u(rng);
    // kind 0 uniform hits, 1 skewed hits (most queries near the front), 2 misses
    const size_t at = size_t((kind == 1 ? x * x * x * x : x) * (c.codes.size() - 1));
    q.push_back(kind == 2 ? c.codes[at] + "#" : c.codes[at]);
  }
  return q;
}

std::vector<std::string> Prefixes(const Corpus& c, size_t n) {
  std::mt19937_64 rng(7);
  std::vector<std::string> q;
  for (size_t i = 0; i < n; ++i) {
    const std::string& code = c.codes[rng() % c.codes.size()];
    q.push_back(code.substr(0, 1 + rng() % std::min<size_t>(3, code.size())));
  }
  return q;
}

// Writes `bytes` zero bytes to `file` and syncs them, in a process of its own
// (dd, started without copying this process's memory); waits for it.
void WriteAndSyncElsewhere(const std::string& file, uint64_t bytes) {
  const std::string out = "of=" + file;
  const std::string count = "count=" + std::to_string((bytes + 65535) / 65536);
  const char* argv[] = {"dd",          "if=/dev/zero", out.c_str(),   "bs=64K",
                        count.c_str(), "conv=fsync",   "status=none", nullptr};
  pid_t pid = 0;
  if (posix_spawnp(&pid, "dd", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
    std::fprintf(stderr, "cannot start dd: the floor row is not measured\n");
    return;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  std::filesystem::remove(file);
}

// A snapshot of a store holding the corpus plus a 4096-entry overlay (what an
// automatic snapshot writes), started on the writer thread while another
// thread keeps typing: lookups of corpus codes with a change every 64th. The
// time is the whole write; "stall_ms" the longest single lookup or change
// during it, "typing_ops" how many went through meanwhile.
// What keeping the previous generation adds to a snapshot swap: the same
// file work the store does (a hard link of the replaced file, a copy of the
// folded log bytes written, synced and renamed, the folder synced), done
// here on scratch names beside the store's files; ms.
double KeepPreviousCostMs(const std::string& path) {
  const std::string log_prev = path + ".wal.prev";
  const std::string link_to = path + ".bench-prev", copy_to = path + ".bench-wal-prev";
  std::string bytes;
  {
    const int fd = ::open(log_prev.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[1 << 16];
    for (ssize_t n; (n = ::read(fd, buf, sizeof(buf))) > 0;) bytes.append(buf, size_t(n));
    ::close(fd);
  }
  const auto t0 = std::chrono::steady_clock::now();
  ::unlink(link_to.c_str());
  if (::link(path.c_str(), link_to.c_str()) != 0) return -1;
  const int fd = ::open((copy_to + ".tmp").c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const bool written =
      ::write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size()) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename((copy_to + ".tmp").c_str(), copy_to.c_str()) != 0) return -1;
  const std::string dir = std::filesystem::path(path).parent_path().string();
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - t0;
  ::unlink(link_to.c_str());
  ::unlink(copy_to.c_str());
  return took.count();
}

void RegisterStoreSnapshot(const Corpus* corpus) {
  benchmark::RegisterBenchmark(
      ("SnapshotStall/fldb/" + corpus->name).c_str(),
      [corpus](benchmark::State& st) {
        const std::string dir = ScratchRoot() + "/store-" + corpus->name;
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string path = dir + "/lex.fldb";
        {
          BulkBuilder b;
          BulkBuilder::Options o;
          o.primary_key_mode = PrimaryKeyMode::keep_all;
          o.expected_entries = corpus->entries.size();
          (void)b.Init(o);
          for (const Entry& e : corpus->entries)
            (void)b.Add(e.code, ExtraView::Number(0), e.phrase);
          SnapshotMetadata md;
          md.present = true;
          md.primary_key_mode = PrimaryKeyMode::keep_all;
          (void)b.WriteSnapshot(path, nullptr, nullptr, &md, nullptr, 0600);
        }
        LexiconStore store;
        InitOptions o;
        o.snapshot_path = path.c_str();
        o.index_mode = vexa::fldb::kIndexModeExactAndPrefix;
        o.primary_key_mode = PrimaryKeyMode::keep_all;
        o.auto_snapshot = false;
        o.fsync_mode = vexa::fldb::kFsyncNever;
        (void)store.Init(o);
        const auto queries = Queries(*corpus, 0, 4096);
        uint64_t n = 0;
        double stall = 0, idle = 0, floor_stall = 0, ops = 0;
        // Types until *done; the longest single operation in ms.
        auto type_until = [&](std::atomic<bool>* done, std::atomic<bool>* started,
                              uint64_t* count) {
          double longest = 0;
          *started = true;
          for (size_t i = 0; !*done; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (i % 64 == 63) {
              (void)store.Upsert("typed" + std::to_string(n + i), ExtraView::Number(1), "t");
            } else {
              benchmark::DoNotOptimize(store.LookupExact(queries[i & 4095], 0, SIZE_MAX));
            }
            const std::chrono::duration<double, std::milli> d =
                std::chrono::steady_clock::now() - t0;
            longest = std::max(longest, d.count());
            ++*count;
          }
          return longest;
        };
        for (auto _ : st) {
          st.PauseTiming();
          for (int i = 0; i < 4096; ++i) {
            char key[32];
            std::snprintf(key, sizeof(key), "ov%llu", static_cast<unsigned long long>(n++));
            (void)store.Upsert(key, ExtraView::Number(1), "w");
          }
          std::atomic<bool> done{false}, started{false};
          uint64_t count = 0;
          double longest = 0;
          std::thread typist([&] { longest = type_until(&done, &started, &count); });
          while (!started) std::this_thread::yield();
          const auto t0 = std::chrono::steady_clock::now();
          st.ResumeTiming();
          (void)store.WriteSnapshotAsync(
              path, [](Status, void* u) { static_cast<std::atomic<bool>*>(u)->store(true); },
              &done);
          while (!done) std::this_thread::sleep_for(std::chrono::microseconds(200));
          st.PauseTiming();
          const auto took = std::chrono::steady_clock::now() - t0;
          typist.join();
          stall = std::max(stall, longest);
          ops += double(count);
          // The same typing for as long with no snapshot: the machine's own
          // noise floor for the longest operation.
          std::atomic<bool> quiet_done{false}, quiet_started{false};
          uint64_t quiet_count = 0;
          double quiet = 0;
          std::thread again([&] { quiet = type_until(&quiet_done, &quiet_started, &quiet_count); });
          while (!quiet_started) std::this_thread::yield();
          std::this_thread::sleep_for(took);
          quiet_done = true;
          again.join();
          idle = std::max(idle, quiet);
          // The machine's floor: the same typing while a plain process writes
          // and syncs as many bytes as the snapshot file holds.
          std::atomic<bool> floor_done{false}, floor_started{false};
          uint64_t floor_count = 0;
          double floor = 0;
          std::thread beside(
              [&] { floor = type_until(&floor_done, &floor_started, &floor_count); });
          while (!floor_started) std::this_thread::yield();
          WriteAndSyncElsewhere(dir + "/floor.bin", std::filesystem::file_size(path));
          floor_done = true;
          beside.join();
          floor_stall = std::max(floor_stall, floor);
          n += 1 << 20;
          st.ResumeTiming();
        }
        // The previous generation kept beside the store: its cost at a swap
        // and the disk space it holds (the replaced file and the folded log).
        st.counters["keep_prev_ms"] = KeepPreviousCostMs(path);
        auto size_of = [](const std::string& p) {
          std::error_code ec;
          const auto n = std::filesystem::file_size(p, ec);
          return ec ? 0.0 : double(n);
        };
        st.counters["prev_kb"] = (size_of(path + ".prev") + size_of(path + ".wal.prev")) / 1024.0;
        st.counters["stall_ms"] = stall;
        st.counters["idle_stall_ms"] = idle;
        st.counters["floor_stall_ms"] = floor_stall;
        st.counters["typing_ops"] = ops / double(st.iterations());
      })
      ->Iterations(3)
      ->Unit(benchmark::kMillisecond);
}

// The machine's floor for opening the store's file and answering, with none
// of the libraries' code, as rows "OpenToFirstAnswer/floor..." beside theirs:
// "floor" opens and maps the file and touches the pages one exact lookup
// reads (the header, the segment table, a page of the pool's offsets and
// strings, of the index's buckets and entries); "floor-read" also reads
// every byte of the pool and the index (from the file, a piece at a time:
// the cheapest way to read each byte once), which a store that answers only
// from checked bytes must read before its first answer. A sum of what was
// read; false when the file cannot be opened or mapped.
bool OpenTouchFloor(const std::string& file, bool read_all, uint64_t* sum) {
  static unsigned char buffer[256 << 10];
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (fd < 0 || ::fstat(fd, &info) != 0) return false;
  const size_t size = size_t(info.st_size);
  void* m = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  if (m == MAP_FAILED) {
    ::close(fd);
    return false;
  }
  const auto* f = static_cast<const unsigned char*>(m);
  uint32_t k = 0;
  std::memcpy(&k, f + 36, 4);
  *sum += f[0];
  for (uint32_t i = 0; i < k && 32 * uint64_t(k) < size; ++i) {
    const unsigned char* e = f + size - 32 * uint64_t(k) + 32 * i;
    uint16_t type = 0;
    uint64_t at = 0, len = 0;
    std::memcpy(&type, e, 2);
    std::memcpy(&at, e + 8, 8);
    std::memcpy(&len, e + 16, 8);
    if ((type != 1 && type != 2) || at > size || len > size - at) continue;
    *sum += f[at + len / 8] + f[at + len / 2];
    for (uint64_t j = 0; read_all && j < len; j += sizeof(buffer)) {
      const size_t n = size_t(std::min<uint64_t>(sizeof(buffer), len - j));
      if (::pread(fd, buffer, n, off_t(at + j)) != ssize_t(n)) break;
      for (size_t w = 0; w + 8 <= n; w += 8) {
        uint64_t word;
        std::memcpy(&word, buffer + w, 8);
        *sum += word;
      }
    }
  }
  ::munmap(m, size);
  ::close(fd);
  return true;
}

void RegisterOpenFloors(Subject* fldb) {
  for (const bool read_all : {false, true}) {
    const std::string row = std::string("OpenToFirstAnswer/") +
                            (read_all ? "floor-read/" : "floor/") + fldb->corpus->name;
    auto run = [fldb, read_all](benchmark::State& st) {
      fldb->EnsureOpen();
      uint64_t sum = 0;
      for (auto _ : st) {
        if (!OpenTouchFloor(fldb->dir + "/lex.fldb", read_all, &sum)) {
          st.SkipWithError("cannot open or map the store's file");
          break;
        }
      }
      benchmark::DoNotOptimize(sum);
    };
    benchmark::RegisterBenchmark(row.c_str(), run)->Iterations(10)->Unit(benchmark::kMillisecond);
  }
}

// Re-ranking one lookup result of n items with a few hot candidates.
void HotRankerPostProcess(benchmark::State& st) {
  const size_t n = static_cast<size_t>(st.range(0));
  vexa::fldb::HotRanker ranker;
  vexa::fldb::HotRankerOptions o;
  o.association_enabled = true;
  o.min_prefix_association = 3;
  (void)ranker.Init(o);
  std::vector<std::string> phrases;
  for (size_t i = 0; i < n; ++i) phrases.push_back("phrase" + std::to_string(i));
  std::vector<vexa::fldb::LexItem> items;
  for (size_t i = 0; i < n; ++i) items.push_back({vexa::fldb::ExtraView::Number(i), phrases[i]});
  for (size_t i = 0; i < n; i += 7) {
    (void)ranker.OnCandidateChosen("nihao", items[i].extra, items[i].phrase, uint32_t(1 + i % 5));
  }
  for (auto _ : st) {
    auto page = ranker.PostProcess("nihao", {items.data(), items.size()}, nullptr, 0, n);
    benchmark::DoNotOptimize(page.value.items.data());
  }
}
BENCHMARK(HotRankerPostProcess)->Arg(10)->Arg(50)->Arg(200);

void RegisterAll(std::vector<Subject>* subjects) {
  for (Subject& s : *subjects) {
    std::string tag = "/";
    tag += s.backend->name();
    tag += "/";
    tag += s.corpus->name;
    Subject* p = &s;
    benchmark::RegisterBenchmark(("Build" + tag).c_str(),
                                 [p](benchmark::State& st) {
                                   for (auto _ : st) p->Build();
                                 })
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("Open" + tag).c_str(),
        [p](benchmark::State& st) {
          p->EnsureOpen();
          long rss = 0, rss_open = 0;
          double first_ms = 0;
          for (auto _ : st) {
            st.PauseTiming();
            p->backend->Close();
            const long before = RssKb();
            st.ResumeTiming();
            p->backend->Open(p->dir);
            st.PauseTiming();
            // Resident growth right after the open, before any lookup (the
            // store's background check runs meanwhile: it must not add the
            // file), then the first lookup and what it adds.
            rss_open = RssKb() - before;
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(p->backend->Exact(p->corpus->codes[0]));
            const std::chrono::duration<double, std::milli> took =
                std::chrono::steady_clock::now() - t0;
            first_ms = took.count();
            rss = RssKb() - before;
            st.ResumeTiming();
          }
          st.counters["rss_open_kb"] = double(rss_open);
          st.counters["first_lookup_ms"] = first_ms;
          st.counters["rss_kb"] = double(rss);
        })
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("OpenToFirstAnswer" + tag).c_str(),
        [p](benchmark::State& st) {
          p->EnsureOpen();
          for (auto _ : st) {
            st.PauseTiming();
            p->backend->Close();
            st.ResumeTiming();
            p->backend->Open(p->dir);
            benchmark::DoNotOptimize(p->backend->Exact(p->corpus->codes[0]));
          }
        })
        ->Iterations(10)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(
        ("FileSize" + tag).c_str(),
        [p](benchmark::State& st) {
          p->EnsureOpen();
          uint64_t bytes = 0;
          for (const auto& e : std::filesystem::recursive_directory_iterator(p->dir)) {
            if (e.is_regular_file()) bytes += e.file_size();
          }
          for (auto _ : st) st.SetIterationTime(double(bytes) / double(1 << 20) / 1000.0);
          st.counters["file_kb"] = double(bytes) / 1024.0;
        })
        ->Iterations(1)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    const std::pair<const char*, int> lookups[] = {
        {"ExactHit", 0}, {"ExactHitSkewed", 1}, {"ExactMiss", 2}};
    for (const auto& [name, kind] : lookups) {
      benchmark::RegisterBenchmark((std::string(name) + tag).c_str(),
                                   [p, kind = kind](benchmark::State& st) {
                                     p->EnsureOpen();
                                     const auto q = Queries(*p->corpus, kind, 4096);
                                     size_t i = 0;
                                     for (auto _ : st)
                                       benchmark::DoNotOptimize(p->backend->Exact(q[i++ & 4095]));
                                   });
    }
    benchmark::RegisterBenchmark(("PrefixFirstPage" + tag).c_str(), [p](benchmark::State& st) {
      p->EnsureOpen();
      const auto q = Prefixes(*p->corpus, 1024);
      size_t i = 0;
      for (auto _ : st) benchmark::DoNotOptimize(p->backend->PrefixPage(q[i++ & 1023], 10));
    });
    for (bool sync : {true, false}) {
      benchmark::RegisterBenchmark(((sync ? "WriteSync" : "WriteNoSync") + tag).c_str(),
                                   [p, sync](benchmark::State& st) {
                                     p->EnsureOpen();
                                     // Any reopen for the sync mode happens here, untimed.
                                     if (!p->backend->Write("warm", "w", sync)) {
                                       st.SkipWithError("no single-record writes");
                                       return;
                                     }
                                     uint64_t n = 0;
                                     for (auto _ : st) {
                                       char key[32];
                                       std::snprintf(key, sizeof(key), "zz%llu",
                                                     static_cast<unsigned long long>(n++));
                                       if (!p->backend->Write(key, "w", sync)) {
                                         st.SkipWithError("no single-record writes");
                                         break;
                                       }
                                     }
                                   })
          ->Iterations(sync ? 200 : 5000);
    }
  }
}

// Collects the runs and prints each row's time relative to the best library.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      const std::string name = r.benchmark_name();
      const size_t a = name.find('/'), b = name.find('/', a + 1);
      if (a == std::string::npos || b == std::string::npos) continue;  // not a side-by-side row
      rows_[name.substr(0, a) + "/" + name.substr(b + 1)][name.substr(a + 1, b - a - 1)] =
          r.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void PrintRatios() const {
    std::printf("\nTime relative to the fastest (1.00 = fastest; floor: the machine alone):\n%-28s",
                "");
    const char* names[] = {"fldb", "marisa", "lmdb", "sqlite", "leveldb", "floor", "floor-read"};
    for (const char* n : names) std::printf("%10s", n);
    std::printf("\n");
    for (const auto& [row, times] : rows_) {
      double best = 0;
      for (const auto& [lib, t] : times) best = best == 0 || t < best ? t : best;
      std::printf("%-28s", row.c_str());
      for (const char* n : names) {
        auto it = times.find(n);
        if (it == times.end()) {
          std::printf("%10s", "-");
        } else {
          std::printf("%10.2f", it->second / best);
        }
      }
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, std::map<std::string, double>> rows_;
};

}  // namespace
}  // namespace vexa::fldb::bench

int main(int argc, char** argv) {
  using namespace vexa::fldb::bench;
  using namespace vexa::fldb;
  benchmark::Initialize(&argc, argv);
  std::vector<Corpus> corpora;
  const std::string luna = "/usr/share/rime-data/luna_pinyin.dict.yaml";
  if (std::filesystem::exists(luna)) corpora.push_back(LoadRimeDict(luna));
  corpora.push_back(Generated(100000));
  corpora.push_back(Generated(1000000));
  auto backends = MakeBackends();
  std::vector<Subject> subjects;
  for (const Corpus& c : corpora) {
    for (auto& b : backends) {
      subjects.push_back({b.get(), &c, ScratchRoot() + "/" + c.name + "/" + b->name()});
    }
  }
  RegisterAll(&subjects);
  for (Subject& s : subjects) {
    if (s.backend->name() == "fldb") RegisterOpenFloors(&s);
  }
  for (const Corpus& c : corpora) RegisterStoreSnapshot(&c);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  for (Subject& s : subjects) {
    if (s.open) s.backend->Close();
  }
  benchmark::Shutdown();
  return 0;
}
