/* Turns key names into chords of evdev codes and hands each chord to a send callback, so the
   drivers differ only in how they emit it. key_session_open must come first: it fills the session
   with the display, registry and keymap that the later calls read. key_session_type then parses
   one name against that keymap and passes the chord on, while key_session_batches feeds it words
   from stdin until one fails. A nonzero status from parsing or sending travels back unchanged to
   the caller. */
#define _POSIX_C_SOURCE 200809L
#include "key_session.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>

/* XKB keycodes are evdev codes plus 8, so left Shift, 42 here, is keycode 50 in the keymap. */
enum { kEvdevOffset = 8, kLeftCtrl = 29, kLeftShift = 42, kLeftAlt = 56, kLeftMeta = 125 };

static void global_removed(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  /* When a signal interrupts the sleep, nanosleep stores the time left in t, so the next round
     waits only for the rest. */
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/* The evdev code of the key that gives SYM on the first or second level of
 * the first layout, with *shift set for the second; -1 when none does. */
static int find_key(struct xkb_keymap* keymap, xkb_keysym_t sym, int* shift) {
  const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
  /* The level is the outer loop so that a key giving the keysym without Shift wins over a lower
     keycode that needs it. */
  for (xkb_level_index_t level = 0; level < 2; ++level) {
    for (xkb_keycode_t code = xkb_keymap_min_keycode(keymap); code <= max; ++code) {
      const xkb_keysym_t* syms = NULL;
      const int n = xkb_keymap_key_get_syms_by_level(keymap, code, 0, level, &syms);
      if (n == 1 && syms[0] == sym && code >= kEvdevOffset) {
        *shift = level == 1;
        return (int)code - kEvdevOffset;
      }
    }
  }
  return -1;
}

/* Adds the modifier key NAME (LENGTH bytes) to CHORD; -1 when it is none or
 * the chord holds as many as it can. */
static int add_modifier(struct key_chord* chord, const char* name, size_t length) {
  static const struct {
    const char* name;
    int code;
    const char* modifier;
  } table[] = {{"ctrl", kLeftCtrl, XKB_MOD_NAME_CTRL},    {"control", kLeftCtrl, XKB_MOD_NAME_CTRL},
               {"shift", kLeftShift, XKB_MOD_NAME_SHIFT}, {"alt", kLeftAlt, XKB_MOD_NAME_ALT},
               {"super", kLeftMeta, XKB_MOD_NAME_LOGO},   {"meta", kLeftMeta, XKB_MOD_NAME_LOGO}};
  if (chord->count == kKeyMaxHeld) return -1;
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    /* The name is not terminated at its length, so the lengths are compared first; otherwise "sh"
       would match "shift". */
    if (strlen(table[i].name) == length && strncasecmp(table[i].name, name, length) == 0) {
      chord->held[chord->count] = table[i].code;
      chord->modifier[chord->count] = table[i].modifier;
      ++chord->count;
      return 0;
    }
  }
  return -1;
}

/* KEY as a chord of the session's keymap; 0, or 2 having said why not. */
static int parse_chord(const struct key_session* session, const char* key,
                       struct key_chord* chord) {
  chord->count = 0;
  const char* last = key;
  /* Each plus with text after it ends a modifier: "ctrl+shift+x" adds 29, then 42, and leaves last
     at "x". */
  for (const char* plus = strchr(key, '+'); plus != NULL && plus[1] != '\0';
       plus = strchr(last, '+')) {
    if (add_modifier(chord, last, (size_t)(plus - last)) != 0) {
      fprintf(stderr, "%s: no modifier in \"%s\"\n", session->program, key);
      return 2;
    }
    last = plus + 1;
  }
  const xkb_keysym_t sym = xkb_keysym_from_name(last, XKB_KEYSYM_NO_FLAGS);
  int shift = 0;
  chord->code = sym == XKB_KEY_NoSymbol ? -1 : find_key(session->keymap, sym, &shift);
  if (chord->code < 0) {
    fprintf(stderr, "%s: no key types \"%s\"\n", session->program, key);
    return 2;
  }
  /* Shift is added last, so "A" becomes code 30 with 42 held. */
  if (shift) add_modifier(chord, "shift", 5);
  return 0;
}

int key_session_open(struct key_session* session, const char* program, const char* usage, int argc,
                     char** argv,
                     void (*added)(void* session, struct wl_registry* registry, uint32_t name,
                                   const char* interface, uint32_t version)) {
  *session = (struct key_session){.program = program, .delay_ms = 12};
  int opt;
  while ((opt = getopt(argc, argv, "d:")) != -1) {
    if (opt != 'd') {
      fprintf(stderr, "usage: %s\n", usage);
      return 2;
    }
    session->delay_ms = strtol(optarg, NULL, 10);
  }
  session->display = wl_display_connect(NULL);
  if (session->display == NULL) {
    fprintf(stderr, "%s: no Wayland display\n", program);
    return 1;
  }
  /* libwayland keeps the listener's address, not a copy, so it lives in the session, which must
     stay in place while the registry exists. */
  session->registry_listener = (struct wl_registry_listener){added, global_removed};
  session->registry = wl_display_get_registry(session->display);
  wl_registry_add_listener(session->registry, &session->registry_listener, session);
  /* Waits until the compositor has announced its present globals, so callers can test what ADDED
     bound as soon as open returns. */
  wl_display_roundtrip(session->display);

  struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_rule_names names = {NULL, NULL, "us", NULL, NULL};
  session->keymap = context != NULL
                        ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                        : NULL;
  xkb_context_unref(context); /* the keymap holds its own reference */
  if (session->keymap == NULL) {
    fprintf(stderr, "%s: no US keymap from xkbcommon\n", program);
    return 1;
  }
  return 0;
}

/* Also works after a failed open, which clears the session before anything can fail; whatever was
   not made is still NULL. */
void key_session_close(struct key_session* session) {
  xkb_keymap_unref(session->keymap);
  if (session->registry != NULL) wl_registry_destroy(session->registry);
  if (session->display != NULL) wl_display_disconnect(session->display);
  *session = (struct key_session){0};
}

int key_session_type(struct key_session* session, const char* key, key_send_chord send) {
  /* The first key goes out without a wait, and a key that fails to parse counts as well. */
  if (session->typed++ > 0) pause_ms(session->delay_ms);
  struct key_chord chord;
  const int rc = parse_chord(session, key, &chord);
  return rc != 0 ? rc : send(session, &chord);
}

int key_session_batches(struct key_session* session, key_send_chord send) {
  int rc = 0;
  char* line = NULL;
  size_t size = 0;
  while (rc == 0 && getline(&line, &size, stdin) >= 0) {
    for (char *save = NULL, *word = strtok_r(line, " \t\n", &save); word != NULL && rc == 0;
         word = strtok_r(NULL, " \t\n", &save)) {
      rc = key_session_type(session, word, send);
    }
    /* A blank line has no words, leaves rc at 0 and is answered "done". */
    printf("%s\n", rc == 0 ? "done" : "failed");
    /* Stdout to a pipe is block-buffered, so without the flush a caller waiting for the answer
       before its next batch would hang. */
    fflush(stdout);
  }
  free(line);
  return rc;
}
