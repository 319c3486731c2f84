// Batches an adapter sends itself, without waiting: the activation's reads
// as the key of one acquire batch, and its answer decoded into the same
// fields a batch on the panel would fill; window batches as the key of one
// rewrite batch.
#include "module_state.h"
#include "vexa/panel/base_panel.h"

using vexa::im::ModuleState;

namespace {

// A panel that makes no call: its one engine-stat read or write hands the
// batch key over; a read answers with the value given to it.
class CBatchRecorder : public virtual vexa::panel::CBasePanel {
 public:
  CBatchRecorder(int ret, const std::string* answer)
      : vexa::panel::CBasePanel(""), ret_(ret), answer_(answer) {}
  std::string key;

  int acquire_engine_stat(const std::string& k, std::string& value) override {
    key = k;
    if (answer_ == nullptr) return -1;
    value = *answer_;
    return ret_;
  }
  int create_windows() override { return -1; }
  int show(const std::string&) override { return -1; }
  int hide(const std::string&) override { return -1; }
  int page(const std::string&, const std::string&) override { return -1; }
  int move(const std::string&, int, int) override { return -1; }
  int skin(const std::string&) override { return -1; }
  int mode(const std::string&, const std::string&) override { return -1; }
  int resize(const std::string&, int, int) override { return -1; }
  int check_window_virtual() override { return -1; }
  int rewrite_engine_stat(const std::string& k, const std::string&, bool) override {
    key = k;
    return -1;
  }
  int acquire_window_rect(const std::string&, int&, int&, int&, int&) override { return -1; }
  int acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) override {
    return -1;
  }
  int acquire_workarea(int&, int&, int&, int&) override { return -1; }
  int key_down(int) override { return -1; }
  int key_up(int) override { return -1; }
  int touch_down(const std::string&, int, int) override { return -1; }
  int touch_up(const std::string&, int, int) override { return -1; }
  int touch_move(const std::string&, int, int) override { return -1; }

 private:
  int ret_;
  const std::string* answer_;
};

}  // namespace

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
