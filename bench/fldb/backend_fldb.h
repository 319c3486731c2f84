/*
 * Declares the factories from which MakeBackends gets one benchmark backend per library.
 */
#pragma once
#include "backends.h"
namespace vexa::fldb::bench {
std::unique_ptr<Backend> MakeFldb();
std::unique_ptr<Backend> MakeMarisa();
std::unique_ptr<Backend> MakeLmdb();
std::unique_ptr<Backend> MakeSqlite();
std::unique_ptr<Backend> MakeLeveldb();
}  // namespace vexa::fldb::bench
