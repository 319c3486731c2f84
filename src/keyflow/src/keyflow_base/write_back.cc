// Settings write-back: a notified change of a setting is stored in the user's
// keyflow.ini, so that the next Reload finds it.
//
// The file is replaced whole through a temporary file in the same folder, synced and
// renamed over it: a crash leaves the old file or the new one, never a truncated one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "keyflow_base/ini_file.h"
#include "keyflow_base/keyflow_p.h"
#include "settings_table.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// 0 when `path` holds exactly `data` afterwards; -1 (path untouched, no temporary file
// left) otherwise.
int ReplaceFile(const std::string& path, const std::string& data) {
  std::string tmp = path + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return -1;
  const bool written = ::fchmod(fd, 0600) == 0 && WriteAll(fd, data) && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return -1;
  }
  return 0;
}

// The user file as it stands; false when it exists but cannot be read.
bool LoadExisting(const std::string& path, CSimpleIniA& ini) {
  const SI_Error rc = LoadIniFile(ini, path);
  if (rc >= 0) return true;
  struct stat st;
  return ::stat(path.c_str(), &st) != 0 && errno == ENOENT;
}

// The items of a list setting in the file, in the order Reload reads them.
std::vector<std::string> StoredItems(const CSimpleIniA& ini, const char* key) {
  CSimpleIniA::TNamesDepend values;
  ini.GetAllValues(kSettingSection, key, values);
  values.sort(CSimpleIniA::Entry::LoadOrder());
  std::vector<std::string> items;
  for (const auto& value : values) items.emplace_back(value.pItem);
  return items;
}

bool IsListType(int type) { return type == kContextInt32s || type == kContextStrings; }

}  // namespace

std::vector<std::string> KeyFlowPrivate::ListItems(t_context_id::e_type id) {
  std::vector<std::string> items;
  if (q_->GetContextIDType(id) == kContextStrings) {
    q_->GetContextStringsValue(id, items);
  } else {
    std::vector<int> numbers;
    q_->GetContextInt32sValue(id, numbers);
    for (int n : numbers) items.push_back(std::to_string(n));
  }
  return items;
}

void KeyFlowPrivate::WriteBackSetting(t_context_id::e_type id) {
  const char* name = ContextID2Name(id);
  VEXA_TRACE("will find id's ini key name: [%d]-[%s] ", static_cast<int>(id), name);
  const char* key = WriteBackKey(id);
  if (key == nullptr) {
    VEXA_ERROR("there is no ini key name matched this context id: [%d]-[%s] ", static_cast<int>(id),
               name != nullptr ? name : "");
    return;
  }
  CSimpleIniA ini(true, true, false);
  ini.SetQuotes(true);
  if (!LoadExisting(user_keyflow_ini_, ini)) {
    VEXA_ERROR("user ini file is not readable, not replaced, ini file: [%s] ",
               user_keyflow_ini_.c_str());
    write_back_failed_ = true;
    return;
  }
  if (IsListType(q_->GetContextIDType(id))) {
    // One repeated key per item, the form in which Reload reads lists.
    const std::vector<std::string> items = ListItems(id);
    if (ini.GetSection(kSettingSection) != nullptr && StoredItems(ini, key) == items) return;
    ini.Delete(kSettingSection, key);
    for (const std::string& item : items) ini.SetValue(kSettingSection, key, item.c_str());
  } else {
    std::string text;
    q_->GetContextValueStringByContextIDString(name, text);
    const char* stored = ini.GetValue(kSettingSection, key, nullptr);
    if (stored != nullptr && text == stored) return;  // the file already says so
    ini.SetValue(kSettingSection, key, text.c_str(), nullptr, true);
  }
  QuoteEnclosedValues(ini);
  std::string data;
  if (ini.Save(data, true) < 0 || ReplaceFile(user_keyflow_ini_, data) != 0) {
    VEXA_ERROR("write user ini file error, ini file: [%s] ", user_keyflow_ini_.c_str());
    write_back_failed_ = true;
  }
}

}  // namespace vexa::keyflow
