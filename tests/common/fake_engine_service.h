// A scripted "com.vexa.engine" for the engine client tests and benchmarks.
// The service is a program of its own (vexa-fake-engine-service, on the
// generated skeleton), started by the bus on the first request: it records
// every call, answers each method with a scripted reply (defaults: 0 and
// empty lists), an error or nothing until released, drops and retakes the
// name, and emits Events, also from a second connection that does not own
// the name. This class scripts it over its control interface.
#pragma once

#include <string>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace vexa::test_service {

class FakeEngineService {
 public:
  struct tagCall {
    std::string method;
    std::string uid;
    std::string args;  // the arguments after the uid, as GLib prints them
  };

  // The activation folder for the bus: a PrivateBus made with it starts the
  // fake service on demand.
  static std::string activation_dir();

  // Starts a fresh service (the bus activates it); ok() tells whether it
  // came up and owns "com.vexa.engine".
  FakeEngineService();
  // Ends the service; it has given up its names when this returns.
  ~FakeEngineService();
  FakeEngineService(const FakeEngineService&) = delete;
  FakeEngineService& operator=(const FakeEngineService&) = delete;
  bool ok() const { return ok_; }

  // `method` answers `reply` (GVariant text of its reply tuple) from now on.
  void answer(const std::string& method, const std::string& reply);
  // `method` answers the D-Bus error `name` from now on ("" answers again).
  void fail(const std::string& method, const std::string& name);
  // `method` keeps its calls unanswered until release_held().
  void hold(const std::string& method);
  // Answers the held calls and stops holding.
  void release_held();

  // Gives up / takes again "com.vexa.engine"; each returns once the bus has
  // done it.
  bool drop_name();
  bool take_name();

  // Emits Event (uid, code, the bytes of `data`, size) from the service, or
  // from a connection that does not own the name; sent when this returns.
  void emit(const std::string& uid, int code, const std::string& data, unsigned size);
  void emit_from_stranger(const std::string& uid, int code, const std::string& data, unsigned size);
  // Emits `count` Events (payload "x", size 1) as fast as it can, after this
  // returns.
  void stream(const std::string& uid, int code, int count);

  std::vector<tagCall> calls();
  void clear_calls();
  // Waits until `count` calls were recorded (safety net 30 s).
  bool wait_calls(size_t count);

 private:
  // Calls a control method; the reply or null.
  GVariant* control(const char* method, GVariant* args);
  void control_void(const char* method, GVariant* args);

  GDBusConnection* connection_ = nullptr;
  bool ok_ = false;
};

}  // namespace vexa::test_service
