// Writes small zip archives for tests.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vexa::ui::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool symlink = false;
};

// Writes the entries to path; true on success.
inline bool WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  // ZIP_TRUNCATE drops whatever an existing archive held, so the result has only these entries.
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const ZipEntry& e : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it only in zip_close, so the
    // entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    zip_int64_t index = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add takes over the source only on success, so a failed add frees it here before
      // the archive is dropped unwritten.
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
    if (e.symlink) {
      // The upper 16 bits hold the Unix mode, which marks the entry as a link; its data is the
      // link's target.
      zip_file_set_external_attributes(z, index, 0, ZIP_OPSYS_UNIX, (S_IFLNK | 0777u) << 16);
    }
  }
  return zip_close(z) == 0;
}

// Every file below dir as entries named prefix + relative path.
inline std::vector<ZipEntry> FolderEntries(const std::string& dir, const std::string& prefix) {
  std::vector<ZipEntry> entries;
  for (const auto& f : std::filesystem::recursive_directory_iterator(dir)) {
    if (!f.is_regular_file()) continue;
    std::ifstream in(f.path(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    entries.push_back({prefix + std::filesystem::relative(f.path(), dir).string(), data});
  }
  return entries;
}

// A file that cannot be opened gives an empty string, just like an empty file.
inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace vexa::ui::test
