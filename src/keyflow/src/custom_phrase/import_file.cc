// ParseImportFile: an import file in either exchange format. Files come from
// other programs, so they are read only when they are regular files, never
// through a symbolic link, and only up to a size cap.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "exchange_internal.h"
#include "vexa/keyflow/custom_phrase_store.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {
namespace custom_phrase {
namespace {

constexpr char kErrNoOutput[] = "entries 参数为空";
constexpr char kErrUnreadable[] = "无法读取静默导入文件";
constexpr char kErrListEmpty[] = "静默导入文件未包含有效的 code,pos=phrase 条目";
constexpr char kErrNotUtf8[] = "静默导入文件不是 UTF-8 文本";

void SetError(std::string* error, const char* text) {
  if (error) *error = text;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// True when nothing but white space is left.
bool IsBlank(std::string_view text) {
  for (char c : text) {
    if (!std::isspace(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

}  // namespace

// The text-list reader's message wins over the INI reader's whenever the text
// list was read, so the INI messages never reach the caller.
// NUL lines are blanked for the INI library, which would otherwise end the
// text at the first NUL; the text list finds them in its entries instead, so
// that a NUL inside a block costs the block, not just that line.
bool ParseImportData(std::string_view data, std::vector<CustomEntry>* out, std::string* error,
                     std::vector<SkippedLine>* skipped) {
  if (!out) {
    SetError(error, kErrNoOutput);
    return false;
  }
  out->clear();
  if (skipped) skipped->clear();
  if (!vexa::helper::is_valid_utf8(data, true)) {
    SetError(error, kErrNotUtf8);
    return false;
  }
  std::vector<SkippedLine> nul_lines;
  const std::string ini_text = BlankNulLines(data, &nul_lines);
  if (!nul_lines.empty() && IsBlank(ini_text)) {  // UTF-16 without a mark
    SetError(error, kErrNotUtf8);
    return false;
  }
  std::vector<size_t> lines;
  bool loaded = false;
  if (ReadIniFile(ini_text, out, &loaded, &lines)) {
    if (skipped) *skipped = std::move(nul_lines);
  } else {
    out->clear();
    lines.clear();
    ReadTextList(data, out, &lines);
  }
  DropFaultyEntries(out, lines, skipped);
  if (!out->empty()) return true;
  SetError(error, kErrListEmpty);
  return false;
}

bool ReadImportFileBytes(const std::string& path, std::string* data) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return false;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (static_cast<uint64_t>(st.st_size) > kMaxImportFileBytes) return false;
  data->clear();
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (data->size() + static_cast<size_t>(n) > kMaxImportFileBytes) return false;
    data->append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace custom_phrase

bool CustomPhraseStore::ParseImportFile(const std::string& path, std::vector<CustomEntry>* out,
                                        std::string* error) {
  if (!out) {
    custom_phrase::SetError(error, custom_phrase::kErrNoOutput);
    return false;
  }
  out->clear();
  std::string data;
  if (!custom_phrase::ReadImportFileBytes(path, &data)) {
    custom_phrase::SetError(error, custom_phrase::kErrUnreadable);
    return false;
  }
  std::vector<custom_phrase::SkippedLine> skipped;
  const bool read = custom_phrase::ParseImportData(data, out, error, &skipped);
  for (const auto& s : skipped) {
    VEXA_ERROR("custom phrase: 跳过导入文件的无效行 path=%s line=%zu reason=%s ", path.c_str(),
               s.line, s.reason);
  }
  return read;
}

}  // namespace vexa::keyflow
