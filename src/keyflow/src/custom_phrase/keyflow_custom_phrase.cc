// Custom phrases in the key flow: opening the store at reload, inserting the
// phrases of the composition into the candidate list, and the phrase commands.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "keyflow_base/keyflow_p.h"
#include "store_internal.h"
#include "vexa/keyflow/custom_phrase/custom_phrase_exchange.h"
#include "vexa/keyflow/custom_phrase/feature_dirs.h"
#include "vexa/trace/trace.h"
#include "vexa/utility/app_dir.h"
#include "vexa/utility/strings.h"

namespace vexa::keyflow {

namespace {

using t_key_action = IKeyFlow::t_key_action;
using CandidateSourceInfo = CBaseKeyFlow::CandidateSourceInfo;

// Ties the key flow to its CustomPhraseStore. CustomPhraseInit chooses and seeds a folder, and
// CustomPhraseOpen then puts a fresh store in place and initialises it there. During typing,
// CustomPhraseQueryCandidates looks up the composition and CustomPhrasePostProcess inserts what it
// finds; the two command handlers change or export the stored phrases. They share
// custom_phrase_store_ and dereference it without a null check, so a store object has to exist
// before they run, and queries and commands also test initialized() first.
CustomPhraseStore::Options CustomPhraseOptions(KeyFlowPrivate& d, const std::string& dir);
bool CustomPhraseOpen(KeyFlowPrivate& d, const std::string& dir);

}  // namespace

namespace {

constexpr unsigned char kCustomCandidateFlags = 0xC1;
constexpr char kSeedPath[] = "etc/resources/customphrase/CustomPhrases.fldb";

// The command name without its optional ":argument".
std::string CommandName(const char* name) {
  // A null name becomes empty text and so matches no command. Without a colon, find gives npos and
  // substr keeps the whole name; "phrases.user.export:x" is cut to "phrases.user.export".
  const std::string text = name ? name : "";
  return text.substr(0, text.find(':'));
}

}  // namespace

// The old store (and its watcher thread) is gone before the new one exists.
void CBaseKeyFlow::CustomPhraseClear() {
  d_->custom_phrase_store_.reset();
  d_->custom_phrase_store_ = std::make_unique<CustomPhraseStore>();
}

namespace {

CustomPhraseStore::Options CustomPhraseOptions(KeyFlowPrivate& d, const std::string& dir) {
  CustomPhraseStore::Options o;
  o.data_directory = dir;
  o.snapshot_name = "custom_phrases";
  // An unset threshold reads as 0 and anything below 1 turns into 8, so the cast to unsigned never
  // sees a negative number: -5 gives 8, 20 stays 20.
  const int threshold =
      d.q_->HasContextValue(t_context_id::config_custom_phrase_wal_threshold_count)
          ? d.q_->GetContextInt32Value(t_context_id::config_custom_phrase_wal_threshold_count)
          : 0;
  o.fsync_record_threshold = threshold < 1 ? 8 : static_cast<uint32_t>(threshold);
  o.fsync_byte_threshold = 65536;
  o.small_batch_threshold = 50;
  o.fsync_mode = vexa::fldb::kFsyncEveryChange;
  o.watch_interval_ms = 2000;
  // An unset switch counts as off.
  o.system_dictionary_enabled =
      d.q_->HasContextValue(t_context_id::config_custom_phrase_system_dictionary_enabled) &&
      d.q_->GetContextBooleanValue(t_context_id::config_custom_phrase_system_dictionary_enabled);
  o.read_only = false;
  return o;
}

}  // namespace

bool CBaseKeyFlow::CustomPhraseInit(const char* user_name, const char* uid, const char* home,
                                    const std::map<std::string, std::string>& comment) {
  const FeatureDirectories dirs =
      ChooseFeatureDirectories(user_name, uid, home, comment, "CustomPhrase");
  const std::string seed = vexa::helper::application_path(kSeedPath);
  const std::string target = custom_phrase::JoinPath(dirs.primary, "custom_phrases.fldb");
  // A seeding failure is only logged and the store is still opened below. The result 1, nothing to
  // seed, is not logged because it is the usual case once the target exists.
  const int seeded = SeedFeatureFile(seed, dirs.primary, target);
  if (seeded == -1) {
    VEXA_ERROR("custom phrase: failed to create primary directory [%s] for snapshot seeding ",
               dirs.primary.c_str());
  } else if (seeded == -2) {
    VEXA_ERROR("custom phrase: failed to copy snapshot from [%s] to [%s] ", seed.c_str(),
               target.c_str());
  } else if (seeded == 0) {
    VEXA_TRACE("custom phrase: seeded default snapshot from [%s] to [%s] ", seed.c_str(),
               target.c_str());
  }
  std::vector<std::string> candidates{dirs.primary};
  // Only the primary folder is seeded. The fallback is added when it differs, which avoids trying
  // the same folder twice.
  if (dirs.fallback != dirs.primary) candidates.push_back(dirs.fallback);
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (i > 0)
      VEXA_TRACE("custom phrase: attempting fallback directory [%s] ", candidates[i].c_str());
    if (CustomPhraseOpen(*d_, candidates[i])) return true;
  }
  return false;
}

