// CBasePanel's identity fields and default bodies, the engine-value helpers
// of IPanel and the fallback panel.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "recording_panel.h"
#include "vexa/panel/fake_panel.h"
#include "vexa/utility/identity.h"

namespace vexa::panel {
namespace {

using testing::RecordingPanel;

// Each helper is called through a member pointer and judged by the log line it causes, so a wrong
// key, value or replace flag fails the comparison. The panel is new for each case, which also
// rules out a second write.
TEST(PanelHelpers, PageButtonHelpersWriteTheValuesTheWindowsRead) {
  struct Case {
    int (IPanel::*helper)();
    const char* line;
  };
  const Case cases[] = {
      {&IPanel::disable_virtualkeyboard_number_return,
       "rewrite panel_virtualkeyboard_page_number_button_return=disable replace"},
      {&IPanel::enable_virtualkeyboard_number_return,
       "rewrite panel_virtualkeyboard_page_number_button_return=enable replace"},
      {&IPanel::disable_virtualkeyboard_symbol_return,
       "rewrite panel_virtualkeyboard_page_symbol_button_return=disable replace"},
      {&IPanel::enable_virtualkeyboard_symbol_return,
       "rewrite panel_virtualkeyboard_page_symbol_button_return=enable replace"},
      {&IPanel::lock_virtualkeyboard_symbol_lock,
       "rewrite panel_virtualkeyboard_page_symbol_button_lock=locked replace"},
      {&IPanel::unlock_virtualkeyboard_symbol_lock,
       "rewrite panel_virtualkeyboard_page_symbol_button_lock=unlocked replace"},
  };
  for (const Case& test : cases) {
    RecordingPanel panel;
    EXPECT_EQ((panel.*test.helper)(), 0);
    EXPECT_EQ(panel.log, std::vector<std::string>{test.line});
  }
}

TEST(PanelHelpers, BooleansTravelAsTrueAndFalse) {
  RecordingPanel panel;
  panel.rewrite_engine_stat_bool("config_a", true, false);
  panel.rewrite_engine_stat_bool("config_b", false, true);
  EXPECT_EQ(panel.log,
            (std::vector<std::string>{"rewrite config_a=true", "rewrite config_b=false replace"}));

  struct Case {
    const char* text;  // null: the read fails
    bool fallback;
    bool expected;
  };
  // "true" in any letter case and "1" read as true, "false" and "0" as false, each with the
  // opposite fallback to prove it is not used. Other text, such as "" or "truex", and a failed
  // read give the fallback.
  const Case cases[] = {
      {"true", false, true},  {"TRUE", false, true}, {"1", false, true},    {"false", true, false},
      {"False", true, false}, {"0", true, false},    {"", true, true},      {"", false, false},
      {"yes", false, false},  {"truex", true, true}, {nullptr, true, true}, {nullptr, false, false},
  };
  for (const Case& test : cases) {
    RecordingPanel reader;
    // Without an entry in values, RecordingPanel's acquire_engine_stat returns -1, which is the
    // failed read of the null cases.
    if (test.text != nullptr) reader.values["key"] = test.text;
    // Starts as the opposite of the expected result, so a call that leaves value alone cannot
    // pass.
    bool value = !test.expected;
    reader.acquire_engine_stat_bool("key", value, test.fallback);
    EXPECT_EQ(value, test.expected) << (test.text ? test.text : "(read fails)");
  }
}

// clear reaches any panel (a transport client too) as one write of the
// reserved key, which the panel that holds the composition acts on.
TEST(PanelHelpers, ClearIsOneWriteOfTheReservedKeyAndEventFetchingIsHarmless) {
  RecordingPanel panel;
  EXPECT_EQ(panel.clear(), 0);
  EXPECT_EQ(panel.log, std::vector<std::string>{std::string("rewrite ") + vexa::panel::kClearKey +
                                                "= replace"});
  panel.log.clear();
  EXPECT_EQ(panel.stop_acquire_event(), 0);
  EXPECT_EQ(panel.start_acquire_event(), 0);
  EXPECT_EQ(panel.reconnect(), 0);
  EXPECT_TRUE(panel.log.empty());
}

// A signature must not show in what the panel reports: both spellings give the same uid, comment
// and full uid, and the sid that uid2sid computes from the unsigned text.
TEST(CBasePanel, KeepsTheUnsignedIdentityAndItsSid) {
  const std::string plain = "alice#im.module=fcitx5|im.name=vexa";
  std::string sid;
  ASSERT_EQ(vexa::helper::uid2sid(plain, sid), 0);
  std::string signed_identity = plain;
  ASSERT_EQ(vexa::helper::signature_uid_with_comment(signed_identity), 0);
  // If signing changed nothing, the loop below would test the same string twice.
  ASSERT_NE(signed_identity, plain);

  for (const std::string& identity : {plain, signed_identity}) {
    RecordingPanel panel(identity);
    EXPECT_EQ(panel.uid(), "alice");
    EXPECT_EQ(panel.comment(), "im.module=fcitx5|im.name=vexa");
    EXPECT_EQ(panel.full_uid(), plain);
    EXPECT_EQ(panel.sid(), sid);
  }
}

// The first '#' separates uid from comment, so "bob#a=1#b=2" splits into "bob" and "a=1#b=2".
// Either part may be empty, and full_uid has no '#' when the identity had none.
TEST(CBasePanel, SplitsIdentitiesOfEveryShape) {
  struct Case {
    const char* identity;
    const char* uid;
    const char* comment;
    const char* full;
  };
  const Case cases[] = {
      {"bob", "bob", "", "bob"},
      {"bob#a=1#b=2", "bob", "a=1#b=2", "bob#a=1#b=2"},
      {"#im.name=x", "", "im.name=x", "#im.name=x"},
      {"", "", "", ""},
  };
  for (const Case& test : cases) {
    RecordingPanel panel(test.identity);
    EXPECT_EQ(panel.uid(), test.uid) << test.identity;
    EXPECT_EQ(panel.comment(), test.comment) << test.identity;
    EXPECT_EQ(panel.full_uid(), test.full) << test.identity;
  }
}

// A client that forwards its engine-stat calls to a service's panel, as a
// transport client does, and keeps the base's bodies of the three operations.
class ForwardingPanel : public RecordingPanel {
 public:
  // CBasePanel is a virtual base, so the most derived class constructs it and RecordingPanel's
  // default identity is not used here. The service is held by reference and has to outlive this
  // object.
  explicit ForwardingPanel(IPanel& service) : CBasePanel("client"), service_(service) {}
  // RecordingPanel would answer this itself; naming CBasePanel in the call bypasses its override
  // and runs the default body. The next two overrides do the same.
  int highlight_custom_key(const std::string& n, const std::string& k, bool on) override {
    return CBasePanel::highlight_custom_key(n, k, on);
  }
  int check_window_shown(const std::string& n) override {
    return CBasePanel::check_window_shown(n);
  }
  int acquire_window_page(const std::string& n, std::string& p) override {
    return CBasePanel::acquire_window_page(n, p);
  }
  // A batch sent by a default body leaves the client here or in the rewrite call below. Neither
  // touches the client's own log or carriers.
  int acquire_engine_stat(const std::string& key, std::string& value) override {
    return service_.acquire_engine_stat(key, value);
  }
  int rewrite_engine_stat(const std::string& key, const std::string& value, bool r) override {
    return service_.rewrite_engine_stat(key, value, r);
  }

