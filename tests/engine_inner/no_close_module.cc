// An engine module that lacks close_engine: the client must refuse it.
namespace is::engine {
class IEngine;
}

extern "C" __attribute__((visibility("default"))) is::engine::IEngine* open_engine(const char*,
                                                                                   const char*) {
  return nullptr;
}