namespace {

bool CustomPhraseOpen(KeyFlowPrivate& d, const std::string& dir) {
  // Each attempt starts from a new store object, so nothing from a previous folder carries over
  // into Init. When a step below fails, the pointer still refers to a store object and is not
  // null.
  d.q_->CustomPhraseClear();
  if (MakeFeatureDirectory(dir) != 0) {
    VEXA_ERROR("custom phrase: failed to create data directory [%s] ", dir.c_str());
    return false;
  }
  CustomPhraseStore::Options o = CustomPhraseOptions(d, dir);
  o.incoming_directory = custom_phrase::JoinPath(dir, "incoming");
  if (MakeFeatureDirectory(o.incoming_directory) != 0) {
    VEXA_ERROR("custom phrase: failed to create incoming directory [%s] ",
               o.incoming_directory.c_str());
    // The incoming folder is optional: without it the option goes to Init empty and the phrases
    // themselves remain usable.
    o.incoming_directory.clear();
  }
  const vexa::fldb::Status s = d.custom_phrase_store_->Init(o);
  if (s != vexa::fldb::Status::ok) {
    VEXA_ERROR("custom phrase: store init failed path=[%s] status=%d ", dir.c_str(),
               static_cast<int>(s));
    return false;
  }
  d.custom_phrase_store_->SetSystemDictionaryEnabled(o.system_dictionary_enabled);
  VEXA_TRACE("custom phrase: initialized store at [%s] ", dir.c_str());
  return true;
}

}  // namespace

// The phrases of one query, in the order Query sorted them, go into the
// candidate list at their positions. They arrive with their macros already
// expanded by Query; expanding again would eat a '#' that the first pass left
// in the text.
void CBaseKeyFlow::CustomPhrasePostProcess(const std::vector<CustomEntry>& list) {
  const bool system = d_->custom_phrase_store_->system_dictionary_enabled();
  for (const CustomEntry& entry : list) {
    // Entries of level 1 depend on the system dictionary switch, which is read once for the whole
    // list; other levels pass whatever it says.
    if (!entry.enabled || (entry.level == 1 && !system) || entry.phrase.empty()) continue;
    // Positions count from 1 and the insert index from 0, so position 1 becomes index 0 and
    // position 0 is passed on as -1.
    InsertCustomCandidate(entry.phrase, static_cast<int>(entry.position) - 1,
                          kCustomCandidateFlags);
  }
}

// Returns true once the query has found entries, even if CustomPhrasePostProcess then skips them
// all. On the false paths `result` is left as it came.
bool CBaseKeyFlow::CustomPhraseQueryCandidates(is::engine::tagResult& result) {
  if (!d_->custom_phrase_store_->initialized() || result.composition.empty()) return false;
  // Apostrophes in the composition are not part of a stored code: "ni'hao" is looked up as
  // "nihao". A composition of nothing but apostrophes ends up empty and is not queried.
  const std::string code = vexa::helper::erase(result.composition.c_str(), '\'');
  if (code.empty()) return false;
  std::vector<CustomEntry> entries;
  const vexa::fldb::Status s = d_->custom_phrase_store_->Query(code, &entries);
  if (s != vexa::fldb::Status::ok) {
    VEXA_ERROR("custom phrase: query failed code=[%s] status=%d ", custom_phrase::LoggedText(code),
               static_cast<int>(s));
    return false;
  }
  if (entries.empty()) return false;
  CustomPhrasePostProcess(entries);
  // The result is acquired after the insertions so that it can take them in.
  AcquireResult(result);
  return true;
}

int CBaseKeyFlow::BuildCustomPhraseIni(const std::vector<CustomEntry>& entries,
                                       CSimpleIniA& ini) const {
  FillCustomPhraseIni(entries, ini);
  return 0;
}

