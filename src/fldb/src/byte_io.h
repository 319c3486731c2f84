// Little-endian loads and stores through memcpy, so that reading mapped bytes
// at any alignment is defined behaviour.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

namespace vexa::fldb::internal {

template <typename T>
inline T Load(const void* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));
  return v;  // the library only builds for little-endian hosts
}

template <typename T>
inline T LoadAt(const void* base, uint64_t index) {
  return Load<T>(static_cast<const unsigned char*>(base) + index * sizeof(T));
}

template <typename T>
inline void Store(void* p, T v) {
  std::memcpy(p, &v, sizeof(T));
}

template <typename T>
inline void Append(std::string* out, T v) {
  out->append(reinterpret_cast<const char*>(&v), sizeof(T));
}

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "file formats are little-endian");

}  // namespace vexa::fldb::internal
