// Where a key flow keeps a feature's per-user data ("CustomPhrase", "UrlMail").
#pragma once

#include <map>
#include <string>

namespace vexa::keyflow {

struct FeatureDirectories {
  std::string primary;   // the per-user folder, or the fallback when that does not apply
  std::string fallback;  // a private folder under /tmp
};

// The per-user folder HOME/.config/vexa/module/im/<im.module>/<im.name>/<feature>
// applies when the login name equals the uid, HOME is set and the comment holds
// both im keys, each a safe path component. The fallback is
// <root>/<feature>/<uid or "default">, where root is XDG_RUNTIME_DIR + "/vexa"
// when that runtime folder is private to the user, else /tmp/vexa-<effective
// uid>: a volatile folder of the process's own user, never shared with others.
FeatureDirectories ChooseFeatureDirectories(const char* user_name, const char* uid,
                                            const char* home,
                                            const std::map<std::string, std::string>& comment,
                                            const std::string& feature);

// Creates `dir` with its parents (0700). Under /tmp the private root must be a
// real folder owned by this user and closed to others (checked with lstat).
// 0 on success.
int MakeFeatureDirectory(const std::string& dir);

// Copies a shipped seed file to `target` (mode 0600) when `target` is missing
// and the seed exists. 0 copied, 1 nothing to do, -1 the folder could not be
// made, -2 the copy failed.
int SeedFeatureFile(const std::string& seed, const std::string& dir, const std::string& target);

}  // namespace vexa::keyflow