// The return value says whether the name is one of these four commands, not whether the command
// worked. Failures are logged and still return true.
bool KeyFlowPrivate::CustomPhraseSetCommand(const char* name, const std::string& payload) {
  const std::string command = CommandName(name);
  const bool import = command == "phrases.user.import";
  const bool enable = command == "phrases.user.enable";
  const bool disable = command == "phrases.user.disable";
  const bool remove = command == "phrases.user.remove";
  if (!import && !enable && !disable && !remove) return false;
  if (!custom_phrase_store_->initialized()) {
    VEXA_ERROR("custom phrase: store is not initialized for [%s] ", command.c_str());
    return true;
  }
  std::vector<CustomEntry> entries;
  std::vector<CustomPhraseSkippedLine> skipped;
  // `import` doubles as the phrase_required argument, so the other three commands accept sections
  // without a phrase. Skipped lines do not stop the command; it runs on the entries that remain.
  const CustomPhrasePayload read = ReadCustomPhraseIniPayload(payload, import, &entries, &skipped);
  if (read == CustomPhrasePayload::unloadable)
    VEXA_ERROR("custom phrase: failed to parse ini payload ");
  if (read == CustomPhrasePayload::not_utf8)
    VEXA_ERROR("custom phrase: payload for [%s] is not UTF-8 text ", command.c_str());
  for (const auto& s : skipped) {
    VEXA_ERROR("custom phrase: skipped payload line %zu for [%s]: %s ", s.line, command.c_str(),
               s.reason);
  }
  if (read != CustomPhrasePayload::ok) {
    VEXA_ERROR("custom phrase: failed to parse payload for [%s] ", command.c_str());
    return true;
  }
  if (import) {
    // The whole import goes to the store in one call with one status, so a failure cannot be
    // traced to an entry here.
    const vexa::fldb::Status s = custom_phrase_store_->Upsert(entries);
    if (s != vexa::fldb::Status::ok) {
      VEXA_ERROR("custom phrase: import failed status=%d ", static_cast<int>(s));
    }
    return true;
  }
  std::vector<vexa::fldb::Status> results;
  // With import and remove ruled out, `enable` alone separates the last two commands: it is false
  // for disable, which is the value to set.
  const vexa::fldb::Status all =
      remove ? custom_phrase_store_->DeleteMany(entries, &results)
             : custom_phrase_store_->SetEnabledMany(entries, enable, &results);
  // The overall status is logged only when there are no results per entry; otherwise the loop
  // below reports each failed entry and a summary would repeat it.
  if (all != vexa::fldb::Status::ok && results.empty()) {
    VEXA_ERROR("custom phrase: [%s] failed status=%d ", command.c_str(), static_cast<int>(all));
  }
  for (size_t i = 0; i < results.size(); ++i) {
    // results[i] belongs to entries[i], so the loop relies on the store returning no more results
    // than it was given entries.
    if (results[i] == vexa::fldb::Status::ok) continue;
    const char* code = custom_phrase::LoggedText(entries[i].code);
    const unsigned pos = entries[i].position;
    if (remove) {
      VEXA_ERROR("custom phrase: delete failed status=%d code=[%s] pos=%u ",
                 static_cast<int>(results[i]), code, pos);
    } else {
      VEXA_ERROR("custom phrase: set enabled failed status=%d code=[%s] pos=%u ",
                 static_cast<int>(results[i]), code, pos);
    }
  }
  return true;
}

bool KeyFlowPrivate::CustomPhraseGetCommand(const char* name, std::string& out) {
  const std::string command = CommandName(name);
  // The filter doubles as the test for the name: 0 and 1 are passed to ExportAll, and -1 means the
  // command is not handled here.
  const int filter = command == "phrases.user.export"   ? 0
                     : command == "phrases.sstm.export" ? 1
                                                        : -1;
  if (filter < 0) return false;
  if (!custom_phrase_store_->initialized()) {
    VEXA_ERROR("custom phrase: store is not initialized for export [%s] ", command.c_str());
    return true;
  }
  std::vector<CustomEntry> entries;
  const vexa::fldb::Status s = custom_phrase_store_->ExportAll(&entries, filter);
  if (s != vexa::fldb::Status::ok) {
    VEXA_ERROR("custom phrase: export failed status=%d for [%s] ", static_cast<int>(s),
               command.c_str());
    // As with an uninitialised store above, `out` is left untouched while true is returned, so a
    // caller cannot tell a failed export from the return value.
    return true;
  }
  CSimpleIniA ini;
  q_->BuildCustomPhraseIni(entries, ini);
  // Save appends to the string, so text already in `out` would stay in front of the export.
  ini.Save(out, false);
  return true;
}

}  // namespace vexa::keyflow
