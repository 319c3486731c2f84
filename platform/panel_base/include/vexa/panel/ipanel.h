// The panel interface: the input session as the user sees it (key flow, IME
// windows, events back to the front-end). The in-process panel and every
// transport client implement it; front-ends, panel services and the hotkey
// library use a panel only through it.
//
// The virtual operations keep this exact order: transport stubs, loaded client
// libraries and callers built apart from this library rely on it.
//
// Return codes: 0 success, a negative value for failure (-1 refused, -2 panel
// not open); key_down/key_up answer 1 when the key was handled and 0 when not.
//
// Batches: a caller opens a batch with acquire_engine_stat_batch_start or
// rewrite_engine_stat_batch_start (context, number of operations), adds that
// many operations with the *_batch forms and ends with the matching finish.
// The whole batch travels as ONE acquire_engine_stat / rewrite_engine_stat call
// on the same panel whose key begins with "__batch__" (the text is described
// in docs/formats/panel-batch.md); outputs of an acquire batch are filled when
// the finish call returns. A receiving panel hands every engine-stat key to the
// matching *_batch_decode first: 0 means no batch (handle the key itself), > 0
// the batch was carried out (answer 0), < 0 the batch failed (answer that).
//
// Thread safety: a panel's operations may be called from any thread as the
// implementation allows; a batch context belongs to one caller at a time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vexa/panel/base_export.h"
#include "vexa/utility/event.h"

namespace vexa::panel {

// Reserved engine-stat keys. They travel as ordinary rewrite_engine_stat /
// acquire_engine_stat calls (no new operation, no new wire format); no
// key-flow context has these names. (At namespace scope, so that no library
// exports them with IPanel.)
//
// rewrite_engine_stat(kClearKey, "", true): the panel drops the identity's
// composition (the key flow's reset) and redraws its windows empty.
inline constexpr char kClearKey[] = "__clear__";
// acquire_engine_stat(kServiceOwnerKey, value): answered by a D-Bus transport
// client itself, without a call, as kServiceOwnerPrefix followed by the bus
// name of the panel service's current owner (nothing after the prefix while
// the service is not on the bus). Any other panel leaves the prefix out,
// which tells the caller that no service stands behind it.
inline constexpr char kServiceOwnerKey[] = "__service_owner__";
inline constexpr char kServiceOwnerPrefix[] = "owner:";
// rewrite_engine_stat(kDropKey, serial, true) on a D-Bus panel service: the
// caller gave up waiting for the answer of its KeyDown call of that D-Bus
// serial (decimal). The service does not run that key when it has not begun
// it, and answers 1 when it applied the key (the caller takes it), else 0
// (the caller passes it on): a key is never both applied and passed on.
inline constexpr char kDropKey[] = "__drop_key__";
// rewrite_engine_stat(kCommitKeyKey, "<virtual-key code>", true): the panel
// commits the text that key types as typed (a letter in its case, a digit,
// punctuation, a space; Backspace, Tab and Return as the control characters
// a commit carries as keys), and fails for a key that types nothing. A D-Bus
// panel service does it for a press its caller took on the service's word
// (kDropKey answered 1) that the key flow then did not take: the key is
// never lost.
inline constexpr char kCommitKeyKey[] = "__commit_key__";
// rewrite_engine_stat(kCaretKey, "<x>,<y>,<width>,<height>", true): where the
// text being typed is (the caret's rectangle, desktop pixels), for the panel's
// own placement of its windows (the T9 keyboard, the symbol picker, the mode
// pop-up keep off the caret's line). The panel keeps it for its identity until
// the next one; "" says no text is being typed. Answered by the panel itself,
// never handed to the key flow; a value of another form fails.
inline constexpr char kCaretKey[] = "__caret__";
// A key waits one bound in all, never two: the first part of `bound_ms` for
// its own answer, the rest for the answer to the kDropKey call sent when that
// part ran out. The service answers that call at once, beside the key (a
// round trip that needs little), while the key's own answer may wait behind
// the engine: the key gets four fifths, the call one fifth.
inline constexpr int DropAnswerPart(int bound_ms) {
  return bound_ms < 2 ? bound_ms : (bound_ms >= 5 ? bound_ms / 5 : 1);
}
inline constexpr int KeyAnswerPart(int bound_ms) {
  return bound_ms > 1 ? bound_ms - DropAnswerPart(bound_ms) : bound_ms;
}
// A key press a front-end sends while its composition is open (the application
// does not wait for it: the front-end answered it and keeps it in order) waits
// this long for its own answer before the service is asked about it: a service
// that is late by up to a few seconds (stopped, swapped out, busy) keeps the
// word. The service's word on the key is then awaited the front-end's usual
// bound on a call. The default of isp.ini's [dbus] queued_key_wait_ms.
inline constexpr int kComposingKeyWaitMs = 4000;
// rewrite_engine_stat(KeyDeadlineKey(ms), "", true) on a D-Bus panel service:
// the caller passes a key on without the service's word at the latest `ms`
// milliseconds after the service could begin it (its arrival, or the end of
// the caller's key before it on the identity's lane, whichever is later);
// the service counts its keys of that identity as late past that, instead of
// its own INI's [dbus] start_timeout_ms. Answered 0, or -1 for a value that
// is not a number of 1..599999. The value travels in the key (as a batch's
// does), so that a batch sink that sends keys alone carries it.
inline constexpr char kKeyDeadlinePrefix[] = "__key_deadline__";
inline std::string KeyDeadlineKey(int ms) { return kKeyDeadlinePrefix + std::to_string(ms); }
// acquire_engine_stat(kKeyGivenUpKey, value): answered by a D-Bus transport
// client itself, without a call: "1" when its last key_down got no answer
// in time and the service did not say it applied the key (the caller passed
// it on: whatever the service composed before it must not stay applied),
// "2" when it got no answer in time and the service said it applied the key
// (it still runs there: what it commits may come after later keys were
// sent), else "0". Any other panel does not know the key (the read fails).
inline constexpr char kKeyGivenUpKey[] = "__key_given_up__";

class VEXA_PANEL_BASE_EXPORT IPanel : public is::CEvent {
 public:
  // Events raised with call (code, data, size) towards the handler under id 0.
  // Payloads belong to the sender and are valid only during the callback.
  enum EventCode : int {
    Commit = 1025,            // committed text and its zero byte
    Close = 1026,             // no payload
    CreateRealWindow = 1027,  // window name and its zero byte
    UpdateUi = 1028,          // window name and its zero byte
    ShowWindow = 1029,        // window name and its zero byte
    HideWindow = 1030,        // window name and its zero byte
    SizeChanged = 1031,       // size record below
    BeginDragWindow = 1032,   // window name and its zero byte
    EndDragWindow = 1033,     // window name and its zero byte
    DragingWindow = 1034,     // window name and its zero byte
    Preedit = 1035,           // composition text and its zero byte
    // No payload. Raised by a D-Bus transport client itself, on the thread
    // that dispatches its connection: the panel service it knew left the
    // bus, or another connection took the service's name. Its calls on their
    // way get no answer of that service, and what it composed is gone.
    ServiceGone = 1036,
  };

