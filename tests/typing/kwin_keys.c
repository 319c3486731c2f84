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
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "fake-input-client-protocol.h"
#include "key_session.h"

static struct org_kde_kwin_fake_input* fake_input;

static void global_added(void* data, struct wl_registry* registry, uint32_t name,
                         const char* interface, uint32_t version) {
  (void)data;
  if (strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
    fake_input = wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4);
  }
}

static void send_key(struct wl_display* display, int code, int pressed) {
  org_kde_kwin_fake_input_keyboard_key(fake_input, (uint32_t)code, pressed ? 1u : 0u);
  wl_display_roundtrip(display);
}

static int send_chord(struct key_session* session, const struct key_chord* chord) {
  for (int i = 0; i < chord->count; ++i) send_key(session->display, chord->held[i], 1);
  send_key(session->display, chord->code, 1);
  send_key(session->display, chord->code, 0);
  for (int i = chord->count - 1; i >= 0; --i) send_key(session->display, chord->held[i], 0);
  return 0;
}

int main(int argc, char** argv) {
  struct key_session session;
  int rc = key_session_open(&session, "kwin_keys", "kwin_keys [-d MS] [KEY...]", argc, argv,
                            global_added);
  if (rc == 0 && fake_input == NULL) {
    fprintf(stderr, "kwin_keys: the compositor offers no org_kde_kwin_fake_input (version 4)\n");
    rc = 1;
  }
  if (rc != 0) {
    key_session_close(&session);
    return rc;
  }
  org_kde_kwin_fake_input_authenticate(fake_input, "vexa tests", "types test keys");
  wl_display_roundtrip(session.display);

  if (optind < argc) {
    for (int i = optind; i < argc && rc == 0; ++i) {
      rc = key_session_type(&session, argv[i], send_chord);
    }
  } else {
    rc = key_session_batches(&session, send_chord);
  }
  org_kde_kwin_fake_input_destroy(fake_input);
  key_session_close(&session);
  return rc;
}
