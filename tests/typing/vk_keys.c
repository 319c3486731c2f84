/* vk_keys: types keys into a wlroots compositor (sway) through one virtual
 * keyboard (zwp_virtual_keyboard_v1) that stays for the whole run, as a
 * physical keyboard does: sway gives the focus anew, and an input method
 * grabs the keyboard again, whenever another keyboard types, and keys typed
 * meanwhile are lost; a keyboard that went away leaves the seat without one.
 *
 *   vk_keys [-d MS]
 *
 * Reads batches of keys from its input, one a line (X keysym names such as
 * "a", "A", "space", "BackSpace", or chords "ctrl+a", separated by blanks),
 * types them MS milliseconds apart (default 12) with the US layout, and
 * answers "done" on a line once a batch has reached the compositor.
 * Exit status: 1 when the compositor offers no virtual keyboard, 2 for a key
 * it cannot type.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

/* The two interfaces of the virtual-keyboard protocol (unstable v1), as the
 * client side marshals them. */
extern const struct wl_interface vk_keyboard_interface;
static const struct wl_interface* create_types[] = {&wl_seat_interface, &vk_keyboard_interface};
static const struct wl_interface* none_types[] = {NULL, NULL, NULL, NULL};
static const struct wl_message manager_requests[] = {
    {"create_virtual_keyboard", "on", create_types}};
static const struct wl_interface vk_manager_interface = {
    "zwp_virtual_keyboard_manager_v1", 1, 1, manager_requests, 0, NULL};
static const struct wl_message keyboard_requests[] = {{"keymap", "uhu", none_types},
                                                      {"key", "uuu", none_types},
                                                      {"modifiers", "uuuu", none_types},
                                                      {"destroy", "", none_types}};
const struct wl_interface vk_keyboard_interface = {"zwp_virtual_keyboard_v1", 1, 4,
                                                   keyboard_requests,         0, NULL};
enum { kKeymap, kKey, kModifiers, kDestroy };

enum { kEvdevOffset = 8, kMaxHeld = 8 };

static struct wl_proxy* manager;
static struct wl_seat* seat;
static struct wl_proxy* keyboard;
static struct xkb_keymap* keymap;
static long delay_ms = 12;
static uint32_t depressed;  // the modifier mask held now

