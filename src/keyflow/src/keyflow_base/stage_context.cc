// The stages' view of the key flow (stages/stage_context.h), and the stage predicates of
// the key flow's interface, which take the key flow itself.
#include "stages/stage_context.h"

#include <utility>

#include "keyflow_base/keyflow_p.h"
#include "stages/stage_support.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// Gives the stages one interface to the key flow by passing each call straight on, with no state
// or caching of its own. KeyFlowPrivate builds the adapter through MakeStageContext. A stage that
// holds only an IKeyFlow pointer gets it from StageContextOf, which first makes sure that the
// object is a CBaseKeyFlow. Nearly all calls go to flow_, and a few that concern internal state go
// to core_. The predicates at the end take the key flow itself, fetch the same adapter and ask the
// functions in namespace stage, so both sides share one implementation of each test.
class KeyFlowStageContext final : public StageContext {
 public:
  // Both objects are held by reference and not owned, so they must outlive the adapter. They must
  // also belong together: core has to be the private part of flow, or the held modifiers and the
  // predictor would describe a different key flow than the context values do.
  KeyFlowStageContext(CBaseKeyFlow& flow, KeyFlowPrivate& core) : flow_(flow), core_(core) {}

  // --- context values ---
  const char* GetContextStringValue(t_context_id::e_type id) override {
    // The pointer is passed on without a copy. Take a std::string of it before writing the same
    // id, as RecheckStartPair does, since the write may replace the text it points to.
    return flow_.GetContextStringValue(id);
  }
  int GetContextInt32Value(t_context_id::e_type id) override {
    return flow_.GetContextInt32Value(id);
  }
  bool GetContextBooleanValue(t_context_id::e_type id) override {
    return flow_.GetContextBooleanValue(id);
  }
  int GetContextStringsValue(t_context_id::e_type id, std::vector<std::string>& out) override {
    return flow_.GetContextStringsValue(id, out);
  }
  bool HasContextValue(t_context_id::e_type id) override { return flow_.HasContextValue(id); }
  // The notify flag reaches the key flow unchanged. It matters for setting ids, because a notified
  // change of a setting is stored in the user's keyflow.ini.
  void SetContextStringValue(t_context_id::e_type id, const char* value, bool notify) override {
    flow_.SetContextStringValue(id, value, notify);
  }
  void SetContextInt32Value(t_context_id::e_type id, const int& value, bool notify) override {
    flow_.SetContextInt32Value(id, value, notify);
  }
  void SetContextBooleanValue(t_context_id::e_type id, const bool& value, bool notify) override {
    flow_.SetContextBooleanValue(id, value, notify);
  }
  void DeleteContextValue(t_context_id::e_type id) override { flow_.DeleteContextValue(id); }

  // --- keys, locks and modes ---
  int OnKeyAction(int vkey, Action action, From from) override {
    return flow_.OnKeyAction(vkey, action, from);
  }
  int ResetKeyStatus(int key_state) override { return flow_.ResetKeyStatus(key_state); }
  bool CapsLock() override { return flow_.CapsLock(); }
  // The argument alone tells the setter from the query: CapsLock() asks, while CapsLock(false)
  // switches. An integer converts silently to bool, so CapsLock(0) is also a switch to off. The
  // same holds for NumberLock.
  bool CapsLock(bool on) override { return flow_.CapsLock(on); }
  bool NumberLock() override { return flow_.NumberLock(); }
  bool NumberLock(bool on) override { return flow_.NumberLock(on); }
  // Both strings arrive by value and are moved on, which saves a second copy. They must not be
  // read here after the call.
  int SetMode(std::string mode, std::string language, IKeyFlow::t_mode_from::e_type from) override {
    return flow_.SetMode(std::move(mode), std::move(language), from);
  }
  int ConvertVK2DirectCommit(int vkey, std::string& commit) override {
    return flow_.ConvertVK2DirectCommit(vkey, commit);
  }
  int Reset(bool restore_defaults, bool sync_modal) override {
    return flow_.Reset(restore_defaults, sync_modal);
  }

  // --- results, input and selection ---
  int AcquireResult(is::engine::tagResult& result) override { return flow_.AcquireResult(result); }
  // The third argument picks the overload: none, a complete result, or a commit text. A string
  // literal goes to the commit version.
  int UpdateResult(int vkey, Action action) override { return flow_.UpdateResult(vkey, action); }
  int UpdateResult(int vkey, Action action, const is::engine::tagResult& result) override {
    return flow_.UpdateResult(vkey, action, result);
  }
  int UpdateResult(int vkey, Action action, const char* commit) override {
    return flow_.UpdateResult(vkey, action, commit);
  }
  int PageUpInternal() override { return flow_.PageUpInternal(); }
  int PageDownInternal() override { return flow_.PageDownInternal(); }
  bool IsFirstPage() override { return flow_.IsFirstPage(); }
  int PushCharAndUpdateResult(int vkey, int ch, Action action) override {
    return flow_.PushCharAndUpdateResult(vkey, ch, action);
  }
  int PushVKAndUpdateResult(int vkey, Action action) override {
    return flow_.PushVKAndUpdateResult(vkey, action);
  }
  int SelectCandidate(CandidateType type, int index) override {
    return flow_.SelectCandidate(type, index);
  }
  int SelectAndUpdateResult(int vkey, Action action, CandidateType type, int index) override {
    return flow_.SelectAndUpdateResult(vkey, action, type, index);
  }
  // The two leading flags are both bool, so swapping them would still compile. Keep the order
  // select_first, then unused; the second is forwarded too, so the key flow receives just what the
  // stage passed.
  int InterruptConversionAndAppendCommit(bool select_first, bool unused, int vkey, Action action,
                                         const char* text, int index) override {
    return flow_.InterruptConversionAndAppendCommit(select_first, unused, vkey, action, text,
                                                    index);
  }

