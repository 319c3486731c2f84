// The per-user double-pinyin scheme folder: where it is, how the shipped
// schemes get there, and the list / load / save / remove operations behind
// the "user.shuangpin.*" commands. The key flow's members are thin wrappers
// over these functions.
//
// Layout: <directory><type>/<file>.ini, plus <directory><type>/exist.touch once
// the shipped schemes were copied. Scheme names are "<type>/<file>.ini".
//
// Thread safety: reentrant; nothing coordinates two processes writing one
// folder (last rename wins).
#pragma once

#include <string>
#include <vector>

namespace vexa::keyflow {

// Files copied from the shipped folder, in copy order.
extern const char* const kShippedShuangPinSchemes[8];

// Splits "<type>/<file>" into its parts; true when the name is valid: one "/",
// both parts usable as a single path component ([A-Za-z0-9._-]+, not "." or
// ".."), neither containing "..", the file at least 4 characters and ending in
// ".ini".
bool SplitShuangPinSchemaName(const std::string& name, std::string& type, std::string& file);

// directory + name, with "/" between them unless directory is empty or already
// ends in "/" or "\".
std::string JoinSchemaPath(const std::string& directory, const std::string& name);

// The scheme directory (with a trailing "/") for a key flow whose identity is
// `uid` with `comment` ("key=value|..."): the input method's per-user folder
// when uid is the login name of the process's user and the comment names
// im.module and im.name, else a private folder "/tmp/vexa-<uid number>/"
// (created 0700 and refused unless it is a real folder of ours with no group
// or other access). Empty when no usable folder exists.
std::string ShuangPinSchemeDirectory(const std::string& uid, const std::string& comment);

// Creates <directory><type>/ and copies the shipped schemes from
// `shipped_folder` into it unless its keep file says they were copied (a keep
// file without any .ini beside it is removed first). Existing files are never
// overwritten. Returns 0 when the keep file exists afterwards.
int PrepareShuangPinSchemeFolder(const std::string& directory, const std::string& type,
                                 const std::string& shipped_folder);

// "<type>/<file>" of every .ini file of the type folder whose scheme has that
// type, in directory order.
int ListShuangPinSchemes(const std::string& directory, const std::string& type,
                         std::vector<std::string>& names);
// The scheme as INI text (layout of its type).
int LoadShuangPinScheme(const std::string& directory, const std::string& name, std::string& text);
// Stores `text` unchanged after checking that it reads as a scheme of the
// name's type. Written through a temporary file, fsync and rename, so a
// symlink at the target is replaced, never followed.
int SaveShuangPinScheme(const std::string& directory, const std::string& name,
                        const std::string& text);
int RemoveShuangPinScheme(const std::string& directory, const std::string& name);

}  // namespace vexa::keyflow
