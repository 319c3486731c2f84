#!/bin/sh
# The screenshots of weston-editor's case (editor.tsv), as the harness takes
# them ({shotuntil:NAME}): editor_shots.sh NAME OUT succeeds when OUT/NAME.png
# shows what it should. "composing": something is drawn (the composition and
# the candidates). "committed": with EDITOR_REFERENCE set, the screen is the
# same as the reference run's (REFERENCE/committed.png: Fcitx 5's own pinyin,
# which shows nothing after a commit); without it (the reference run), the
# screen shows text and stays as it is from one shot to the next.
here=$(dirname "$0")
place="/usr/bin/python3 $here/candidate_place.py"
case $1 in
  composing) ! $place --same "$2/empty.png" "$2/composing.png" ;;
  committed)
    if [ -n "${EDITOR_REFERENCE:-}" ]; then
      exec $place --same "$EDITOR_REFERENCE/committed.png" "$2/committed.png"
    fi
    ! $place --same "$2/empty.png" "$2/committed.png" >/dev/null || exit 1
    previous=$2/committed.previous.png
    if [ -f "$previous" ] && $place --same "$previous" "$2/committed.png"; then
      exit 0
    fi
    cp "$2/committed.png" "$previous"
    exit 1 ;;
  *) echo "editor_shots.sh: no shot $1" >&2; exit 2 ;;
esac
