// Batches: what a caller records reaches the receiving panel as one
// engine-stat exchange and comes back into the caller's outputs; malformed
// batch texts are refused without running anything.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_panel.h"
#include "vexa/panel/fake_panel.h"

namespace vexa::panel {
namespace {

using testing::RecordingPanel;
using Context = IPanel::tagBatchContext;

// The recording calls only store the request and remember where its outputs go. Finish sends the
// stored text through acquire_engine_stat, where RecordingPanel decodes it and runs the
// operations, and then spreads the reply over the remembered variables, which must therefore live
// until finish.
TEST(PanelBatch, AcquireBatchFillsEveryOutputFromOneExchange) {
  RecordingPanel panel;
  panel.values["current_mode"] = "拼音 26";
  panel.shown_result = -1;
  Context ctx;
  std::string mode = "old", missing = "old", page;
  // No operation here answers 99, so a slot that still holds it was not filled.
  int mode_ret = 99, missing_ret = 99, shown_ret = 99, page_ret = 99, rect_ret = 99, area_ret = 99,
      virtual_ret = 99;
  int x = 0, y = 0, w = 0, h = 0, ax = 5, ay = 5, aw = 5, ah = 5;
  // The announced count matches the seven operations recorded below; recording more than announced
  // breaks a batch.
  ASSERT_EQ(panel.acquire_engine_stat_batch_start(ctx, 7), 0);
  EXPECT_EQ(panel.acquire_engine_stat_batch(ctx, "current_mode", mode, mode_ret), 0);
  EXPECT_EQ(panel.acquire_engine_stat_batch(ctx, "no_such_key", missing, missing_ret), 0);
  EXPECT_EQ(panel.check_window_shown_batch(ctx, "status", shown_ret), 0);
  EXPECT_EQ(panel.acquire_window_page_batch(ctx, "softkeyboard", page, page_ret), 0);
  EXPECT_EQ(panel.acquire_window_rect_batch(ctx, "composition", x, y, w, h, rect_ret), 0);
  EXPECT_EQ(panel.acquire_workarea_batch(ctx, ax, ay, aw, ah, area_ret), 0);
  EXPECT_EQ(panel.check_window_virtual_batch(ctx, virtual_ret), 0);
  EXPECT_TRUE(panel.log.empty()) << "nothing may run before finish";
  EXPECT_EQ(mode_ret, 99) << "outputs are filled by finish";

  ASSERT_EQ(panel.acquire_engine_stat_batch_finish(ctx), 0);
  // Seven operations cost a single exchange, and they run in the order in which they were
  // recorded.
  ASSERT_EQ(panel.carriers.size(), 1u);
  EXPECT_EQ(panel.carriers[0].rfind("__batch__", 0), 0u);
  EXPECT_EQ(panel.log, (std::vector<std::string>{"acquire current_mode", "acquire no_such_key",
                                                 "shown status", "window_page softkeyboard",
                                                 "rect composition", "workarea", "virtual"}));
  EXPECT_EQ(mode, "拼音 26");
  EXPECT_EQ(mode_ret, 0);
  // A failed operation does not fail the batch: finish returned 0, while this slot gets its own -1
  // and the old text is replaced by the empty one the panel delivered.
  EXPECT_EQ(missing, "");
  EXPECT_EQ(missing_ret, -1);
  EXPECT_EQ(shown_ret, -1);
  EXPECT_EQ(page, "page_of_softkeyboard");
  EXPECT_EQ(page_ret, 0);
  EXPECT_EQ((std::vector<int>{x, y, w, h, rect_ret}), (std::vector<int>{10, -20, 300, 40, 0}));
  EXPECT_EQ((std::vector<int>{ax, ay, aw, ah, area_ret}), (std::vector<int>{0, 0, 1920, 1080, 0}));
  EXPECT_EQ(virtual_ret, -1);
}

// The arguments are chosen to strain the encoding: both ends of the int range, an empty string,
// text outside ASCII, and characters that the batch format itself uses.
TEST(PanelBatch, RewriteBatchRunsEveryOperationInOrder) {
  RecordingPanel panel;
  Context ctx;
  ASSERT_EQ(panel.rewrite_engine_stat_batch_start(ctx, 15), 0);
  panel.show_batch(ctx, "status");
  panel.move_batch(ctx, "status", -1, 2147483647);
  panel.resize_batch(ctx, "softkeyboard", 800, 300);
  panel.hide_batch(ctx, "composition");
  panel.page_batch(ctx, "softkeyboard", "page_symbols");
  panel.skin_batch(ctx, "默认");
  panel.mode_batch(ctx, "kb_zh_cn_pc_pinyin_26key", "zh_CN");
  panel.highlight_custom_key_batch(ctx, "softkeyboard", "key|x=1", true);
  panel.highlight_custom_key_batch(ctx, "softkeyboard", "", false);
  // Written as a subtraction because 2147483648 does not fit an int, so the lowest value cannot be
  // spelled as a plain negated literal.
  panel.key_down_batch(ctx, -2147483647 - 1);
  panel.key_up_batch(ctx, 65);
  panel.touch_down_batch(ctx, "t9keyboard", 1, 2);
  panel.touch_move_batch(ctx, "t9keyboard", 3, 4);
  panel.touch_up_batch(ctx, "t9keyboard", 5, 6);
  // The text looks like batch fields, but strings carry their length in front, so the decoder
  // takes it by size and does not search for an end mark.
  panel.rewrite_engine_stat_batch(ctx, "result_commit", "a\nb;s3:", false);
  // key_down answers 1 in RecordingPanel, yet finish returns 0: a positive answer does not count
  // as a failure.
  ASSERT_EQ(panel.rewrite_engine_stat_batch_finish(ctx, true), 0);

  EXPECT_EQ(panel.carriers.size(), 1u);
  EXPECT_EQ(panel.log,
            (std::vector<std::string>{
                "show status", "move status -1,2147483647", "resize softkeyboard 800,300",
                "hide composition", "page softkeyboard page_symbols", "skin 默认",
                "mode kb_zh_cn_pc_pinyin_26key zh_CN", "highlight softkeyboard key|x=1 on",
                "highlight softkeyboard  off", "key_down -2147483648", "key_up 65",
                "touch_down t9keyboard 1,2", "touch_move t9keyboard 3,4", "touch_up t9keyboard 5,6",
                "rewrite result_commit=a\nb;s3:"}));
}

// With op_result at -2 both operations fail. The code passes through the decoder and
// rewrite_engine_stat to finish, and the log shows that the first failure does not stop the second
// operation.
TEST(PanelBatch, RewriteBatchReportsTheFirstFailingOperation) {
  RecordingPanel panel;
  panel.op_result = -2;
  Context ctx;
  panel.rewrite_engine_stat_batch_start(ctx, 2);
  panel.show_batch(ctx, "status");
  panel.hide_batch(ctx, "status");
  EXPECT_EQ(panel.rewrite_engine_stat_batch_finish(ctx, true), -2);
  EXPECT_EQ(panel.log.size(), 2u) << "the other operations still run";
}

TEST(PanelBatch, EmptyBatchSendsNothing) {
  RecordingPanel panel;
  Context ctx;
  panel.acquire_engine_stat_batch_start(ctx, 0);
  EXPECT_EQ(panel.acquire_engine_stat_batch_finish(ctx), 0);
  // The announced count is an upper limit: three announced and none recorded is still a valid,
  // empty batch, and no exchange is made for it.
  panel.rewrite_engine_stat_batch_start(ctx, 3);
  EXPECT_EQ(panel.rewrite_engine_stat_batch_finish(ctx, true), 0);
  EXPECT_TRUE(panel.carriers.empty());
}

// A batch the caller got wrong is never sent; every answer slot reads -1.
TEST(PanelBatch, CallerMistakesBreakTheBatch) {
  // build records a batch with one mistake, and acquire picks the finish call that ends it. The
  // recording calls' own return values are ignored, since finish has to report the mistake in any
  // case.
  struct Case {
    const char* name;
    void (*build)(IPanel&, Context&, int&);
    bool acquire;
  };
  const Case cases[] = {
      {"no start",
       [](IPanel& p, Context& c, int& r) {
         std::string v;
         p.acquire_engine_stat_batch(c, "k", v, r);
       },
       true},
      {"more than announced",
       [](IPanel& p, Context& c, int& r) {
         std::string v;
         p.acquire_engine_stat_batch_start(c, 1);
         p.acquire_engine_stat_batch(c, "k", v, r);
         // The first request was valid, but one too many spoils the whole batch, so nothing of it
         // is sent.
         p.acquire_engine_stat_batch(c, "k", v, r);
       },
       true},
      {"too many announced",
       [](IPanel& p, Context& c, int& r) {
         std::string v;
         p.acquire_engine_stat_batch_start(c, 257);
         p.acquire_engine_stat_batch(c, "k", v, r);
       },
       true},
      {"nested key",
       [](IPanel& p, Context& c, int& r) {
         std::string v;
         p.acquire_engine_stat_batch_start(c, 1);
         // A key that starts with the batch marker would put a batch inside a batch.
         p.acquire_engine_stat_batch(c, "__batch__1.ai0;", v, r);
       },
       true},
      {"not UTF-8",
       [](IPanel& p, Context& c, int& r) {
         p.acquire_engine_stat_batch_start(c, 1);
         p.check_window_shown_batch(c, "st\xff", r);
       },
       true},
      {"zero byte",
       [](IPanel& p, Context& c, int& r) {
         p.acquire_engine_stat_batch_start(c, 1);
         // The explicit length 3 keeps the zero byte and the 'b' in the string; without it the
         // constructor would stop after "a".
         p.check_window_shown_batch(c, std::string("a\0b", 3), r);
       },
       true},
      {"answering operation in a rewrite batch",
       [](IPanel& p, Context& c, int& r) {
         p.rewrite_engine_stat_batch_start(c, 2);
         p.show_batch(c, "status");
         // This operation has an answer to bring back, which a rewrite batch has no way to return,
         // so the batch breaks although show_batch before it was fine.
         p.check_window_shown_batch(c, "status", r);
       },
       false},
      {"oversized",
       [](IPanel& p, Context& c, int& r) {
         p.acquire_engine_stat_batch_start(c, 2);
         p.check_window_shown_batch(c, "status", r);
         // The value alone takes 1048576 bytes, so the header and the other fields push the text
         // beyond that size.
         p.rewrite_engine_stat_batch(c, "k", std::string(1 << 20, 'x'), true);
       },
       true},
      {"finish of the other kind",
       [](IPanel& p, Context& c, int& r) {
         p.acquire_engine_stat_batch_start(c, 1);
         p.check_window_shown_batch(c, "status", r);
       },
       false},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    RecordingPanel panel;
    Context ctx;
    // Starts at 99 so that the -1 expected below must have been written by the batch calls.
    int result = 99;
    test.build(panel, ctx, result);
    const int ret = test.acquire ? panel.acquire_engine_stat_batch_finish(ctx)
                                 : panel.rewrite_engine_stat_batch_finish(ctx, true);
    EXPECT_EQ(ret, -1);
    EXPECT_EQ(result, -1);
    EXPECT_TRUE(panel.carriers.empty());
    EXPECT_TRUE(panel.log.empty());
  }
}

// The overlong form of U+0000 is not valid UTF-8 and breaks the first batch. A new start clears
// that state, and the same context may even change from the acquire to the rewrite kind.
TEST(PanelBatch, ContextIsReusableAfterFinish) {
  RecordingPanel panel;
  Context ctx;
  int result = 0;
  panel.acquire_engine_stat_batch_start(ctx, 1);
  panel.check_window_shown_batch(ctx, std::string("\xc0\x80"), result);
  EXPECT_EQ(panel.acquire_engine_stat_batch_finish(ctx), -1);
  panel.rewrite_engine_stat_batch_start(ctx, 1);
  panel.show_batch(ctx, "status");
  EXPECT_EQ(panel.rewrite_engine_stat_batch_finish(ctx, true), 0);
  EXPECT_EQ(panel.log, std::vector<std::string>{"show status"});
}

// A receiving panel that does not understand batches answers 0 with some
// value: that is no answer, and must not be read as one.
TEST(PanelBatch, ExchangeFailuresReachEveryResult) {
  class Deaf : public RecordingPanel {
   public:
    Deaf() : CBasePanel("deaf") {}
    int acquire_engine_stat(const std::string&, std::string& value) override {
      value = "plain value";
      return 0;
    }
  };
  // Deaf reports success, but "plain value" is not a batch reply. Finish turns that into -1 for
  // itself and for the result slot, and the output string keeps its old content.
  Deaf deaf;
  Context ctx;
  int result = 99;
  std::string value = "kept";
  deaf.acquire_engine_stat_batch_start(ctx, 1);
  deaf.acquire_engine_stat_batch(ctx, "current_mode", value, result);
  EXPECT_EQ(deaf.acquire_engine_stat_batch_finish(ctx), -1);
  EXPECT_EQ(result, -1);
  EXPECT_EQ(value, "kept");

  // Here the exchange itself fails, and its code -2 reaches both finish and the result slot
  // instead of the general -1.
  IPanel* fake = CFakePanel::acquire_instance();
  fake->acquire_engine_stat_batch_start(ctx, 1);
  fake->acquire_engine_stat_batch(ctx, "current_mode", value, result);
  EXPECT_EQ(fake->acquire_engine_stat_batch_finish(ctx), -2);
  EXPECT_EQ(result, -2);
  EXPECT_EQ(value, "kept");
}

// Texts a receiving panel may be handed by any caller over a transport.
TEST(PanelBatch, DecodeRefusesMalformedBatches) {
  RecordingPanel sender;
  Context ctx;
  std::string v;
  int r = 0;
  sender.acquire_engine_stat_batch_start(ctx, 2);
  sender.acquire_engine_stat_batch(ctx, "current_mode", v, r);
  sender.check_window_shown_batch(ctx, "状态", r);
  sender.acquire_engine_stat_batch_finish(ctx);
  ASSERT_EQ(sender.carriers.size(), 1u);
  // A text made by the real encoder, with two operations and a multi-byte name. It is the base for
  // the truncated cases and, uncut, the proof that the receiver accepts a valid batch.
  const std::string good = sender.carriers[0];

  // After the version come the kind, 'a' or 'w', and the operation count. An integer is "i",
  // digits and ";", a string is "s", its length in bytes, ":" and the bytes, so "s6:status" is one
  // string. Numbers have a single spelling, hence "01" and "-0" are refused, and "s1:" before a
  // two-byte character cuts it in half.
  std::vector<std::pair<std::string, std::string>> bad = {
      {"unknown version", "__batch__2.ai0;"},
      {"rewrite kind to acquire decode", "__batch__1.wi1;i7;s6:status"},
      {"count above bound", "__batch__1.ai257;"},
      {"negative count", "__batch__1.ai-1;"},
      {"count larger than operations", "__batch__1.ai2;i23;"},
      {"trailing bytes", "__batch__1.ai1;i23;x"},
      {"unknown slot", "__batch__1.ai1;i8;"},
      {"leading zero", "__batch__1.ai01;i23;"},
      {"minus zero", "__batch__1.ai1;i13;s1:ai-0;i0;"},
      {"int overflow", "__batch__1.ai1;i13;s1:ai2147483648;i0;"},
      {"too many digits", "__batch__1.ai1;i13;s1:ai00000000001;i0;"},
      {"boolean out of range", "__batch__1.ai1;i21;s1:as1:bi2;"},
      {"length beyond end", "__batch__1.ai1;i25;s9:abc"},
      {"length digits above bound", "__batch__1.ai1;i25;s12345678:a"},
      {"nested", "__batch__1.ai1;i28;s15:__batch__1.ai0;"},
      {"not UTF-8", "__batch__1.ai1;i25;s1:\xff"},
      {"overlong", "__batch__1.ai1;i25;s2:\xc0\xaf"},
      {"surrogate", "__batch__1.ai1;i25;s3:\xed\xa0\x80"},
      {"above U+10FFFF", "__batch__1.ai1;i25;s4:\xf4\x90\x80\x80"},
      {"split character", "__batch__1.ai1;i25;s1:\xc3\xa9"},
      {"zero byte", std::string("__batch__1.ai1;i25;s1:\0", 23)},
      {"oversized", "__batch__1.ai1;i28;s1048577:" + std::string(1048577, 'k')},
  };
  // The cuts start at 9, the length of "__batch__": anything shorter is a plain key, for which
  // decoding answers 0 and not -1. The full length is left out because it is valid.
  for (size_t cut = 9; cut < good.size(); ++cut) {
    bad.emplace_back("truncated at " + std::to_string(cut), good.substr(0, cut));
  }
  for (const auto& [name, key] : bad) {
    SCOPED_TRACE(name);
    RecordingPanel receiver;
    std::string value = "untouched";
    EXPECT_EQ(receiver.acquire_engine_stat_batch_decode(key, value), -1);
    EXPECT_EQ(value, "untouched");
    EXPECT_TRUE(receiver.log.empty());
  }
  RecordingPanel receiver;
  std::string value;
  // Decoding answers 1 once the batch has run, even though current_mode has no value in this
  // receiver and fails on its own.
  EXPECT_EQ(receiver.acquire_engine_stat_batch_decode(good, value), 1);
  EXPECT_EQ(receiver.log.size(), 2u);
}

TEST(PanelBatch, RewriteDecodeRefusesWhatCannotBeWritten) {
  const std::pair<const char*, std::string> bad[] = {
      {"answering operation", "__batch__1.wi1;i25;s6:status"},
      {"acquire kind", "__batch__1.ai1;i7;s6:status"},
      {"nested", "__batch__1.wi1;i33;s15:__batch__1.wi0;s0:i1;"},
  };
  for (const auto& [name, key] : bad) {
    SCOPED_TRACE(name);
    RecordingPanel receiver;
    EXPECT_EQ(receiver.rewrite_engine_stat_batch_decode(key, "", true), -1);
    EXPECT_TRUE(receiver.log.empty());
  }
  RecordingPanel receiver;
  // The same key is refused with "x" as value and accepted with an empty one; the log afterwards
  // holds one line, so the refused call ran nothing.
  EXPECT_EQ(receiver.rewrite_engine_stat_batch_decode("__batch__1.wi1;i7;s6:status", "x", true), -1)
      << "a batch travels in the key alone";
  EXPECT_EQ(receiver.rewrite_engine_stat_batch_decode("__batch__1.wi1;i7;s6:status", "", true), 1);
  EXPECT_EQ(receiver.log, std::vector<std::string>{"show status"});
}

TEST(PanelBatch, PlainKeysAreNoBatch) {
  RecordingPanel panel;
  std::string value = "kept";
  // The last two keys each miss one underscore of the marker. A batch text in the value does not
  // count either: only the key decides, and 0 tells the caller to handle it as a plain key.
  for (const std::string key : {"", "current_mode", "__batch_", "_batch__1.ai0;"}) {
    EXPECT_EQ(panel.acquire_engine_stat_batch_decode(key, value), 0) << key;
    EXPECT_EQ(panel.rewrite_engine_stat_batch_decode(key, "__batch__1.wi0;", true), 0) << key;
  }
  EXPECT_EQ(value, "kept");
  EXPECT_TRUE(panel.log.empty());
}

}  // namespace
}  // namespace vexa::panel
