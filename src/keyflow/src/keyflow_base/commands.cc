// Named commands on the input features: double-pinyin schemes, the URL and e-mail
// dictionary and the custom phrases; and the end of the input when the framework
// switches to another input method.
#include <SimpleIni.h>

#include <cstdint>
#include <string>
#include <vector>

#include "keyflow_base/keyflow_p.h"
#include "vexa/trace/trace.h"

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

void KeyFlowPrivate::RunWriteCommand(const std::string& name, const std::string& value) {
  std::string command, argument;
  SplitCommand(name, command, argument);
  if (command == "user.shuangpin.save") {
    const int rc = q_->ShuangPinSaveSchema(argument, value);
    if (rc == 0)
      VEXA_TRACE("save shuangpin file successed, name: [%s], schema: \n%s\n ", argument.c_str(),
                 value.c_str());
    else
      VEXA_TRACE("save shuangpin file failed, name: [%s], return code: [%d] ", argument.c_str(),
                 rc);
  } else if (command == "user.shuangpin.remove") {
    const int rc = q_->ShuangPinRemoveSchema(argument);
    if (rc == 0)
      VEXA_TRACE("remove shuangpin file successed, name: [%s] ", argument.c_str());
    else
      VEXA_TRACE("remove shuangpin file failed, name: [%s], return code: [%d] ", argument.c_str(),
                 rc);
  } else if (command == CBaseKeyFlow::kInterruptCommitCommand) {
    InterruptCommitOnDisable();
  } else if (command == "urlmail.user.clear") {
    UrlMailSetCommand(command.c_str());
  } else if (IsPhraseWriteCommand(command)) {
    CustomPhraseSetCommand(command.c_str(), value);
  }
}

// What was composed becomes result_commit when config_interrupt_commit_on_disable_ime
// says so, as a Shift tap does; otherwise result_commit is emptied, so that the caller
// never takes an earlier commit for this one. Held modifiers are forgotten.
void KeyFlowPrivate::InterruptCommitOnDisable() {
  // The framework kept the release of the key that switched (Shift): no modifier is
  // held for the next key typed here.
  do_not_clear_on_reset_key_status = false;
  flag_keys_down = 0;
  q_->DeleteContextValue(t_context_id::result_commit);
  if (!q_->GetContextBooleanValue(t_context_id::config_interrupt_commit_on_disable_ime) ||
      std::string(q_->GetContextStringValue(t_context_id::state_flow)) == "idle" ||
      q_->GetContextStringValue(t_context_id::result_composition)[0] == '\0')
    return;
  (void)q_->InterruptConversionAndAppendCommit(false, false, 0, t_key_action::down, nullptr, -1);
}

void KeyFlowPrivate::RunReadCommand(const std::string& name, std::string& out) {
  std::string command, argument;
  SplitCommand(name, command, argument);
  if (command == "user.shuangpin.load") {
    const int rc = q_->ShuangPinLoadSchema(argument, out);
    VEXA_TRACE("load shuangpin file, name: [%s], return code: [%d] ", argument.c_str(), rc);
  } else if (command == "user.shuangpin.list") {
    std::vector<std::string> names;
    if (q_->ShuangPinLoadAllSchemas(names) != 0) return;
    for (const std::string& scheme : names) {
      if (!out.empty()) out.push_back('\n');
      out += scheme;
    }
  } else if (command == "phrases.user.export" || command == "phrases.sstm.export") {
    CustomPhraseGetCommand(command.c_str(), out);
  }
}

}  // namespace vexa::keyflow