  // Payload of SizeChanged, in the host's byte order: the window name in a
  // 1024-byte field, zero-terminated (cut to 1023 bytes), then width and height
  // as signed 32-bit integers.
  static constexpr unsigned long kSizeChangedNameBytes = 1024;
  static constexpr unsigned long kSizeChangedRecordBytes = kSizeChangedNameBytes + 8;

  // One batch, made by the caller on its stack, handed to every operation of
  // that batch and dropped after the finish call. The output references given
  // to the batch operations must stay valid until finish returns. Callers touch
  // no field.
  struct tagBatchContext {
    struct tagOutput {
      int slot = 0;                 // which operation recorded it
      std::string* text = nullptr;  // value or page
      int* x = nullptr;
      int* y = nullptr;
      int* width = nullptr;
      int* height = nullptr;
      int* result = nullptr;
    };
    enum class eKind : uint8_t { none, acquire, rewrite };

    eKind kind = eKind::none;
    unsigned int announced = 0;      // operations announced by the start call
    unsigned int recorded = 0;       // operations recorded so far
    bool broken = false;             // an operation was refused; finish sends nothing
    std::string request;             // encoded operations after the header
    std::vector<tagOutput> outputs;  // one per recorded operation
  };

  ~IPanel() override;

  virtual int create_windows() = 0;
  virtual int show(const std::string& name) = 0;
  virtual int show_batch(tagBatchContext& ctx, const std::string& name);
  virtual int hide(const std::string& name) = 0;
  virtual int hide_batch(tagBatchContext& ctx, const std::string& name);
  virtual int page(const std::string& name, const std::string& page) = 0;
  virtual int page_batch(tagBatchContext& ctx, const std::string& name, const std::string& page);
  virtual int move(const std::string& name, int x, int y) = 0;
  virtual int move_batch(tagBatchContext& ctx, const std::string& name, int x, int y);
  virtual int skin(const std::string& skin) = 0;
  virtual int skin_batch(tagBatchContext& ctx, const std::string& skin);
  virtual int mode(const std::string& mode, const std::string& language) = 0;
  virtual int mode_batch(tagBatchContext& ctx, const std::string& mode,
                         const std::string& language);
  virtual int resize(const std::string& name, int width, int height) = 0;
  virtual int resize_batch(tagBatchContext& ctx, const std::string& name, int width, int height);
  virtual int highlight_custom_key(const std::string& name, const std::string& key, bool on) = 0;
  virtual int highlight_custom_key_batch(tagBatchContext& ctx, const std::string& name,
                                         const std::string& key, bool on);
  // 0 when the window set is virtual, -1 when not.
  virtual int check_window_virtual() = 0;
  virtual int check_window_virtual_batch(tagBatchContext& ctx, int& result);
  // 0 when the window is shown, -1 when not.
  virtual int check_window_shown(const std::string& name) = 0;
  virtual int check_window_shown_batch(tagBatchContext& ctx, const std::string& name, int& result);
  virtual int acquire_engine_stat(const std::string& key, std::string& value) = 0;
  virtual int acquire_engine_stat_batch_start(tagBatchContext& ctx, unsigned int count);
  virtual int acquire_engine_stat_batch(tagBatchContext& ctx, const std::string& key,
                                        std::string& value, int& result);
  virtual int acquire_engine_stat_batch_finish(tagBatchContext& ctx);
  virtual int acquire_engine_stat_batch_decode(const std::string& key, std::string& value);
  virtual int rewrite_engine_stat(const std::string& key, const std::string& value,
                                  bool replace) = 0;
  virtual int rewrite_engine_stat_batch_start(tagBatchContext& ctx, unsigned int count);
  virtual int rewrite_engine_stat_batch(tagBatchContext& ctx, const std::string& key,
                                        const std::string& value, bool replace);
  // `replace` is handed on as the replace flag of the one rewrite call that
  // carries the batch; each operation keeps its own.
  virtual int rewrite_engine_stat_batch_finish(tagBatchContext& ctx, bool replace);
  virtual int rewrite_engine_stat_batch_decode(const std::string& key, const std::string& value,
                                               bool replace);
  virtual int acquire_window_page(const std::string& name, std::string& page) = 0;
  virtual int acquire_window_page_batch(tagBatchContext& ctx, const std::string& name,
                                        std::string& page, int& result);
  virtual int acquire_window_rect(const std::string& name, int& x, int& y, int& width,
                                  int& height) = 0;
  virtual int acquire_window_rect_batch(tagBatchContext& ctx, const std::string& name, int& x,
                                        int& y, int& width, int& height, int& result);
  // The buffer stays the panel's. It is a copy made for the calling thread,
  // valid until that thread's next acquire_render_data on the panel's
  // process; no panel hands out a window's own buffer, which the UI thread
  // repaints at any time.
  virtual int acquire_render_data(const std::string& name, unsigned char*& data, int& width,
                                  int& height, int& size) = 0;
  virtual int acquire_workarea(int& x, int& y, int& width, int& height) = 0;
  virtual int acquire_workarea_batch(tagBatchContext& ctx, int& x, int& y, int& width, int& height,
                                     int& result);
  virtual int key_down(int vkey) = 0;
  virtual int key_down_batch(tagBatchContext& ctx, int vkey);
  virtual int key_up(int vkey) = 0;
  virtual int key_up_batch(tagBatchContext& ctx, int vkey);
  virtual int touch_down(const std::string& name, int x, int y) = 0;
  virtual int touch_down_batch(tagBatchContext& ctx, const std::string& name, int x, int y);
  virtual int touch_up(const std::string& name, int x, int y) = 0;
  virtual int touch_up_batch(tagBatchContext& ctx, const std::string& name, int x, int y);
  virtual int touch_move(const std::string& name, int x, int y) = 0;
  virtual int touch_move_batch(tagBatchContext& ctx, const std::string& name, int x, int y);
  // Event fetching of transport clients that poll; the base answers 0.
  virtual int stop_acquire_event();
  virtual int start_acquire_event();
  // Re-establishes the transport; the base has none and answers 0.
  virtual int reconnect();

  // Called after a panel is acquired, on a front-end reset (focus out, reset,
  // a destroyed input context) and before release: drops the identity's
  // composition through rewrite_engine_stat(kClearKey, ...) (below), so that
  // it reaches a panel service the same way as any other write.
  int clear();
  // value = the engine value of key read as a boolean ("true"/"false", also
  // "1"/"0", any case), or fallback when the read fails or the text is neither.
  int acquire_engine_stat_bool(const std::string& key, bool& value, bool fallback);
  // Writes "true" or "false".
  int rewrite_engine_stat_bool(const std::string& key, const bool& value, bool replace);
  // Soft-keyboard page buttons, kept as engine values the windows read.
  int enable_virtualkeyboard_number_return();
  int disable_virtualkeyboard_number_return();
  int enable_virtualkeyboard_symbol_return();
  int disable_virtualkeyboard_symbol_return();
  int lock_virtualkeyboard_symbol_lock();
  int unlock_virtualkeyboard_symbol_lock();
};

}  // namespace vexa::panel
