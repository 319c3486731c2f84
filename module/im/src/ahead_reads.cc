// Batches an adapter sends itself, without waiting: the activation's reads
// as the key of one acquire batch, and its answer decoded into the same
// fields a batch on the panel would fill; window batches as the key of one
// rewrite batch.
#include "batch_recorder.h"
#include "module_state.h"

using vexa::im::CBatchRecorder;
using vexa::im::ModuleState;

void CInputMethodModule::NoteSupportedModes(const std::string& supported) {
  d_->supported_ = supported;
  d_->supported_ahead_ = true;
}

std::string CInputMethodModule::ActivationReadsRequest() {
  tagBatchReads reads;
  ModuleState::AddActivationReads(reads);
  CBatchRecorder recorder(-1, nullptr);
  (void)ModuleState::RunReads(recorder, reads);
  return recorder.key;
}

void CInputMethodModule::NoteActivationReads(int ret, const std::string& value) {
  d_->reads_ahead_ = false;
  if (ret != 0) return;  // the reload and ShowUI ask the panel themselves
  tagBatchReads reads;
  ModuleState::AddActivationReads(reads);
  CBatchRecorder recorder(0, &value);
  // An answer that does not decode: the reads are made again in place.
  if (ModuleState::RunReads(recorder, reads) != 0) return;
  d_->activation_reads_ = std::move(reads);
  d_->reads_ahead_ = true;
}

bool CInputMethodModule::WindowEventNeedsReads(int event, const std::string& name, int width,
                                               int height) {
  using vexa::panel::IPanel;
  if (event != IPanel::ShowWindow && event != IPanel::SizeChanged) return false;
  if (name != kComposition && name != kStatus && name != kSoftKeyboard) return false;
  const int64_t now = d_->Now();
  if (event == IPanel::SizeChanged && d_->RepeatedSize(name, width, height, now)) return false;
  d_->StaleRule(now);
  return d_->RectsDue(now);
}

std::string CInputMethodModule::WindowReadsRequest() {
  d_->window_reads_for_ = d_->key_presses_;
  tagBatchReads reads;
  d_->AddWindowReads(reads);
  CBatchRecorder recorder(-1, nullptr);
  (void)ModuleState::RunReads(recorder, reads);
  return recorder.key;
}

void CInputMethodModule::NoteWindowReads(int ret, const std::string& value) {
  tagBatchReads reads;
  d_->AddWindowReads(reads);
  // The recorder answers as the panel would have: a failed call or an answer
  // that does not decode leaves every read failed.
  CBatchRecorder recorder(ret, &value);
  (void)ModuleState::RunReads(recorder, reads);
  d_->window_reads_ = std::move(reads);
  d_->window_reads_ahead_ = true;
}

void CInputMethodModule::DropWindowReads() { d_->window_reads_ahead_ = false; }

std::string ModuleState::RewriteBatchKey(const std::vector<tagWindowOp>& ops) {
  CBatchRecorder recorder(-1, nullptr);
  (void)WriteBatch(recorder, ops);
  return recorder.key;
}

void CInputMethodModule::SetBatchSink(std::function<void(const std::string& key)> sink) {
  d_->batch_sink_ = std::move(sink);
}
