// Files and folders of one test under the test's private scratch folder.
#pragma once

#include <string>

namespace vexa::keyflow::testing {

// A fresh, empty folder for the running test: $VEXA_TEST_SCRATCH/<suite>.<test>.
std::string TestDir();
void WriteFile(const std::string& path, const std::string& text);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);
// The process user's login name, as the key flow compares identities with it.
std::string LoginName();
// Points libdbus at a bus that does not exist, so no test reaches a real one.
void NoSessionBus();

}  // namespace vexa::keyflow::testing
