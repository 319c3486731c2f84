/* key_session: what the Wayland key drivers (kwin_keys.c, vk_keys.c) share:
 * the options, the display and its globals, the US keymap, the evdev codes
 * of keys and chords, and the batches of keys read from the input.
 *
 * A KEY is an X keysym name ("a", "A", "space", "BackSpace", "Page_Down") or
 * a chord of modifiers and one keysym ("ctrl+shift+x"); a keysym that needs
 * Shift on the US layout gets it.
 */
#ifndef VEXA_TESTS_TYPING_KEY_SESSION_H_
#define VEXA_TESTS_TYPING_KEY_SESSION_H_

#include <stdint.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

enum { kKeyMaxHeld = 8 };

/* One KEY: the modifier keys held around it, in the order pressed, and the
 * key itself, as evdev codes. */
struct key_chord {
  int held[kKeyMaxHeld];
  const char* modifier[kKeyMaxHeld]; /* the XKB modifier each held key sets */
  int count;
  int code;
};

struct key_session {
  const char* program;
  struct wl_display* display;
  struct wl_registry* registry;
  struct wl_registry_listener registry_listener;
  struct xkb_keymap* keymap; /* the US layout */
  long delay_ms;             /* between two keys (-d MS, default 12) */
  int typed;                 /* keys typed so far */
};

/* Sends one chord: presses the held keys, the key, and lets them go again. */
typedef int (*key_send_chord)(struct key_session* session, const struct key_chord* chord);

/* Reads -d MS from the arguments (optind then names the first KEY), connects
 * to the Wayland display, hands each global to ADDED (with SESSION) and
 * compiles the US keymap. 0, or the exit status having said why on stderr:
 * 2 for wrong arguments (USAGE printed), 1 without a display or a keymap. */
int key_session_open(struct key_session* session, const char* program, const char* usage, int argc,
                     char** argv,
                     void (*added)(void* session, struct wl_registry* registry, uint32_t name,
                                   const char* interface, uint32_t version));

void key_session_close(struct key_session* session);

/* Types KEY through SEND, the session's delay after the key before it;
 * 2 (said on stderr) when it names no key, else what SEND returns. */
int key_session_type(struct key_session* session, const char* key, key_send_chord send);

/* Reads batches of KEYs from the input, one a line, separated by blanks,
 * types each batch and answers "done" on a line once it has been sent (or
 * "failed"); stops at the input's end or the first key that failed, whose
 * status it returns. */
int key_session_batches(struct key_session* session, key_send_chord send);

#endif /* VEXA_TESTS_TYPING_KEY_SESSION_H_ */
