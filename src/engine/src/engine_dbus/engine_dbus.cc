// libvexa-engine-client-dbus: CDBusEngine, an engine for the type "dbus" that
// refuses every operation (-1, its arguments untouched) and opens no
// connection, and the library's exports.
#include "client/entry_points.h"
#include "vexa/engine/base_engine.h"
#include "vexa/engine/export.h"
#include "vexa/trace/trace.h"

namespace is::engine {

// The overrides leave their parameters unnamed and end in refuse(), so the answer of -1 is set in
// one place. An operation added here should go through it too, to keep its trace line and its
// result like the others.
class CDBusEngine : public virtual CBaseEngine {
 public:
  static constexpr const char kTransport[] = "dbus";

  // The parameter uid hides the inherited method uid(), hence this->uid() in the trace.
  // CBaseEngine is a virtual base, so the initialiser for it here counts only while CDBusEngine is
  // the most derived class; a class derived from it would have to initialise CBaseEngine itself.
  CDBusEngine(const std::string& ini, const std::string& uid) : CBaseEngine(uid), ini(ini) {
    VEXA_TRACE("CDBusEngine::CDBusEngine, ini: [%s], uid: [%s], comment: [%s], sid: [%s] ",
               ini.c_str(), this->uid().c_str(), comment().c_str(), sid().c_str());
  }
  ~CDBusEngine() override { VEXA_TRACE("CDBusEngine::~CDBusEngine "); }

  int acquire_result(tagResult&) override { return refuse("acquire_result"); }
  int acquire_information(const std::vector<std::string>&,
                          std::map<std::string, std::string>&) override {
    return refuse("acquire_information");
  }
  int push_chars(const std::vector<int>&, std::vector<int>&) override {
    return refuse("push_chars");
  }
  int push_coordinates(const std::vector<std::pair<int, int>>&, std::vector<int>&) override {
    return refuse("push_coordinates");
  }
  int push_voice_data(const unsigned char*, int, bool) override {
    return refuse("push_voice_data");
  }
  int select_candidate(t_candidate_type::e_type, int) override {
    return refuse("select_candidate");
  }
  int page_up() override { return refuse("page_up"); }
  int page_down() override { return refuse("page_down"); }
  int set_values(const std::map<std::string, std::string>&) override {
    return refuse("set_values");
  }
  int set_mode(std::string, std::string) override { return refuse("set_mode"); }
  int clear() override { return refuse("clear"); }
  int destroy() override { return refuse("destroy"); }

 private:
  // Static because it needs no state of the engine. The name goes to a "%s", so it must be a
  // non-null, terminated string, as the literals passed above are.
  static int refuse(const char* operation) {
    VEXA_TRACE("CDBusEngine::%s ", operation);
    return -1;
  }

  std::string ini;
};

}  // namespace is::engine

using Instances = is::engine::client::InstanceMap<is::engine::CDBusEngine>;

VEXA_ENGINE_CLIENT_ENTRY_POINTS(dbus, Instances::acquire, Instances::destroy)
