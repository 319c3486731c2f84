/* kwin_keys: types keys into KWin through its fake-input protocol
 * (org_kde_kwin_fake_input), the way KDE Connect's remote keyboard does.
 *
 *   kwin_keys [-d MS] [KEY...]
 *
 * Each KEY is an X keysym name ("a", "A", "space", "BackSpace", "Page_Down")
 * or a chord of modifiers and one keysym ("ctrl+shift+x"); a keysym that
 * needs Shift on the US layout (KWin's default) gets it. Keys go MS
 * milliseconds apart (default 12). Without KEY arguments it reads batches
 * from its input, one a line (KEYs separated by blanks), and answers "done"
 * on a line once each batch has reached KWin: one fake device serves the
 * whole run, so the seat's keyboard never goes away between batches.
 * Exit status: 0 when every key was sent, 1 when KWin offers no fake input,
 * 2 for a key it cannot type.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "fake-input-client-protocol.h"

enum { kEvdevOffset = 8, kLeftCtrl = 29, kLeftShift = 42, kLeftAlt = 56, kLeftMeta = 125 };

static struct org_kde_kwin_fake_input* fake_input;
static struct xkb_keymap* keymap;
static long delay_ms = 12;

static void global_added(void* data, struct wl_registry* registry, uint32_t name,
                         const char* interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  }
}

static void global_removed(void* data, struct wl_registry* registry, uint32_t name) {
  (void)data;
  (void)registry;
  (void)name;
}

static const struct wl_registry_listener registry_listener = {global_added, global_removed};

static void pause_ms(long ms) {
  struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

/* The evdev code of the key that gives SYM on the first or second level of
 * the first layout, with *shift set for the second; -1 when none does. */
static int find_key(xkb_keysym_t sym, int* shift) {
  const xkb_keycode_t max = xkb_keymap_max_keycode(keymap);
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

static int modifier_code(const char* name, size_t length) {
  static const struct {
    const char* name;
    int code;
  } table[] = {{"ctrl", kLeftCtrl}, {"control", kLeftCtrl}, {"shift", kLeftShift},
               {"alt", kLeftAlt},   {"super", kLeftMeta},   {"meta", kLeftMeta}};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    if (strlen(table[i].name) == length && strncasecmp(table[i].name, name, length) == 0) {
      return table[i].code;
    }
  }
  return -1;
}

static void send_key(struct wl_display* display, int code, int pressed) {
  org_kde_kwin_fake_input_keyboard_key(fake_input, (uint32_t)code, pressed ? 1u : 0u);
  wl_display_roundtrip(display);
}

/* Types one KEY; 0 when it was sent, 2 when it names no key. */
static int type_key(struct wl_display* display, const char* key) {
  int held[8];
  int count = 0;
  const char* last = key;
  for (const char* plus = strchr(key, '+'); plus != NULL && plus[1] != '\0';
       plus = strchr(last, '+')) {
    const int code = modifier_code(last, (size_t)(plus - last));
    if (code < 0 || count == 8) {
      fprintf(stderr, "kwin_keys: no modifier in \"%s\"\n", key);
      return 2;
    }
    held[count++] = code;
    last = plus + 1;
  }
  const xkb_keysym_t sym = xkb_keysym_from_name(last, XKB_KEYSYM_NO_FLAGS);
  int shift = 0;
  const int code = sym == XKB_KEY_NoSymbol ? -1 : find_key(sym, &shift);
  if (code < 0) {
    fprintf(stderr, "kwin_keys: no key types \"%s\"\n", key);
    return 2;
  }
  if (shift && count < 8) held[count++] = kLeftShift;
  for (int i = 0; i < count; ++i) send_key(display, held[i], 1);
  send_key(display, code, 1);
  send_key(display, code, 0);
  for (int i = count - 1; i >= 0; --i) send_key(display, held[i], 0);
  return 0;
}

static int type_batch(struct wl_display* display, char** keys, int count, int* first) {
  for (int i = 0; i < count; ++i) {
    if (!*first) pause_ms(delay_ms);
    *first = 0;
    const int rc = type_key(display, keys[i]);
    if (rc != 0) return rc;
  }
  return 0;
}

int main(int argc, char** argv) {
  int opt;
  while ((opt = getopt(argc, argv, "d:")) != -1) {
    if (opt != 'd') {
      fprintf(stderr, "usage: kwin_keys [-d MS] [KEY...]\n");
      return 2;
    }
    delay_ms = strtol(optarg, NULL, 10);
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "kwin_keys: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (fake_input == NULL) {
    fprintf(stderr, "kwin_keys: the compositor offers no org_kde_kwin_fake_input (version 4)\n");
    return 1;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "vexa tests", "types test keys");
  wl_display_roundtrip(display);

  struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_rule_names names = {NULL, NULL, "us", NULL, NULL};
  keymap = context != NULL ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                           : NULL;
  if (keymap == NULL) {
    fprintf(stderr, "kwin_keys: no US keymap from xkbcommon\n");
    return 1;
  }
  int first = 1;
  int rc = 0;
  if (optind < argc) {
    rc = type_batch(display, argv + optind, argc - optind, &first);
  } else {
    char* line = NULL;
    size_t size = 0;
    while (rc == 0 && getline(&line, &size, stdin) >= 0) {
      char* keys[256];
      int count = 0;
      for (char *save = NULL, *word = strtok_r(line, " \t\n", &save); word != NULL && count < 256;
           word = strtok_r(NULL, " \t\n", &save)) {
        keys[count++] = word;
      }
      rc = type_batch(display, keys, count, &first);
      printf("%s\n", rc == 0 ? "done" : "failed");
      fflush(stdout);
    }
    free(line);
  }
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  org_kde_kwin_fake_input_destroy(fake_input);
  wl_registry_destroy(registry);
  wl_display_disconnect(display);
  return rc;
}
