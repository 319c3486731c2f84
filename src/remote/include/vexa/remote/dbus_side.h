// What tells one side's GDBus or Qt D-Bus client transport from the other's,
// beside the method and signal tables of its tagClientPolicy: the service's
// names, how its signals carry their event and where they are dispatched.
#pragma once

namespace vexa::remote {

// How the signals of a side carry their event.
enum class eSignalForm {
  // (uid s, data ay, size u): the member names the event (the policy's
  // signal table).
  kByMember,
  // (uid s, event i, data ay, size u), for the members of the policy's
  // signal table.
  kWithEvent,
};

struct tagDbusSide {
  const char* service;    // the well-known name the calls go to
  const char* path;       // the object
  const char* interface;  // of the calls and the signals
  eSignalForm signal_form;
  // Null: the process's session connection, whose signals arrive through
  // the loop of the thread that made the client (which that thread runs).
  // Else the name of the thread the transport runs for its signals, so that
  // they arrive whether or not the caller runs a loop (GDBus: one thread for
  // every client of the library; Qt D-Bus: a thread and a connection per
  // client).
  const char* event_thread;
};

}  // namespace vexa::remote
