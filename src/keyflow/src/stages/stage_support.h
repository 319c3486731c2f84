// Helpers the stage handlers share: the key's character, the V/U-mode tests and the small
// context idioms of the stages. Handlers reach the key flow through StageContext.
#pragma once

#include <cstring>
#include <string>

#include "stages/stage_context.h"
#include "stages/stage_handlers.h"
#include "vexa/keyflow/stages.h"
#include "vexa/keyflow/vkeys.h"

namespace vexa::keyflow {

using Action = IKeyFlow::t_key_action::e_type;

namespace stage {

// The stage predicates of stages.h on the stages' view of the key flow.
bool HasVMode(StageContext* flow);
bool HasUMode(StageContext* flow);
bool IsVMode(StageContext* flow);
bool IsUMode(StageContext* flow);
bool HasUrlOrMailMode(StageContext* flow);
bool IsUrlOrMailMode(StageContext* flow);

// Remove result_commit and result_candidate_focus; 0 hands the key on.
int ClearAndDecline(StageContext* flow);

bool VModeApplies(StageContext* flow);
bool UModeApplies(StageContext* flow);

// The unshifted character of the key (capitals for letters), -1 when it has none.
int KeyChar(int vkey);
// The character through tolower unless the key flow's Caps Lock is on.
int LowerUnlessCaps(StageContext* flow, int ch);
// The shifted character of the US layout for an unshifted one; others unchanged.
int Shifted(int ch);
// True when `ch` has a shifted partner in the table above.
bool HasShifted(int ch);
// The one-character text of an ASCII character.
std::string Text(int ch);

bool StringIs(StageContext* flow, t_context_id::e_type id, const char* text);
bool StringIn(StageContext* flow, t_context_id::e_type id, t_context_id::e_type list);
// result_composition without its syllable separators.
std::string CompositionWithoutApostrophes(StageContext* flow);
// Where the key being dispatched came from, for offering it again.
IKeyFlow::t_key_from::e_type KeyFrom(StageContext* flow);
// The raw key with the held modifiers and lock states folded in, so that a key offered
// again to the whole table is matched as it was pressed.
int KeyWithState(StageContext* flow, int vkey);
// Offers the key to the whole table again (as pressed, from where it came).
int OfferAgain(StageContext* flow, int vkey, Action action, IKeyFlow::t_key_from::e_type from);
// Writes state_flow with notification, so later stages of this dispatch see the state.
void EnterState(StageContext* flow, const char* state);

// One row of a key-to-text table.
struct KeyText {
  int key;
  const char* text;
};
// The text of `key` in the table, null when the table has no row for it.
template <size_t N>
const char* TextOfKey(const KeyText (&table)[N], int key) {
  for (const KeyText& row : table)
    if (row.key == key) return row.text;
  return nullptr;
}

// Equal mode names, or both of the English class ("invalid" and "kb_en_26key").
bool IsSameMode(const std::string& a, const std::string& b);
// The paging punctuation maps: the text of one of the six paging keys, null otherwise.
const char* ChinesePunctForKey(int vkey);
const char* FullwidthPunctForKey(int vkey);

// Shared by stages of several situations (defined beside their main users).
// The paging punctuation keys: page when the key's paging option is on, else commit the
// focused candidate followed by the key's punctuation. Returns 1.
int PageOrCommitPunctuation(StageContext* flow, int vkey, Action action);
// On the 9-key layout with the focus on the pinyin row: takes the focused syllable and
// puts the focus back on the results. False (nothing done) otherwise.
bool TakeFocusedPinyin(StageContext* flow);
// Enter with clear-on-Enter configured for the current mode.
bool EnterClears(StageContext* flow);

}  // namespace stage
}  // namespace vexa::keyflow
