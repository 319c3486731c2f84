// The two client loaders (panel and engine) run the same tests: one typed
// suite over both, with the words and source names that tell them apart.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../common/file_text.h"
#include "vexa/engine/engine_client.h"
#include "vexa/panel/panel_client.h"

namespace {

namespace fs = std::filesystem;
using vexa::test_files::Tail;
using vexa::test_files::write_file;

// Adapts the panel loader to the typed suite: every test body calls these static members through
// TypeParam and so never names panel or engine itself.
struct PanelLoader {
  using Object = vexa::panel::IPanel;
  // type is read and written: "ini" asks the loader to take the type from the INI file, and the
  // resolved name is stored back through the pointer.
  static Object* acquire(const char** type, const char* ini, const char* uid) {
    return acquire_panel(type, ini, uid);
  }
  static void destroy(const char* type, Object* object) { destroy_panel(type, object); }
  static constexpr const char* kWord = "panel";
  // Start of the source tag in the loader's log lines. It stops at the comma, so whatever follows
  // in the tag may change without breaking the tests.
  static constexpr const char* kSource = "[src/panel/src/panel_client,";
  static constexpr const char* kLibrary = PANEL_LOADER;
  // Exported name for dlsym, needed where a test opens a copy of the loader by path.
  static constexpr const char* kAcquire = "acquire_panel";
};

// The engine's counterpart; it must offer the same member names as PanelLoader, or the typed tests
// don't compile for it.
struct EngineLoader {
  using Object = is::engine::IEngine;
  static Object* acquire(const char** type, const char* ini, const char* uid) {
    return acquire_engine(type, ini, uid);
  }
  static void destroy(const char* type, Object* object) { destroy_engine(type, object); }
  static constexpr const char* kWord = "engine";
  static constexpr const char* kSource = "[src/engine/src/engine_client,";
  static constexpr const char* kLibrary = ENGINE_LOADER;
  static constexpr const char* kAcquire = "acquire_engine";
};

// The trace lines written since construction.
class LogCapture : public Tail {
 public:
  // Construct it before the call under test, since lines written earlier are not part of its text.
  LogCapture() : Tail(std::getenv("ZELVORN_GLOBAL_LOG_FILENAME")) {}
};

// A test client library, reached through its own exports.
struct Client {
  // RTLD_NOLOAD never loads the library; it gives a handle only if the library is already in the
  // process, so the test cannot itself cause the load it wants to observe.
  explicit Client(const char* path) : handle(dlopen(path, RTLD_NOW | RTLD_NOLOAD)) {}
  // The client's record of the calls it received, in order, such as "acquire <ini> <uid>;"
  // followed by "destroy <address>;".
  std::string calls() const {
    auto fn = reinterpret_cast<const char* (*)()>(dlsym(handle, "test_client_calls"));
    return fn != nullptr ? fn() : "<not loaded>";
  }
  void reset() const {
    // Clears the record, so that a later exact comparison sees only the calls made from here on.
    if (auto fn = reinterpret_cast<void (*)()>(dlsym(handle, "test_client_reset"))) fn();
  }
  void* handle;
};

// The record entry for destroying this object, with its address in decimal; for a null object it
// is "destroy 0;".
std::string destroy_call(const void* object) {
  return "destroy " + std::to_string(reinterpret_cast<unsigned long>(object)) + ";";
}

// Being a template, it is a dependent base of the typed tests, so their bodies must reach its
// members through this->.
template <typename Loader>
class LoaderTest : public ::testing::Test {
 protected:
  // A fresh INI path per call: the loader keeps every INI it has read.
  std::string ini(const std::string& text) {
    // Each instantiation has its own counter, so the word in the name keeps them apart: panel1.ini
    // and engine1.ini can both exist.
    static int counter = 0;
    std::string path = scratch() + "/ini/" + Loader::kWord + std::to_string(++counter) + ".ini";
    write_file(path, text);
    return path;
  }
  static std::string scratch() { return std::getenv("VEXA_TEST_SCRATCH"); }
  // Expected text is searched for as a substring, so a case may give just the beginning of a
  // message.
  static std::string error(const std::string& message) { return std::string("ERROR: ") + message; }
};

using Loaders = ::testing::Types<PanelLoader, EngineLoader>;
// Runs every TYPED_TEST below twice, once for each loader.
TYPED_TEST_SUITE(LoaderTest, Loaders);

// The type "ini" is resolved through the runtime section to "thrift", which then picks the library
// under [client]. The caller needs the name written back, because destroy refuses "ini".
TYPED_TEST(LoaderTest, IniTypeIsResolvedWrittenBackAndDestroyedThroughIt) {
  std::string path = this->ini(std::string("[Runtime]\nType = thrift\n[client]\nthrift = ") +
                               TEST_CLIENT_A + "\n");
  const char* type = "ini";
  auto* object = TypeParam::acquire(&type, path.c_str(), "alice#im.module=fcitx5");
  ASSERT_NE(object, nullptr);
  EXPECT_STREQ(type, "thrift");
  Client a(TEST_CLIENT_A);
  EXPECT_NE(a.calls().find("acquire " + path + " alice#im.module=fcitx5;"), std::string::npos);

  // Asking again with the same INI file and uid must give the same object, not a second one.
  const char* again = "ini";
  EXPECT_EQ(TypeParam::acquire(&again, path.c_str(), "alice#im.module=fcitx5"), object);
  TypeParam::destroy(type, object);
  EXPECT_NE(a.calls().find(destroy_call(object)), std::string::npos);
}

// Only lower-case "ini" means "look in the runtime section". "INI" is taken as an explicit type,
// and its lookup under [client] still finds the key written ini.
TYPED_TEST(LoaderTest, ExplicitTypesAreClientKeysAndCapitalIniIsNotReserved) {
  std::string path = this->ini(std::string("[client]\ninner = ") + TEST_CLIENT_A +
                               "\nini = " + TEST_CLIENT_B + "\n");
  for (const char* explicit_type : {"inner", "INI"}) {
    const char* type = explicit_type;
    EXPECT_NE(TypeParam::acquire(&type, path.c_str(), "bob"), nullptr) << explicit_type;
    EXPECT_STREQ(type, explicit_type);
  }
  // Client B is named only by the ini key, so its record proves which line "INI" was resolved to.
  EXPECT_NE(Client(TEST_CLIENT_B).calls().find("acquire " + path + " bob;"), std::string::npos);
}

// Each case stops the loader at a different step, from the type argument to the library's symbols,
// and expects null together with an error line that carries the loader's source tag.
TYPED_TEST(LoaderTest, FailuresWriteTheirErrorLineAndGiveNull) {
  const std::string word = TypeParam::kWord;
  const std::string missing = this->scratch() + "/ini/does-not-exist.ini";
  struct Case {
    const char* name;
    const char* type;
    // Path of the INI file, not its text.
    std::string ini;
    const char* uid;
    // Start of the expected message, after "ERROR: ". A null pointer appears as (nil), the way
    // glibc prints it.
    std::string line;
  } cases[] = {
      {"null type", nullptr, this->ini(""), "u", "runtime type is nullptr "},
      {"missing ini file", "inner", missing, "u",
       "load ini file error: [-3], ini filename: [" + missing + "] "},
      {"no runtime type", "ini", this->ini("[client]\nini = x\n"), "u",
       "runtime type error: [ini] "},
      {"runtime type says ini", "ini", this->ini("[runtime]\ntype = ini\n"), "u",
       "runtime type error: [ini] "},
      {"no client key", "thrift", this->ini("[client]\ninner = x\n"), "u",
       "client library path is nullptr "},
      {"library missing", "inner", this->ini("[client]\ninner = /nonexistent/libnone.so\n"), "u",
       "open client library failed: [(nil)], error: [/nonexistent/libnone.so: cannot open"},
      {"no destroy function", "inner",
       this->ini(std::string("[client]\ninner = ") + TEST_CLIENT_NO_DESTROY + "\n"), "u",
       "load symbol of destroy " + word + " failed: [(nil)], error: ["},
      {"no acquire function", "inner",
       this->ini(std::string("[client]\ninner = ") + TEST_CLIENT_NONE + "\n"), "u",
       "load symbol of acquire " + word + " failed: [(nil)], error: ["},
  };
  for (const auto& c : cases) {
    // A new capture for each case, so a message left by an earlier case can't satisfy this one.
    LogCapture log;
    // A fresh copy, because acquire takes the pointer's address and may overwrite it.
    const char* type = c.type;
    EXPECT_EQ(TypeParam::acquire(&type, c.ini.c_str(), c.uid), nullptr) << c.name;
    std::string text = log.text();
    EXPECT_NE(text.find(TypeParam::kSource), std::string::npos) << c.name << "\n" << text;
    EXPECT_NE(text.find(this->error(c.line)), std::string::npos) << c.name << "\n" << text;
  }
  // Null INI name and null uid are tried outside the table, whose ini member is a std::string and
  // can't hold null.
  LogCapture log;
  const char* type = "inner";
  EXPECT_EQ(TypeParam::acquire(&type, nullptr, "u"), nullptr);
  EXPECT_EQ(TypeParam::acquire(&type, this->ini("").c_str(), nullptr), nullptr);
  EXPECT_NE(log.text().find(this->error("ini filename is nullptr ")), std::string::npos);
  EXPECT_NE(log.text().find(this->error("uid is nullptr ")), std::string::npos);
}

// A refused destroy must log its reason and not reach the client; only a type with a loaded
// library is passed on.
TYPED_TEST(LoaderTest, DestroyRefusalsReleaseNothing) {
  Client a(TEST_CLIENT_A);
  std::string path = this->ini(std::string("[client]\ninner = ") + TEST_CLIENT_A + "\n");
  const char* type = "inner";
  auto* object = TypeParam::acquire(&type, path.c_str(), "carol");
  ASSERT_NE(object, nullptr);
  // Drops the acquire entry, so the empty record after the loop shows that no refused call came
  // through.
  a.reset();
  struct Case {
    const char* type;
    std::string line;
  } cases[] = {
      {nullptr, "runtime type is nullptr "},
      {"ini", "runtime type error: [ini] "},
      {"never-loaded", "find entry error, runtime type: [never-loaded] "},
  };
  for (const auto& c : cases) {
    LogCapture log;
    TypeParam::destroy(c.type, object);
    EXPECT_NE(log.text().find(this->error(c.line)), std::string::npos) << log.text();
  }
  EXPECT_EQ(a.calls(), "");
  // With a loaded type, the loader hands even a null object to the client, which records "destroy
  // 0;".
  TypeParam::destroy("inner", nullptr);
  EXPECT_EQ(a.calls(), destroy_call(nullptr));
  TypeParam::destroy("inner", object);
}

// The test client answers the uid "refuse" with null. That is the client's own result, so the
// loader returns it without logging an error.
TYPED_TEST(LoaderTest, NullFromTheClientIsPassedOnWithoutALoaderError) {
  std::string path = this->ini(std::string("[client]\ninner = ") + TEST_CLIENT_A + "\n");
  LogCapture log;
  const char* type = "inner";
  EXPECT_EQ(TypeParam::acquire(&type, path.c_str(), "refuse"), nullptr);
  EXPECT_EQ(log.text().find("ERROR"), std::string::npos) << log.text();
}

// A failed read is not remembered, so the same path works once the file exists; a successful read
// is kept.
TYPED_TEST(LoaderTest, MissingIniIsReadOnceItExists) {
  std::string path = this->scratch() + "/late/" + TypeParam::kWord + ".ini";
  const char* type = "inner";
  EXPECT_EQ(TypeParam::acquire(&type, path.c_str(), "dave"), nullptr);
  write_file(path, std::string("[client]\ninner = ") + TEST_CLIENT_A + "\n");
  EXPECT_NE(TypeParam::acquire(&type, path.c_str(), "dave"), nullptr);
  // Once read, the file is not read again.
  write_file(path, "[client]\n");
  // The file no longer has the inner key, so this acquire can succeed only with the contents read
  // before.
  EXPECT_NE(TypeParam::acquire(&type, path.c_str(), "dave"), nullptr);
}

// A library that failed to open must not block its type: after the file appears, the same INI file
// and type have to work.
TYPED_TEST(LoaderTest, FailedLibraryLoadIsRetried) {
  std::string library = this->scratch() + "/late/" + TypeParam::kWord + "-client.so";
  std::string path = this->ini("[client]\nlate = " + library + "\n");
  const char* type = "late";
  EXPECT_EQ(TypeParam::acquire(&type, path.c_str(), "erin"), nullptr);
  TypeParam::destroy("late", nullptr);  // a failed type has no entry
  // The copy is a file of its own, so the dynamic linker loads it apart from client B and it keeps
  // its own record.
  fs::copy_file(TEST_CLIENT_B, library);
  auto* object = TypeParam::acquire(&type, path.c_str(), "erin");
  ASSERT_NE(object, nullptr);
  Client late(library.c_str());
  EXPECT_NE(late.calls().find("acquire " + path + " erin;"), std::string::npos);
}

// The type name alone must not select the library: both INI files say "shared", yet each acquire
// has to reach the library its own file names.
TYPED_TEST(LoaderTest, TwoInisNamingTwoLibrariesForOneTypeEachGetTheirs) {
  std::string first = this->ini(std::string("[client]\nshared = ") + TEST_CLIENT_A + "\n");
  std::string second = this->ini(std::string("[client]\nshared = ") + TEST_CLIENT_B + "\n");
  Client a(TEST_CLIENT_A), b(TEST_CLIENT_B);
  a.reset();
  b.reset();
  const char* type = "shared";
  auto* from_a = TypeParam::acquire(&type, first.c_str(), "frank");
  auto* from_b = TypeParam::acquire(&type, second.c_str(), "frank");
  ASSERT_NE(from_a, nullptr);
  ASSERT_NE(from_b, nullptr);
  EXPECT_EQ(a.calls(), "acquire " + first + " frank;");
  EXPECT_EQ(b.calls(), "acquire " + second + " frank;");
  // Both calls pass the same type, so the loader must tell from the object which library made it.
  // The exact records below show that neither client saw the other's object.
  TypeParam::destroy("shared", from_b);
  TypeParam::destroy("shared", from_a);
  EXPECT_EQ(a.calls(), "acquire " + first + " frank;" + destroy_call(from_a));
  EXPECT_EQ(b.calls(), "acquire " + second + " frank;" + destroy_call(from_b));
}

// Unloading the loader (last dlclose or process exit) must leave the client
// libraries mapped: their objects and threads may still be running.
TYPED_TEST(LoaderTest, UnloadingTheLoaderKeepsLiveClientsMapped) {
  std::string path = this->ini(std::string("[client]\nworker = ") + TEST_CLIENT_WORKER + "\n");
  // A private copy of the loader, so that dlclose really unloads it.
  std::string copy = this->scratch() + "/loader-copy-" + TypeParam::kWord + ".so";
  // overwrite_existing lets the test run again in a scratch directory that still holds an earlier
  // copy.
  fs::copy_file(TypeParam::kLibrary, copy, fs::copy_options::overwrite_existing);
  // Runs in a child process, so a crash there fails only this test. Exit code 3 means the symbol
  // or the object was not obtained. Code 0 is reached only if the client's thread survives 50 ms
  // (50000 microseconds) after dlclose; had its code been unmapped, the child would die by a
  // signal instead.
  EXPECT_EXIT(
      {
        void* loader = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        using acquire_t = void* (*)(const char**, const char*, const char*);
        auto acquire = reinterpret_cast<acquire_t>(dlsym(loader, TypeParam::kAcquire));
        const char* type = "worker";
        if (acquire == nullptr || acquire(&type, path.c_str(), "gina") == nullptr) std::exit(3);
        dlclose(loader);
        usleep(50000);  // the client's thread keeps running in its code
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
