// Tray entries start the settings tool the engine names: without a shell and
// only when it is a program of the application folder.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "test_module.h"

namespace im_test {
namespace {

namespace fs = std::filesystem;
using vexa::test_files::read_file;
using vexa::test_files::write_file;

// A tool in the application folder that writes its arguments to `out`.
std::string MakeTool(const std::string& out) {
  const std::string tool = std::string(std::getenv("VEXA_APP_DIR")) + "/bin/configurer";
  write_file(tool, "#!/bin/sh\nprintf '[%s]' \"$@\" > " + out + ".tmp && mv " + out + ".tmp " +
                       out + "\n");
  chmod(tool.c_str(), 0755);
  return tool;
}

// Waits for the tool's output (a generous safety net ends the wait).
std::string WaitFor(const std::string& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return read_file(path);
}

TEST(Tray, HandlersStartTheToolWithAnArgumentVector) {
  ResetPlugins();
  const std::string out = Scratch() + "/tool.out";
  fs::remove(out);
  NextPanels().values = {{"initialize_configurer_executer", MakeTool(out)},
                         {"initialize_configurer_params", "--page  general;touch " + out + ".x"}};
  TestModule m(FrontendIni(""));
  m.Reload(true, false, true);
  tray_menu_handler_launch_settings(&m);
  EXPECT_EQ(WaitFor(out), "[--page][general;touch][" + out + ".x]");
  EXPECT_FALSE(fs::exists(out + ".x"));
  fs::remove(out);
  tray_menu_handler_launch_about(&m);
  EXPECT_EQ(WaitFor(out), "[-a][--page][general;touch][" + out + ".x]");
  tray_menu_handler_launch_about(nullptr);  // nothing to do
}

TEST(Tray, OtherProgramsAndEmptyValuesStartNothing) {
  ResetPlugins();
  const std::string out = Scratch() + "/tool2.out";
  const std::string tool = MakeTool(out);
  const std::string app = std::getenv("VEXA_APP_DIR");
  struct Case {
    std::string executer, params;
  } cases[] = {
      {"/bin/sh", "-c true"},                         // outside the application folder
      {"bin/configurer", "x"},                        // relative
      {app + "/../app/bin/../../x/configurer", "x"},  // leaves the folder
      {tool, ""},                                     // no parameters
      {"", "x"},
  };
  for (const Case& c : cases) {
    NextPanels().values = {{"initialize_configurer_executer", c.executer},
                           {"initialize_configurer_params", c.params}};
    TestModule m(FrontendIni(""));
    m.Reload(true, false, true);
    tray_menu_handler_launch_settings(&m);
  }
  // A tool that did start would have written by now; the last start of a good
  // tool shows the runs before it were refused, not just slow.
  NextPanels().values = {{"initialize_configurer_executer", tool},
                         {"initialize_configurer_params", "last"}};
  TestModule m(FrontendIni(""));
  m.Reload(true, false, true);
  tray_menu_handler_launch_settings(&m);
  EXPECT_EQ(WaitFor(out), "[last]");
}

}  // namespace
}  // namespace im_test
