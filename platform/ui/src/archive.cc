#include "archive.h"

#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <memory>

namespace vexa::ui::detail {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

ZipPtr OpenBuffer(std::string_view bytes, std::string& error) {
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    error = zip_error_strerror(&ze);
    zip_error_fini(&ze);
    return nullptr;
  }
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    error = std::string("not a zip archive: ") + zip_error_strerror(&ze);
    zip_source_free(src);
  }
  zip_error_fini(&ze);
  return ZipPtr(z);
}

bool IsSymlink(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

bool ReadEntry(zip_t* z, zip_uint64_t index, zip_uint64_t size, std::string& out) {
  ZipFilePtr f(zip_fopen_index(z, index, 0));
  if (!f) return false;
  out.assign(size, '\0');
  zip_int64_t got = size ? zip_fread(f.get(), out.data(), size) : 0;
  if (got < 0 || static_cast<zip_uint64_t>(got) != size) return false;
  char extra;
  return zip_fread(f.get(), &extra, 1) == 0;  // the entry is no longer than declared
}

// When every file sits below one top folder holding global.xml, drops it.
void StripTopFolder(SkinData& data) {
  if (data.files.count("global.xml") || data.files.empty()) return;
  const std::string& first = data.files.begin()->first;
  size_t slash = first.find('/');
  if (slash == std::string::npos) return;
  const std::string prefix = first.substr(0, slash + 1);
  for (const auto& [name, bytes] : data.files) {
    if (name.compare(0, prefix.size(), prefix) != 0) return;
  }
  if (!data.files.count(prefix + "global.xml")) return;
  std::map<std::string, std::string> stripped;
  for (auto& [name, bytes] : data.files) stripped[name.substr(prefix.size())] = std::move(bytes);
  data.files = std::move(stripped);
}

bool Refuse(std::string& error, const std::string& why, SkinData& out) {
  error = why;
  out.files.clear();
  return false;
}

}  // namespace

bool ReadZipArchive(std::string_view bytes, const char* password, const ArchiveLimits& limits,
                    SkinData& out, std::string& error) {
  out.files.clear();
  ZipPtr z = OpenBuffer(bytes, error);
  if (!z) return false;
  if (password && *password) zip_set_default_password(z.get(), password);
  const zip_int64_t count = zip_get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return Refuse(error, "too many entries", out);
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(z.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return Refuse(error, "unreadable entry", out);
    }
    std::string_view raw(st.name);
    if (IsSymlink(z.get(), i)) return Refuse(error, "symbolic link: " + std::string(raw), out);
    if (!raw.empty() && raw.back() == '/') continue;  // folder entry
    std::string name;
    if (!NormaliseResourceName(raw, name)) {
      return Refuse(error, "entry escapes the skin: " + std::string(raw), out);
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE &&
        !(password && *password)) {
      return Refuse(error, "encrypted entry: " + name, out);
    }
    if (st.size > limits.max_entry_bytes || (total += st.size) > limits.max_total_bytes) {
      return Refuse(error, "entry too large: " + name, out);
    }
    if (out.files.count(name)) return Refuse(error, "repeated entry: " + name, out);
    std::string data;
    if (!ReadEntry(z.get(), i, st.size, data)) return Refuse(error, "corrupt entry: " + name, out);
    out.files.emplace(std::move(name), std::move(data));
  }
  StripTopFolder(out);
  return true;
}

bool ReadFileBounded(const std::string& path, uint64_t max_bytes, std::string& out) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > max_bytes) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(static_cast<size_t>(st.st_size), '\0');
  in.read(out.data(), st.st_size);
  return static_cast<uint64_t>(in.gcount()) == static_cast<uint64_t>(st.st_size);
}

}  // namespace vexa::ui::detail
