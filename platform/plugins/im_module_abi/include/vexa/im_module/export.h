// Symbols the front-end side exports from its shared objects: the loader
// functions of the keystroke-simulator and multi-monitor modules and the tray
// handlers of the input-method module base.
#pragma once

#define VEXA_IM_MODULE_EXPORT __attribute__((visibility("default")))
