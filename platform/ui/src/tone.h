// The key tone: a short click played on a worker thread of the process.
#pragma once

namespace vexa::ui::detail {

// Queues a click (volume 0..100, type, length in ms; 0 or less: 30 ms) and
// returns at once. While one plays, one more waits; later ones replace it.
void PlayTone(int volume, int type, int ms);

}  // namespace vexa::ui::detail