static void global_added(void* data, struct wl_registry* registry, uint32_t name,
                         const char* interface, uint32_t version) {
  (void)data;
  (void)version;
  if (strcmp(interface, vk_manager_interface.name) == 0) {
    manager = wl_registry_bind(registry, name, &vk_manager_interface, 1);
  } else if (strcmp(interface, wl_seat_interface.name) == 0 && seat == NULL) {
    seat = wl_registry_bind(registry, name, &wl_seat_interface, 1);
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

static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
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

/* The key and modifier of a modifier name; -1 when it is none. */
static int modifier(const char* name, size_t length, uint32_t* mask) {
  static const struct {
    const char* name;
    int code;
    const char* modifier;
  } table[] = {{"ctrl", 29, XKB_MOD_NAME_CTRL},   {"control", 29, XKB_MOD_NAME_CTRL},
               {"shift", 42, XKB_MOD_NAME_SHIFT}, {"alt", 56, XKB_MOD_NAME_ALT},
               {"super", 125, XKB_MOD_NAME_LOGO}, {"meta", 125, XKB_MOD_NAME_LOGO}};
  for (size_t i = 0; i < sizeof table / sizeof table[0]; ++i) {
    if (strlen(table[i].name) == length && strncasecmp(table[i].name, name, length) == 0) {
      *mask = 1u << xkb_keymap_mod_get_index(keymap, table[i].modifier);
      return table[i].code;
    }
  }
  return -1;
}

/* A key event; with a modifier key the modifier state follows it (a virtual
 * keyboard's keys do not change the modifiers by themselves). */
static void send_key(struct wl_display* display, int code, uint32_t mask, int pressed) {
  wl_proxy_marshal(keyboard, kKey, now_ms(), (uint32_t)code, pressed ? 1u : 0u);
  if (mask != 0) {
    depressed = pressed ? depressed | mask : depressed & ~mask;
    wl_proxy_marshal(keyboard, kModifiers, depressed, 0u, 0u, 0u);
  }
  wl_display_roundtrip(display);
}

/* Types one KEY; 0 when it was sent, 2 when it names no key. */
static int type_key(struct wl_display* display, const char* key) {
  int held[kMaxHeld];
  uint32_t masks[kMaxHeld];
  int count = 0;
  const char* last = key;
  for (const char* plus = strchr(key, '+'); plus != NULL && plus[1] != '\0';
       plus = strchr(last, '+')) {
    const int code = count < kMaxHeld ? modifier(last, (size_t)(plus - last), &masks[count]) : -1;
    if (code < 0) {
      fprintf(stderr, "vk_keys: no modifier in \"%s\"\n", key);
      return 2;
    }
    held[count++] = code;
    last = plus + 1;
  }
  const xkb_keysym_t sym = xkb_keysym_from_name(last, XKB_KEYSYM_NO_FLAGS);
  int shift = 0;
  const int code = sym == XKB_KEY_NoSymbol ? -1 : find_key(sym, &shift);
  if (code < 0) {
    fprintf(stderr, "vk_keys: no key types \"%s\"\n", key);
    return 2;
  }
  if (shift && count < kMaxHeld) modifier("shift", 5, &masks[count]), held[count++] = 42;
  for (int i = 0; i < count; ++i) send_key(display, held[i], masks[i], 1);
  send_key(display, code, 0, 1);
  send_key(display, code, 0, 0);
  for (int i = count - 1; i >= 0; --i) send_key(display, held[i], masks[i], 0);
  return 0;
}

/* The keymap, handed to the compositor in a sealed memory file. */
static int upload_keymap(void) {
  char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
  if (text == NULL) return -1;
  const size_t size = strlen(text) + 1;
  const int fd = memfd_create("vk_keys-keymap", MFD_CLOEXEC);
  int rc = -1;
  if (fd >= 0 && write(fd, text, size) == (ssize_t)size) {
    wl_proxy_marshal(keyboard, kKeymap, (uint32_t)XKB_KEYMAP_FORMAT_TEXT_V1, fd, (uint32_t)size);
    rc = 0;
  }
  if (fd >= 0) close(fd);
  free(text);
  return rc;
}

int main(int argc, char** argv) {
  int opt;
  while ((opt = getopt(argc, argv, "d:")) != -1) {
    if (opt != 'd') {
      fprintf(stderr, "usage: vk_keys [-d MS]\n");
      return 2;
    }
    delay_ms = strtol(optarg, NULL, 10);
  }
  struct wl_display* display = wl_display_connect(NULL);
  if (display == NULL) {
    fprintf(stderr, "vk_keys: no Wayland display\n");
    return 1;
  }
  struct wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &registry_listener, NULL);
  wl_display_roundtrip(display);
  if (manager == NULL || seat == NULL) {
    fprintf(stderr, "vk_keys: the compositor offers no zwp_virtual_keyboard_manager_v1\n");
    return 1;
  }
  struct xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
  struct xkb_rule_names names = {NULL, NULL, "us", NULL, NULL};
  keymap = context != NULL ? xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                           : NULL;
  if (keymap == NULL) {
    fprintf(stderr, "vk_keys: no US keymap from xkbcommon\n");
    return 1;
  }
  keyboard = wl_proxy_marshal_constructor(manager, 0, &vk_keyboard_interface, seat, NULL);
  if (keyboard == NULL || upload_keymap() != 0 || wl_display_roundtrip(display) < 0) {
    fprintf(stderr, "vk_keys: the virtual keyboard was refused\n");
    return 1;
  }
  int rc = 0, first = 1;
  char* line = NULL;
  size_t size = 0;
  while (rc == 0 && getline(&line, &size, stdin) >= 0) {
    for (char *save = NULL, *word = strtok_r(line, " \t\n", &save); word != NULL && rc == 0;
         word = strtok_r(NULL, " \t\n", &save)) {
      if (!first) pause_ms(delay_ms);
      first = 0;
      rc = type_key(display, word);
    }
    printf("%s\n", rc == 0 ? "done" : "failed");
    fflush(stdout);
    if (wl_display_get_error(display) != 0) rc = 1;
  }
  free(line);
  wl_proxy_marshal(keyboard, kDestroy);
  wl_proxy_destroy(keyboard);
  wl_display_roundtrip(display);
  xkb_keymap_unref(keymap);
  xkb_context_unref(context);
  wl_display_disconnect(display);
  return rc;
}
