// The panel interface between a panel client and the panel service process.
// Method, struct and field names and field ids are the wire contract: never
// rename or renumber them. docs/formats/panel-thrift.md describes the wire.

namespace cpp vexa.panel.thrift

// One panel event: its code (1025 to 1035) and its payload, byte for byte.
struct Event {
  1: i32 event,
  2: binary data,
}

// The render data of one window.
struct RenderData {
  1: binary data,
  2: i32 width,
  3: i32 height,
}

// The rectangle of one window.
struct WindowRect {
  1: i32 x,
  2: i32 y,
  3: i32 width,
  4: i32 height,
}

// Every method's uid is the caller's full identity; the service selects the
// panel by it.
service InputServicePanel {
  i32 Show(1: string uid, 2: string name),
  i32 Hide(1: string uid, 2: string name),
  i32 Page(1: string uid, 2: string name, 3: string page),
  i32 Move(1: string uid, 2: string name, 3: i32 x, 4: i32 y),
  i32 Skin(1: string uid, 2: string skin),
  i32 Mode(1: string uid, 2: string mode, 3: string language),
  i32 Resize(1: string uid, 2: string name, 3: i32 w, 4: i32 h),
  i32 CheckWindowVirtual(1: string uid),
  i32 KeyDown(1: string uid, 2: i32 key),
  i32 KeyUp(1: string uid, 2: i32 key),
  i32 TouchDown(1: string uid, 2: string name, 3: i32 x, 4: i32 y),
  i32 TouchUp(1: string uid, 2: string name, 3: i32 x, 4: i32 y),
  i32 TouchMove(1: string uid, 2: string name, 3: i32 x, 4: i32 y),
  string AcquireEngineStat(1: string uid, 2: string key),
  i32 RewriteEngineStat(1: string uid, 2: string key, 3: string value, 4: bool replace),
  WindowRect AcquireWindowRect(1: string uid, 2: string name),
  RenderData AcquireRenderData(1: string uid, 2: string name),
  // Long poll: waits until events are queued for the identity's panel or the
  // service's wait passes, and hands them over in order.
  list<Event> AcquireEvent(1: string uid),
}