  // --- input features ---
  CShuangPin& shuangpin_decoder() override { return flow_.shuangpin_decoder(); }
  // The result is a reference to a string held elsewhere, so copy it if it is needed beyond the
  // next decode.
  const std::string& ShuangPinDecode(const std::string& keys) override {
    return flow_.ShuangPinDecode(keys);
  }
  // With restart true the key flow clears the engine and the page state first, so chars must hold
  // the whole input. With false, chars continue the present composition.
  int PushCharsAndUpdateResultShuangPinOnly(int vkey, const std::string& chars, Action action,
                                            bool restart) override {
    return flow_.PushCharsAndUpdateResultShuangPinOnly(vkey, chars, action, restart);
  }
  // The calls for the V, U and URL or mail modes run parallel to each other. The adapter does not
  // check which mode is active, so the stage has to pick the matching family.
  int PushCharsAndUpdateResultVModeOnly(int vkey, const std::string& chars,
                                        Action action) override {
    return flow_.PushCharsAndUpdateResultVModeOnly(vkey, chars, action);
  }
  int PushCharsAndUpdateResultUModeOnly(int vkey, const std::string& chars,
                                        Action action) override {
    return flow_.PushCharsAndUpdateResultUModeOnly(vkey, chars, action);
  }
  int SelectAndUpdateResultVModeOnly(int vkey, Action action, int index) override {
    return flow_.SelectAndUpdateResultVModeOnly(vkey, action, index);
  }
  int SelectAndUpdateResultUModeOnly(int vkey, Action action, int index) override {
    return flow_.SelectAndUpdateResultUModeOnly(vkey, action, index);
  }
  int InterruptConversionAndAppendCommitVModeOnly(bool select_first, bool unused, int vkey,
                                                  Action action, const char* append,
                                                  int index) override {
    return flow_.InterruptConversionAndAppendCommitVModeOnly(select_first, unused, vkey, action,
                                                             append, index);
  }
  int InterruptConversionAndAppendCommitUModeOnly(bool select_first, bool unused, int vkey,
                                                  Action action, const char* append,
                                                  int index) override {
    return flow_.InterruptConversionAndAppendCommitUModeOnly(select_first, unused, vkey, action,
                                                             append, index);
  }
  int PushCharsAndUpdateResultUrlMailModeOnly(int vkey, const std::string& chars,
                                              Action action) override {
    return flow_.PushCharsAndUpdateResultUrlMailModeOnly(vkey, chars, action);
  }
  int SelectAndUpdateResultUrlMailModeOnly(int vkey, Action action, int index) override {
    return flow_.SelectAndUpdateResultUrlMailModeOnly(vkey, action, index);
  }
  int InterruptConversionAndAppendCommitUrlMailModeOnly(bool select_first, bool unused, int vkey,
                                                        Action action, const char* append,
                                                        int index) override {
    return flow_.InterruptConversionAndAppendCommitUrlMailModeOnly(select_first, unused, vkey,
                                                                   action, append, index);
  }
  const std::string& UrlMailModeGetComposition() override {
    return flow_.UrlMailModeGetComposition();
  }

  // --- the key flow's own state ---
  uint32_t held_modifiers() override { return core_.held_modifiers(); }
  IPrediction* predictor() override { return core_.predictor(); }
  // The event carries an empty text and 0, so it says that the mode was toggled but not to which
  // one; a listener has to look that up itself.
  void RaiseModeToggled() override { flow_.call(IKeyFlow::EventCode::ModeToggled, "", 0); }

 private:
  CBaseKeyFlow& flow_;
  KeyFlowPrivate& core_;
};

// The pointer is dereferenced without a test, so flow must not be null. StageContextOf checks
// before it calls this; the predicates below leave that to their callers.
StageContext* ContextOf(CBaseKeyFlow* flow) { return KeyFlowPrivate::Of(*flow).stage_context(); }

}  // namespace

StageContext* StageContextOf(IKeyFlow* flow) {
  // The cast yields null both for a null pointer and for an IKeyFlow implemented by some other
  // class. A static_cast would compile as well, but would treat such a foreign object as a
  // CBaseKeyFlow.
  auto* own = dynamic_cast<CBaseKeyFlow*>(flow);
  if (own == nullptr) {
    VEXA_ERROR("a built-in stage was handed no key flow of this library, key declined ");
    // Callers have to test for null and decline the key.
    return nullptr;
  }
  return ContextOf(own);
}

// Defined in this file because the adapter class is visible only here; the rest of the library
// sees just the StageContext interface. q_ is dereferenced, so it must be set before this runs.
std::unique_ptr<StageContext> KeyFlowPrivate::MakeStageContext() {
  return std::make_unique<KeyFlowStageContext>(*q_, *this);
}

// The stage:: qualifier selects the versions that take a StageContext; these overloads only
// translate the argument.
bool HasVMode(CBaseKeyFlow* flow) { return stage::HasVMode(ContextOf(flow)); }
bool HasUMode(CBaseKeyFlow* flow) { return stage::HasUMode(ContextOf(flow)); }
bool IsVMode(CBaseKeyFlow* flow) { return stage::IsVMode(ContextOf(flow)); }
bool IsUMode(CBaseKeyFlow* flow) { return stage::IsUMode(ContextOf(flow)); }
bool HasUrlOrMailMode(CBaseKeyFlow* flow) { return stage::HasUrlOrMailMode(ContextOf(flow)); }
bool IsUrlOrMailMode(CBaseKeyFlow* flow) { return stage::IsUrlOrMailMode(ContextOf(flow)); }

}  // namespace vexa::keyflow
