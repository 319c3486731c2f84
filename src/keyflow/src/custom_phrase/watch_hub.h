// One waiter per process for the inotify descriptors of every silent-import
// watcher (through epoll), which runs their imports and start scans: the
// process's own loop when it offers one (vexa/utility/loop_host.h), else a
// thread that starts with the first watcher and ends, joined, with the last.
//
// Thread safety: Add and Remove from any thread but the hub's. Remove waits
// until the hub no longer runs work of that watcher.
#pragma once

#include "watcher.h"

namespace vexa::keyflow::custom_phrase {

using Watcher = CustomPhraseStore::CustomPhraseSilentImportDirectoryWatcher;

// Watches `fd` (readable: inotify events) for `watcher` and scans its folder
// once on the hub's thread. False when the hub cannot take it.
bool WatchHubAdd(Watcher* watcher, int fd);
// After it returns no work of `watcher` runs or will run on the hub.
void WatchHubRemove(Watcher* watcher, int fd);

}  // namespace vexa::keyflow::custom_phrase