 private:
  IPanel& service_;
};

// The default body packs the call into a batch, the client forwards it, and the service decodes it
// and runs the operation. The result and the page text come back the same way, one exchange for
// each call.
TEST(CBasePanel, DefaultBodiesReachTheServicePanel) {
  RecordingPanel service;
  service.shown_result = -1;
  ForwardingPanel client(service);
  std::string page = "before";
  EXPECT_EQ(client.check_window_shown("status"), -1);
  EXPECT_EQ(client.acquire_window_page("softkeyboard", page), 0);
  EXPECT_EQ(page, "page_of_softkeyboard");
  EXPECT_EQ(client.highlight_custom_key("softkeyboard", "ctrl", true), 0);
  EXPECT_EQ(service.log, (std::vector<std::string>{"shown status", "window_page softkeyboard",
                                                   "highlight softkeyboard ctrl on"}));
  EXPECT_EQ(service.carriers.size(), 3u);
  EXPECT_TRUE(client.log.empty());

  // The fake panel refuses the exchange with -2; the default body hands that code on and leaves
  // the caller's page as it was.
  CFakePanel& fake = *CFakePanel::acquire_instance();
  ForwardingPanel orphan(fake);
  page = "before";
  EXPECT_EQ(orphan.acquire_window_page("softkeyboard", page), -2);
  EXPECT_EQ(page, "before");
}

// A panel that decodes batches but keeps the base's bodies would send itself
// a batch from inside a batch; that must end with a failure, not a loop.
TEST(CBasePanel, DefaultBodiesOnADecodingPanelEndInsteadOfLooping) {
  class SelfDecoding : public RecordingPanel {
   public:
    SelfDecoding() : CBasePanel("self") {}
    int check_window_shown(const std::string& n) override {
      return CBasePanel::check_window_shown(n);
    }
  } panel;
  // The first exchange decodes and calls check_window_shown again, whose default body sends a
  // second one. Decoding that inside the first is refused, so -1 travels back out and the carrier
  // count stops at two.
  EXPECT_EQ(panel.check_window_shown("status"), -1);
  EXPECT_EQ(panel.carriers.size(), 2u);
}

TEST(CFakePanel, AnswersWithoutASession) {
  CFakePanel* fake = CFakePanel::acquire_instance();
  ASSERT_NE(fake, nullptr);
  EXPECT_EQ(fake, CFakePanel::acquire_instance());
  IPanel* panel = fake;
  std::string text = "kept";
  int x = 7, y = 7, w = 7, h = 7, size = 7;
  // Serves only as a non-null pointer value that acquire_render_data must leave unchanged.
  unsigned char* data = reinterpret_cast<unsigned char*>(&x);
  // The elements of a braced list are evaluated from left to right, so the index printed on a
  // failure counts the calls in this order, create_windows being 0.
  const std::vector<int> answers = {
      panel->create_windows(),
      panel->show("status"),
      panel->hide("status"),
      panel->page("softkeyboard", "p"),
      panel->move("status", 1, 1),
      panel->skin("default"),
      panel->mode("m", "l"),
      panel->resize("status", 1, 1),
      panel->highlight_custom_key("softkeyboard", "k", true),
      panel->check_window_virtual(),
      panel->check_window_shown("status"),
      panel->acquire_engine_stat("current_mode", text),
      panel->rewrite_engine_stat("current_mode", "x", true),
      panel->acquire_window_page("softkeyboard", text),
      panel->acquire_window_rect("status", x, y, w, h),
      panel->acquire_render_data("status", data, w, h, size),
      panel->acquire_workarea(x, y, w, h),
      panel->touch_down("t9keyboard", 1, 1),
      panel->touch_up("t9keyboard", 1, 1),
      panel->touch_move("t9keyboard", 1, 1),
      panel->stop_acquire_event(),
      panel->start_acquire_event(),
      panel->reconnect(),
      panel->install(
          0, [](int, void*, const char*, unsigned long) {}, nullptr),
  };
  for (size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], -2) << "operation " << i;
  // The key calls are kept out of the list because they answer 0 where the others answer -2.
  EXPECT_EQ(panel->key_down(65), 0);
  EXPECT_EQ(panel->key_up(65), 0);
  EXPECT_EQ(text, "kept");
  EXPECT_EQ((std::vector<int>{x, y, w, h, size}), (std::vector<int>{7, 7, 7, 7, 7}));
  EXPECT_EQ(data, reinterpret_cast<unsigned char*>(&x));
}

}  // namespace
}  // namespace vexa::panel
