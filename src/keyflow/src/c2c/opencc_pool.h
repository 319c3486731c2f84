// OpenccPool: the OpenCC converters of one conversion front, one per
// configuration file, built the first time a conversion asks for them and
// cached under the configuration path (backslashes read as slashes). The
// converters themselves are shared by every pool of the process (one per
// resolved configuration file, kept while a pool holds it), and so are the
// dictionaries they load (SharedOpencc). Relative configuration paths are looked
// up in the search paths. When OpenCC cannot build a converter from a
// configuration, the pool retries once with a temporary copy whose dictionary
// "file" entries that cannot be found are pointed at the .ocd2 file of that
// name in the search paths; the copy is removed right after the attempt. A
// configuration that still fails is remembered as failed until the next
// Reset or SetSearchPaths, so a failing configuration costs no file work per
// keystroke.
//
// Thread safety: none; the pool belongs to one conversion front and is used
// on the thread of its key flow (the process-wide sharing behind it is
// locked). Returned converters live until Reset, SetSearchPaths or
// destruction.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace opencc {
class Converter;
}

namespace vexa::keyflow {

class OpenccPool {
 public:
  OpenccPool();
  ~OpenccPool();
  OpenccPool(const OpenccPool&) = delete;
  OpenccPool& operator=(const OpenccPool&) = delete;

  void SetSearchPaths(const std::vector<std::string>& paths);
  void Reset();
  bool Initialize();
  std::string NormalizeConfigPath(const std::string& path) const;
  std::string ResolveConfigPath(const std::string& path) const;
  bool EnsureConverter(const std::string& config_path);
  const opencc::Converter* GetConverter(const std::string& config_path);

  // How many OpenCC converters this process has built so far (every pool).
  static size_t BuiltCount();

  // A path is relative when it is not empty, does not start with "/", has no
  // ":\" and no ":/" after its first character.
  static bool IsRelative(const std::string& path);
  // The paths tried for a configuration, in order.
  std::vector<std::string> CandidatePaths(const std::string& config_path) const;

 private:
  void DropConverters();
  std::map<std::string, std::string> DictionaryIndex() const;
  std::shared_ptr<const opencc::Converter> BuildWithRewrite(
      const std::string& candidate, const std::map<std::string, std::string>& index) const;

  std::map<std::string, std::shared_ptr<const opencc::Converter>> converters_;
  std::set<std::string> failed_;  // normalised paths that failed since the last reset
  std::vector<std::string> search_paths_;
  bool initialized_ = false;
};

class Converter {
 public:
  // Converts `in` with the pooled converter of `config_path`. False (with
  // `out` as it was) when the converter cannot be had or OpenCC throws; an
  // empty input converts to an empty output without asking the pool.
  bool ConvertUsingConfig(const std::string& config_path, const std::string& in, std::string& out,
                          OpenccPool& pool) const;
};

// Rewrites the "file" values of an OpenCC JSON configuration that do not name
// an existing file (absolute, or relative to `config_dir`) to the index's path
// for that file name. Returns the number of values replaced, -1 when `json`
// does not parse. Exposed for tests and fuzzing.
int RewriteDictionaryFiles(const std::string& json, const std::string& config_dir,
                           const std::map<std::string, std::string>& index, std::string& out);

// The converters of the process: one OpenCC configuration loader for all, so
// that a dictionary named by several configurations (s2t, s2tw and s2hk share
// two) is loaded once, and one converter per file, kept while anyone holds it.
// `file` is loaded under `key` (the configuration it stands for). Throws what
// OpenCC throws. Thread-safe.
std::shared_ptr<const opencc::Converter> SharedOpencc(const std::string& key,
                                                      const std::string& file);

}  // namespace vexa::keyflow
