/*
 * Turns the bytes of a zip archive into an in-memory map from entry name to contents, and reads
 * plain files under a size cap. The libzip table is loaded once and shared by all the helpers, so
 * the reader checks that it loaded before calling any of them. Each entry passes its name,
 * encryption and size checks before its data is unpacked, and a single refusal empties the result.
 * The top folder is dropped last, since that needs the full set of names.
 */
#include "archive.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <zip.h>

#include <fstream>
#include <memory>
#include <mutex>

#include "vexa/utility/shared_library.h"

namespace vexa::ui::detail {
namespace {

// libzip, loaded with the first archive read (package and zip skins):
// folder skins never load it, nor the libraries it brings (libcrypto among
// them). Once loaded it stays for the process.
struct ZipApi {
  // decltype takes the signature from zip.h without using the function itself, so these members
  // create no link-time need for libzip.
  decltype(&zip_discard) discard;
  decltype(&zip_error_fini) error_fini;
  decltype(&zip_error_init) error_init;
  decltype(&zip_error_strerror) error_strerror;
  decltype(&zip_fclose) fclose;
  decltype(&zip_file_get_external_attributes) file_get_external_attributes;
  decltype(&zip_fopen_index) fopen_index;
  decltype(&zip_fread) fread;
  decltype(&zip_get_num_entries) get_num_entries;
  decltype(&zip_open_from_source) open_from_source;
  decltype(&zip_set_default_password) set_default_password;
  decltype(&zip_source_buffer_create) source_buffer_create;
  decltype(&zip_source_free) source_free;
  decltype(&zip_stat_index) stat_index;
};

// The lookups stop at the first one that fails, so on false the table may be half filled and must
// not be used.
bool LoadZip(ZipApi& api) {
  vexa::helper::SharedLibrary library("libzip.so.4", RTLD_NOW | RTLD_LOCAL);
  if (!library.loaded()) return false;
  const bool ok =
      library.bind("zip_discard", api.discard) && library.bind("zip_error_fini", api.error_fini) &&
      library.bind("zip_error_init", api.error_init) &&
      library.bind("zip_error_strerror", api.error_strerror) &&
      library.bind("zip_fclose", api.fclose) &&
      library.bind("zip_file_get_external_attributes", api.file_get_external_attributes) &&
      library.bind("zip_fopen_index", api.fopen_index) && library.bind("zip_fread", api.fread) &&
      library.bind("zip_get_num_entries", api.get_num_entries) &&
      library.bind("zip_open_from_source", api.open_from_source) &&
      library.bind("zip_set_default_password", api.set_default_password) &&
      library.bind("zip_source_buffer_create", api.source_buffer_create) &&
      library.bind("zip_source_free", api.source_free) &&
      library.bind("zip_stat_index", api.stat_index);
  // Gives up the handle so that the local object does not unload the code these pointers lead to
  // when it goes out of scope.
  if (ok) (void)library.release();
  return ok;
}

// The API, or null when libzip cannot be loaded. Thread-safe.
const ZipApi* LoadedZip() {
  static ZipApi api{};
  static bool loaded = false;
  static std::once_flag once;
  // A failed load is remembered too: later calls answer null without trying again.
  std::call_once(once, [] { loaded = LoadZip(api); });
  return loaded ? &api : nullptr;
}

// REQUIRES: LoadedZip() answered non-null.
const ZipApi& Zip() { return *LoadedZip(); }

struct ZipCloser {
  void operator()(zip_t* z) const { Zip().discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { Zip().fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The 0 passed as the free flag leaves the bytes with the caller: libzip reads them in place, so
// they must outlive the returned archive.
ZipPtr OpenBuffer(std::string_view bytes, std::string& error) {
  zip_error_t ze;
  Zip().error_init(&ze);
  zip_source_t* src = Zip().source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) {
    error = Zip().error_strerror(&ze);
    Zip().error_fini(&ze);
    return nullptr;
  }
  zip_t* z = Zip().open_from_source(src, ZIP_RDONLY, &ze);
  if (!z) {
    error = std::string("not a zip archive: ") + Zip().error_strerror(&ze);
    // A failed open does not take over the source, so it is freed here; after a successful one the
    // archive owns it.
    Zip().source_free(src);
  }
  Zip().error_fini(&ze);
  return ZipPtr(z);
}

// Unix archivers keep the file mode in the upper 16 bits: 0xA1FF0000 >> 16 gives 0xA1FF, octal
// 120777, which is a link.
bool IsSymlink(zip_t* z, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (Zip().file_get_external_attributes(z, index, 0, &opsys, &attributes) != 0) return false;
  return opsys == ZIP_OPSYS_UNIX && S_ISLNK(attributes >> 16);
}

// Allocates size bytes up front, so the caller must have checked size against its limits.
bool ReadEntry(zip_t* z, zip_uint64_t index, zip_uint64_t size, std::string& out) {
  ZipFilePtr f(Zip().fopen_index(z, index, 0));
  if (!f) return false;
  out.assign(size, '\0');
  zip_int64_t got = size ? Zip().fread(f.get(), out.data(), size) : 0;
  if (got < 0 || static_cast<zip_uint64_t>(got) != size) return false;
  char extra;
  return Zip().fread(f.get(), &extra, 1) == 0;  // the entry is no longer than declared
}

// When every file sits below one top folder holding global.xml, drops it.
void StripTopFolder(SkinData& data) {
  if (data.files.count("global.xml") || data.files.empty()) return;
  const std::string& first = data.files.begin()->first;
  size_t slash = first.find('/');
  if (slash == std::string::npos) return;
  // The slash stays in the prefix so that "blue/" does not match "blue2/a.png".
  const std::string prefix = first.substr(0, slash + 1);
  for (const auto& [name, bytes] : data.files) {
    if (name.compare(0, prefix.size(), prefix) != 0) return;
  }
  if (!data.files.count(prefix + "global.xml")) return;
  std::map<std::string, std::string> stripped;
  for (auto& [name, bytes] : data.files) stripped[name.substr(prefix.size())] = std::move(bytes);
  data.files = std::move(stripped);
}

// Clears what was already read, so a refused archive leaves no partial skin behind.
bool Refuse(std::string& error, const std::string& why, SkinData& out) {
  error = why;
  out.files.clear();
  return false;
}

}  // namespace

bool ReadZipArchive(std::string_view bytes, const char* password, const ArchiveLimits& limits,
                    SkinData& out, std::string& error) {
  out.files.clear();
  if (LoadedZip() == nullptr) {
    error = "the zip library cannot be loaded";
    return false;
  }
  ZipPtr z = OpenBuffer(bytes, error);
  if (!z) return false;
  if (password && *password) Zip().set_default_password(z.get(), password);
  const zip_int64_t count = Zip().get_num_entries(z.get(), 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return Refuse(error, "too many entries", out);
  }
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    // st.name and st.size mean something only when their valid bits are set.
    if (Zip().stat_index(z.get(), i, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return Refuse(error, "unreadable entry", out);
    }
    std::string_view raw(st.name);
    // Tested before the folder skip, so a link whose name ends in a slash is refused as well.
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
    // Works on declared sizes, before any memory is taken: with a total limit of 100 and 70
    // already counted, an entry of 40 makes 110 and is refused.
    if (st.size > limits.max_entry_bytes || (total += st.size) > limits.max_total_bytes) {
      return Refuse(error, "entry too large: " + name, out);
    }
    // Compares normalised names, so two raw spellings of one name count as a repeat.
    if (out.files.count(name)) return Refuse(error, "repeated entry: " + name, out);
    std::string data;
    if (!ReadEntry(z.get(), i, st.size, data)) return Refuse(error, "corrupt entry: " + name, out);
    out.files.emplace(std::move(name), std::move(data));
  }
  StripTopFolder(out);
  return true;
}

// out is meaningful only on true: a short read, as when the file shrinks after stat, leaves it
// padded with zeros. An empty file succeeds with an empty string.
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
