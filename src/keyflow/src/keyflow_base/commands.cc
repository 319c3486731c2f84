// Named commands on the input features: double-pinyin schemes, the URL and e-mail
// dictionary and the custom phrases.
#include <SimpleIni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "phrase_commands.h"
#include "trace.h"
#include "vexa/keyflow/base_keyflow.h"

namespace vexa::keyflow {
namespace {

bool IsPhraseWriteCommand(const std::string& command) {
  return command == "phrases.user.import" || command == "phrases.user.enable" ||
         command == "phrases.user.disable" || command == "phrases.user.remove";
}

// The command and its argument: the name cut at its first ":".
void SplitCommand(const std::string& name, std::string& command, std::string& argument) {
  const size_t colon = name.find(':');
  command = name.substr(0, colon);
  argument = colon == std::string::npos ? std::string() : name.substr(colon + 1);
}

}  // namespace

void CBaseKeyFlow::RunWriteCommand(const std::string& name, const std::string& value) {
  std::string command, argument;
  SplitCommand(name, command, argument);
  if (command == "user.shuangpin.save") {
    const int rc = ShuangPinSaveSchema(argument, value);
    if (rc == 0)
      VEXA_TRACE("save shuangpin file successed, name: [%s], schema: \n%s\n ", argument.c_str(),
                 value.c_str());
    else
      VEXA_TRACE("save shuangpin file failed, name: [%s], return code: [%d] ", argument.c_str(),
                 rc);
  } else if (command == "user.shuangpin.remove") {
    const int rc = ShuangPinRemoveSchema(argument);
    if (rc == 0)
      VEXA_TRACE("remove shuangpin file successed, name: [%s] ", argument.c_str());
    else
      VEXA_TRACE("remove shuangpin file failed, name: [%s], return code: [%d] ", argument.c_str(),
                 rc);
  } else if (command == "urlmail.user.clear") {
    const int rc = UrlMailModeClearUserDict();
    VEXA_TRACE("clear urlmail user dictionary, return code: [%d] ", rc);
  } else if (IsPhraseWriteCommand(command)) {
    RunPhraseWriteCommand(command, value);
  }
}

void CBaseKeyFlow::RunPhraseWriteCommand(const std::string& command, const std::string& payload) {
  if (!custom_phrase_store_.initialized()) {
    VEXA_ERROR("custom phrase: store is not initialized for [%s] ", command.c_str());
    return;
  }
  if (payload.empty()) {
    VEXA_ERROR("custom phrase: failed to parse payload for [%s] ", command.c_str());
    return;
  }
  std::vector<CustomEntry> entries;
  const bool require_phrase = command == "phrases.user.import";
  if (!ParseCustomPhrasePayload(payload, require_phrase, DecoderOf<CustomPhraseStore>(), entries)) {
    VEXA_ERROR("custom phrase: failed to parse ini payload ");
    VEXA_ERROR("custom phrase: failed to parse payload for [%s] ", command.c_str());
    return;
  }
  if (entries.empty()) {
    VEXA_ERROR("custom phrase: failed to parse payload for [%s] ", command.c_str());
    return;
  }
  ApplyPhraseCommand(custom_phrase_store_, command, entries);
}

void CBaseKeyFlow::RunReadCommand(const std::string& name, std::string& out) {
  std::string command, argument;
  SplitCommand(name, command, argument);
  if (command == "user.shuangpin.load") {
    const int rc = ShuangPinLoadSchema(argument, out);
    VEXA_TRACE("load shuangpin file, name: [%s], return code: [%d] ", argument.c_str(), rc);
  } else if (command == "user.shuangpin.list") {
    std::vector<std::string> names;
    if (ShuangPinLoadAllSchemas(names) != 0) return;
    for (const std::string& scheme : names) {
      if (!out.empty()) out.push_back('\n');
      out += scheme;
    }
  } else if (command == "phrases.user.export") {
    RunPhraseExport(command, 0, out);
  } else if (command == "phrases.sstm.export") {
    RunPhraseExport(command, 1, out);
  }
}

void CBaseKeyFlow::RunPhraseExport(const std::string& command, int level, std::string& out) {
  if (!custom_phrase_store_.initialized()) {
    VEXA_ERROR("custom phrase: store is not initialized for export [%s] ", command.c_str());
    return;
  }
  std::vector<CustomEntry> entries;
  if (!ExportPhrases(custom_phrase_store_, command, level, entries)) return;
  CSimpleIniA ini(true, false, false);
  BuildCustomPhraseIni(entries, ini);
  std::string text;
  if (ini.Save(text, false) < 0) return;
  if (!out.empty()) out.push_back('\n');
  out += text;
}

}  // namespace vexa::keyflow
