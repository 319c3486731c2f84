// Adopts arbitrary bytes as a string pool segment, in place and from a stream.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "string_pool.h"

using namespace vexa::fldb;

namespace {

class Bytes : public MappedRegion {
 public:
  // The string is moved into the member first and the pointers are taken from the member. Pointers
  // taken from the parameter would dangle once the constructor returns.
  explicit Bytes(std::string b) : bytes_(std::move(b)) {
    data_ = reinterpret_cast<const unsigned char*>(bytes_.data());
    size_ = bytes_.size();
  }

 private:
  std::string bytes_;
};

void ReadAll(const StringPool& pool) {
  // Caps the walk at 4096 offsets but goes two past the count: a pool of size 10 is asked for
  // offsets 0 to 11, so out-of-range reads are exercised too.
  const uint64_t n = pool.size() < 4096 ? pool.size() : 4096;
  for (uint64_t i = 0; i < n + 2; ++i) pool.Get(static_cast<unsigned int>(i));
  unsigned int out = 0;
  pool.FindOffset("a", &out);
  std::ostringstream sink;
  (void)pool.WriteSnapshot(sink, nullptr, nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  // Shared by the first two pools and declared before them, so the bytes outlive both.
  auto map = std::make_shared<Bytes>(bytes);
  StringPool mapped;
  if (mapped.LoadSnapshot(map, 0, static_cast<unsigned int>(size)) == Status::ok) ReadAll(mapped);
  StringPool memory;
  if (memory.DeserializeFromMemory(map->data(), map->size(), nullptr, true, map) == Status::ok) {
    ReadAll(memory);
  }
  std::istringstream in(bytes);
  StringPool streamed;
  if (streamed.Deserialize(in, nullptr, true) == Status::ok) ReadAll(streamed);
  return 0;
}
