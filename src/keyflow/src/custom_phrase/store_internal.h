// Helpers shared by the parts of CustomPhraseStore.
#pragma once

#include <string>
#include <vector>

#include "vexa/keyflow/custom_phrase_store.h"

namespace vexa::keyflow::custom_phrase {

// Sorts by code (bytes, a prefix first) and then by position.
void SortByCodeAndPosition(std::vector<CustomEntry>* entries);

// dir + '/' + name, without doubling a separator the directory already has.
std::string JoinPath(const std::string& dir, const std::string& name);

// Writes exactly `entries` (sorted, unique by code and position) as the
// store's snapshot file at `path`, through a temporary file and a rename.
vexa::fldb::Status WriteEntriesSnapshot(const std::vector<const CustomEntry*>& entries,
                                        const std::string& path);

// The text in log lines: the value itself only while debugging is on.
const char* LoggedText(const std::string& text);

}  // namespace vexa::keyflow::custom_phrase
