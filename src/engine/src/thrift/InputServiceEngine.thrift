// The engine interface between an engine client or supervisor and an engine
// processor. Method, struct and field names and field ids are the wire
// contract: never rename or renumber them.

namespace cpp is.engine.thrift

// The kind of a candidate list; other numbers travel unchanged.
enum CandidateType {
  result = 0,
  pinyin = 1,
}

// One input point.
struct Coordinate {
  1: i32 x,
  2: i32 y,
}

// One engine event: its code and its payload, byte for byte.
struct Event {
  1: i32 event,
  2: string data,
}

// The engine's state after input; status is the return code of the
// engine's result call.
struct Result {
  1: map<CandidateType, list<string>> candidates,
  2: string composition,
  3: string commit,
  4: string hint,
  5: i32 status,
}

// Every method's uid is the caller's identity; a processor answers only its
// own identity.
service InputServiceEngine {
  i32 set_mode(1: string uid, 2: string mode, 3: string language),
  list<i32> set_values(1: string uid, 2: map<string, string> kvs),
  list<i32> push_chars(1: string uid, 2: list<i32> chars),
  list<i32> push_coordinates(1: string uid, 2: list<Coordinate> coordinates),
  i32 push_voice_data(1: string uid, 2: binary data, 3: bool last),
  i32 page_up(1: string uid),
  i32 page_down(1: string uid),
  i32 select_candidate(1: string uid, 2: CandidateType type, 3: i32 index),
  i32 clear(1: string uid),
  i32 destroy(1: string uid),
  Result acquire_result(1: string uid),
  map<string, string> acquire_information(1: string uid, 2: list<string> keys),
  list<Event> acquire_event(1: string uid),
}
