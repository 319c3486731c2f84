// Batch texts as a receiving panel gets them from any caller over a
// transport, and answers as a sending panel gets them back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "vexa/panel/base_panel.h"

namespace {

// Answers every operation at once; `answer` is what the exchange brings back.
class QuietPanel : public virtual vexa::panel::CBasePanel {
 public:
  // CBasePanel is a virtual base, so a class derived further from this one would have to construct
  // it itself.
  QuietPanel() : CBasePanel("fuzz#im.name=x") {}
  // Stays empty during the direct decode calls and is set before the batch is built.
  std::string answer;

  int create_windows() override { return 0; }
  int show(const std::string&) override { return 0; }
  int hide(const std::string&) override { return 0; }
  int page(const std::string&, const std::string&) override { return 0; }
  int move(const std::string&, int, int) override { return 0; }
  int skin(const std::string&) override { return 0; }
  int mode(const std::string&, const std::string&) override { return 0; }
  int resize(const std::string&, int, int) override { return 0; }
  int highlight_custom_key(const std::string&, const std::string&, bool) override { return 0; }
  int check_window_virtual() override { return -1; }
  int check_window_shown(const std::string&) override { return 0; }
  // Tries the key as a batch text first. On a nonzero result the decoder's own output is left in
  // value; on 0 the prepared answer replaces it. This lets one panel play both the receiving and
  // the sending side.
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    if (acquire_engine_stat_batch_decode(key, value) != 0) return 0;
    value = answer;
    return 0;
  }
  // Folds the decoder's result into two outcomes: negative becomes -1, anything else 0.
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool r) override {
    return rewrite_engine_stat_batch_decode(key, value, r) < 0 ? -1 : 0;
  }
  int acquire_window_page(const std::string&, std::string& page) override {
    page = "p";
    return 0;
  }
  int acquire_window_rect(const std::string&, int& x, int& y, int& w, int& h) override {
    x = y = w = h = 1;
    return 0;
  }
  // Reports failure and leaves the outputs unset, so no pixel buffer has to be owned or released.
  int acquire_render_data(const std::string&, unsigned char*&, int&, int&, int&) override {
    return -1;
  }
  int acquire_workarea(int&, int&, int&, int&) override { return 0; }
  int key_down(int) override { return 1; }
  int key_up(int) override { return 0; }
  int touch_down(const std::string&, int, int) override { return 0; }
  int touch_up(const std::string&, int, int) override { return 0; }
  int touch_move(const std::string&, int, int) override { return 0; }
};

}  // namespace

// First feeds the bytes to both decoders as a request, then hands them back as the reply to a
// batch this panel sends itself.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  QuietPanel panel;
  std::string value;
  panel.acquire_engine_stat_batch_decode(text, value);
  panel.rewrite_engine_stat_batch_decode(text, "", true);

  // The same bytes as the answer to a batch of every answering operation.
  panel.answer = text;
  vexa::panel::IPanel::tagBatchContext ctx;
  std::string stat, page;
  int r[5], x, y, w, h;
  // The count must match the five operations queued below, and the result array has one slot for
  // each. Adding an operation means changing all three.
  panel.acquire_engine_stat_batch_start(ctx, 5);
  panel.acquire_engine_stat_batch(ctx, "current_mode", stat, r[0]);
  panel.check_window_shown_batch(ctx, "status", r[1]);
  panel.acquire_window_page_batch(ctx, "softkeyboard", page, r[2]);
  panel.acquire_window_rect_batch(ctx, "status", x, y, w, h, r[3]);
  // Reuses the rectangle's four variables, which is fine here because their values are never read.
  panel.acquire_workarea_batch(ctx, x, y, w, h, r[4]);
  // Closes the batch; the context and output variables are declared outside these calls so they
  // are still alive at this point.
  panel.acquire_engine_stat_batch_finish(ctx);
  return 0;
}
