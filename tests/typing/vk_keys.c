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
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include "key_session.h"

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

static struct wl_proxy* manager;
static struct wl_seat* seat;
static struct wl_proxy* keyboard;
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

static uint32_t now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (uint32_t)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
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

/* Sends one chord; 1 when the compositor has ended the connection. */
static int send_chord(struct key_session* session, const struct key_chord* chord) {
  uint32_t masks[kKeyMaxHeld];
  for (int i = 0; i < chord->count; ++i) {
    masks[i] = 1u << xkb_keymap_mod_get_index(session->keymap, chord->modifier[i]);
  }
  for (int i = 0; i < chord->count; ++i) send_key(session->display, chord->held[i], masks[i], 1);
  send_key(session->display, chord->code, 0, 1);
  send_key(session->display, chord->code, 0, 0);
  for (int i = chord->count - 1; i >= 0; --i) {
    send_key(session->display, chord->held[i], masks[i], 0);
  }
  return wl_display_get_error(session->display) != 0 ? 1 : 0;
}

/* The keymap, handed to the compositor in a sealed memory file. */
static int upload_keymap(struct xkb_keymap* keymap) {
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
  struct key_session session;
  int rc = key_session_open(&session, "vk_keys", "vk_keys [-d MS]", argc, argv, global_added);
  if (rc == 0 && (manager == NULL || seat == NULL)) {
    fprintf(stderr, "vk_keys: the compositor offers no zwp_virtual_keyboard_manager_v1\n");
    rc = 1;
  }
  if (rc == 0) {
    keyboard = wl_proxy_marshal_constructor(manager, 0, &vk_keyboard_interface, seat, NULL);
    if (keyboard == NULL || upload_keymap(session.keymap) != 0 ||
        wl_display_roundtrip(session.display) < 0) {
      fprintf(stderr, "vk_keys: the virtual keyboard was refused\n");
      rc = 1;
    }
  }
  if (rc != 0) {
    key_session_close(&session);
    return rc;
  }
  rc = key_session_batches(&session, send_chord);
  wl_proxy_marshal(keyboard, kDestroy);
  wl_proxy_destroy(keyboard);
  wl_display_roundtrip(session.display);
  key_session_close(&session);
  return rc;
}
