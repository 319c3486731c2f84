// The lexicon image: laying it out (build time, or in memory for the text
// form and lexicon snapshots) and checking it on open. The checks bound every
// offset the decoder follows, so a damaged or hostile file is refused rather
// than read out of bounds; they cost one pass over the image.
#include "dictionary.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "vexa/utility/strings.h"

namespace vexa::pinyin {
namespace {

constexpr char kMagic[8] = {'V', 'X', 'P', 'Y', 'L', 'E', 'X', '1'};
// Stored in the machine's own byte order. An image built on a machine of the other order reads
// back as 0x04030201 and is refused by attach().
constexpr uint32_t kByteOrder = 0x01020304;
constexpr size_t kMaxSpelling = 6;
constexpr size_t kMaxPhraseSyllables = 16;
constexpr size_t kMaxPhraseBytes = 96;

struct Header {
  char magic[8];
  uint32_t byte_order;
  uint32_t syllable_count, node_count, phrase_count, spelling_bytes, text_bytes;
};
// Both structs are written and read as raw bytes, so their sizes are part of the file format: 8
// magic bytes and six 4-byte fields make 32. Multiples of four also keep the sections that follow
// aligned.
static_assert(sizeof(Header) == 32);
static_assert(sizeof(Dictionary::Node) == 20);

bool valid_spelling(std::string_view s) {
  if (s.empty() || s.size() > kMaxSpelling) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

// Phrases become candidate texts that cross D-Bus and reach the screen, so
// they must be well-formed UTF-8: no overlong forms, surrogates or zero byte.
bool valid_phrase(std::string_view text) {
  return !text.empty() && text.size() <= kMaxPhraseBytes &&
         vexa::helper::is_valid_utf8(text, false);
}

// Keeps empty pieces: "ni  hao" with two spaces gives "ni", "" and "hao". valid_spelling then
// refuses the empty one, so make_record drops an entry with doubled, leading or trailing spaces.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t end = text.find(separator, start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The views borrow from the caller's entries, which must outlive the records. `syllables` stays
// empty until build_image has numbered the spellings.
struct Record {
  std::vector<std::string_view> spellings;
  std::vector<SyllableId> syllables;
  std::string_view text;
  uint32_t weight = 0;
};

bool make_record(const DictionaryEntry& entry, Record& out) {
  if (!valid_phrase(entry.text)) return false;
  auto spellings = split(entry.spelled, ' ');
  if (spellings.size() > kMaxPhraseSyllables) return false;
  if (!std::all_of(spellings.begin(), spellings.end(), valid_spelling)) return false;
  out.text = entry.text;
  out.weight = entry.weight;
  out.spellings = std::move(spellings);
  return true;
}

// The trie over records sorted by syllables: each node's children sit next
// to each other, and the records ending at a node are its phrases.
class TrieLayout {
 public:
  // The root is node 0 and must exist before fill() runs, because fill() writes into a node that
  // its caller has already made.
  explicit TrieLayout(const std::vector<Record>& records) : records_(records) {
    nodes_.push_back({});
    fill(0, records.size(), 0, 0);
  }
  std::vector<Dictionary::Node> take() { return std::move(nodes_); }

 private:
  // Lays out the node for records lo..hi, which share their first `depth` syllables. Sorting has
  // put the records that end here first; the rest fall into runs with the same next syllable, one
  // child a run. For "ni", "ni hao" and "ni men", the root gets no phrases and child 1; node 1
  // gets phrase 0 and children 2 and 3, which hold phrases 1 and 2.
  void fill(size_t lo, size_t hi, size_t depth, uint32_t node) {
    size_t end_here = lo;
    while (end_here < hi && records_[end_here].syllables.size() == depth) ++end_here;
    nodes_[node].phrase_begin = static_cast<uint32_t>(lo);
    nodes_[node].phrase_end = static_cast<uint32_t>(end_here);
    std::vector<std::pair<size_t, size_t>> groups;
    for (size_t i = end_here; i < hi;) {
      size_t j = i;
      while (j < hi && records_[j].syllables[depth] == records_[i].syllables[depth]) ++j;
      groups.emplace_back(i, j);
      i = j;
    }
    auto first = static_cast<uint32_t>(nodes_.size());
    // All children are added before the first is filled, which keeps them side by side and gives
    // them higher indexes than their parent, as attach() demands. The recursion grows `nodes_`
    // again, so nodes are reached by index; a reference held across the call could dangle.
    nodes_.resize(nodes_.size() + groups.size());
    nodes_[node].child_begin = first;
    nodes_[node].child_end = first + static_cast<uint32_t>(groups.size());
    for (size_t g = 0; g < groups.size(); ++g) {
      uint32_t child = first + static_cast<uint32_t>(g);
      nodes_[child].syllable = records_[groups[g].first].syllables[depth];
      fill(groups[g].first, groups[g].second, depth + 1, child);
    }
  }

  const std::vector<Record>& records_;
  std::vector<Dictionary::Node> nodes_;
};

template <typename T>
void put(std::string& out, const T* data, size_t count) {
  out.append(reinterpret_cast<const char*>(data), count * sizeof(T));
}

// Everything past the header, in the order attach() reads it.
struct Sections {
  std::vector<uint32_t> spelling_offsets, syllable_weights, phrase_weights, text_offsets;
  std::vector<Dictionary::Node> nodes;
  std::string spellings, texts;
};

// The order of the sections must match the take() calls in attach(). The 4-byte sections come
// first and the two byte strings last, so that no text of odd length pushes a uint32_t off its
// alignment.
std::string serialise(const Sections& s) {
  Header header{};
  std::memcpy(header.magic, kMagic, sizeof(kMagic));
  header.byte_order = kByteOrder;
  header.syllable_count = static_cast<uint32_t>(s.syllable_weights.size());
  header.node_count = static_cast<uint32_t>(s.nodes.size());
  header.phrase_count = static_cast<uint32_t>(s.phrase_weights.size());
  header.spelling_bytes = static_cast<uint32_t>(s.spellings.size());
  header.text_bytes = static_cast<uint32_t>(s.texts.size());
  std::string out;
  put(out, &header, 1);
  put(out, s.spelling_offsets.data(), s.spelling_offsets.size());
  put(out, s.syllable_weights.data(), s.syllable_weights.size());
  put(out, s.nodes.data(), s.nodes.size());
  put(out, s.phrase_weights.data(), s.phrase_weights.size());
  put(out, s.text_offsets.data(), s.text_offsets.size());
  out += s.spellings;
  out += s.texts;
  return out;
}

}  // namespace

// Entries that make_record refuses are skipped without failing the build. The result is empty when
// none remain or when there are more than kMaxSyllables distinct spellings.
std::string Dictionary::build_image(const std::vector<DictionaryEntry>& entries) {
  std::vector<Record> records;
  std::map<std::string_view, SyllableId> ids;
  for (const auto& entry : entries) {
    Record record;
    if (!make_record(entry, record)) continue;
    // The 0 is a placeholder; ids are given out below, once all spellings are known.
    for (auto s : record.spellings) ids.emplace(s, 0);
    records.push_back(std::move(record));
  }
  if (records.empty() || ids.size() > kMaxSyllables) return {};
  Sections s;
  s.spelling_offsets.push_back(0);
  // The map iterates in sorted order, so ids follow the alphabet. attach() relies on this when it
  // requires spellings to ascend strictly.
  for (auto& [spelling, id] : ids) {
    id = static_cast<SyllableId>(s.syllable_weights.size());
    s.syllable_weights.push_back(0);
    s.spellings.append(spelling);
    s.spelling_offsets.push_back(static_cast<uint32_t>(s.spellings.size()));
  }
  for (auto& record : records) {
    for (auto spelling : record.spellings) record.syllables.push_back(ids[spelling]);
  }
  // Comparing the vectors puts a shorter phrase before the longer ones it begins, which TrieLayout
  // needs. Among equal syllables the heaviest comes first, and Decoder::sentence counts on that:
  // it looks at the first phrase of a node alone.
  std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
    if (a.syllables != b.syllables) return a.syllables < b.syllables;
    return a.weight > b.weight;
  });
  // Offsets have one entry more than there are texts, so piece i runs from offset i to offset i +
  // 1. Texts of 3 and 6 bytes give 0, 3, 9.
  s.text_offsets.push_back(0);
  for (const auto& record : records) {
    s.phrase_weights.push_back(record.weight);
    s.texts.append(record.text);
    s.text_offsets.push_back(static_cast<uint32_t>(s.texts.size()));
    // A syllable weighs as much as its heaviest one-syllable phrase, and 0 when it has none.
    if (record.syllables.size() == 1) {
      auto& weight = s.syllable_weights[record.syllables[0]];
      weight = std::max(weight, record.weight);
    }
  }
  s.nodes = TrieLayout(records).take();
  return serialise(s);
}

// Keeps the image bytes alive, either in `owned` or, when `mapped` is set, in a file mapping that
// it unmaps at the end.
struct Dictionary::Holder {
  std::string owned;
  void* mapped = nullptr;
  size_t mapped_size = 0;
  ~Holder() {
    if (mapped != nullptr) ::munmap(mapped, mapped_size);
  }
  const char* data() const { return mapped ? static_cast<const char*>(mapped) : owned.data(); }
  size_t size() const { return mapped ? mapped_size : owned.size(); }
};

Dictionary::Dictionary(std::unique_ptr<Holder> holder) : holder_(std::move(holder)) {}
Dictionary::~Dictionary() = default;

// The string moves into its final place before attach() runs, because attach() keeps pointers into
// the bytes.
std::unique_ptr<Dictionary> Dictionary::from_image(std::string image) {
  auto holder = std::make_unique<Holder>();
  holder->owned = std::move(image);
  std::unique_ptr<Dictionary> dictionary(new Dictionary(std::move(holder)));
  if (!dictionary->attach()) return nullptr;
  return dictionary;
}

// The image is checked once, on opening, so the file must not be truncated or rewritten in place
// while it is mapped; put a new file in its place by renaming.
std::unique_ptr<Dictionary> Dictionary::map(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* mapped = MAP_FAILED;
  // Refuses directories, devices and empty files. `mapped` starts as MAP_FAILED, so these cases
  // and a failed mmap meet in the single test below, after the descriptor is closed; the mapping
  // does not need it any longer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    mapped = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  }
  ::close(fd);
  if (mapped == MAP_FAILED) return nullptr;
  auto holder = std::make_unique<Holder>();
  // From here the holder owns the mapping, so a refusal by attach() unmaps it as well.
  holder->mapped = mapped;
  holder->mapped_size = static_cast<size_t>(st.st_size);
  std::unique_ptr<Dictionary> dictionary(new Dictionary(std::move(holder)));
  if (!dictionary->attach()) return nullptr;
  return dictionary;
}

namespace {

// Reads the sections in order, refusing to pass the end.
class Cursor {
 public:
  Cursor(const char* data, size_t size) : data_(data), size_(size) {}
  template <typename T>
  const T* take(uint64_t count) {
    uint64_t bytes = count * sizeof(T);
    // The first test bounds `count`. The second compares with what is left instead of adding to
    // `offset_`, so a huge count cannot wrap round and pass.
    if (count > size_ || bytes > size_ - offset_) return nullptr;
    const T* out = reinterpret_cast<const T*>(data_ + offset_);
    offset_ += bytes;
    return out;
  }
  bool at_end() const { return offset_ == size_; }

 private:
  const char* data_;
  size_t size_, offset_ = 0;
};

// Reads count + 1 offsets. Starting at 0, rising strictly and ending at `total` together place
// each piece inside its section and rule out empty ones.
bool offsets_ok(const uint32_t* offsets, size_t count, uint32_t total, size_t max_piece) {
  if (offsets[0] != 0 || offsets[count] != total) return false;
  for (size_t i = 0; i < count; ++i) {
    if (offsets[i + 1] <= offsets[i] || offsets[i + 1] - offsets[i] > max_piece) return false;
  }
  return true;
}

}  // namespace

// Checks the whole image before the lookup tables are set. A refusal may leave `spellings_` partly
// filled, so the object must then be thrown away, as from_image() and map() do.
bool Dictionary::attach() {
  // The sections are read in place through uint32_t pointers, which needs an aligned start. A
  // mapping begins on a page boundary; a string's buffer carries no such promise.
  if (reinterpret_cast<uintptr_t>(holder_->data()) % alignof(uint32_t) != 0) return false;
  Cursor in(holder_->data(), holder_->size());
  const Header* h = in.take<Header>(1);
  if (h == nullptr || std::memcmp(h->magic, kMagic, sizeof(kMagic)) != 0 ||
      h->byte_order != kByteOrder || h->syllable_count == 0 || h->syllable_count > kMaxSyllables ||
      h->node_count == 0) {
    return false;
  }
  // The 1ull makes the sum 64 bits wide; in 32 bits a count of 0xFFFFFFFF would wrap to 0.
  const auto* spelling_offsets = in.take<uint32_t>(h->syllable_count + 1ull);
  const auto* weights = in.take<uint32_t>(h->syllable_count);
  const auto* nodes = in.take<Node>(h->node_count);
  const auto* phrase_weights = in.take<uint32_t>(h->phrase_count);
  const auto* text_offsets = in.take<uint32_t>(h->phrase_count + 1ull);
  const char* spellings = in.take<char>(h->spelling_bytes);
  const char* texts = in.take<char>(h->text_bytes);
  // Every section must be present: a short one leaves the cursor where it was,
  // so a later section can still fit.
  if (spelling_offsets == nullptr || weights == nullptr || nodes == nullptr ||
      phrase_weights == nullptr || text_offsets == nullptr || spellings == nullptr ||
      texts == nullptr || !in.at_end()) {
    return false;
  }
  if (!offsets_ok(spelling_offsets, h->syllable_count, h->spelling_bytes, kMaxSpelling) ||
      !offsets_ok(text_offsets, h->phrase_count, h->text_bytes, kMaxPhraseBytes)) {
    return false;
  }
  for (uint32_t i = 0; i < h->syllable_count; ++i) {
    std::string_view s(spellings + spelling_offsets[i],
                       spelling_offsets[i + 1] - spelling_offsets[i]);
    // Strictly ascending order also rules out duplicates, so a spelling has one id.
    if (!valid_spelling(s) || (i > 0 && s <= std::string_view(spellings_.back()))) return false;
    spellings_.emplace_back(s);
  }
  for (uint32_t p = 0; p < h->phrase_count; ++p) {
    std::string_view text(texts + text_offsets[p], text_offsets[p + 1] - text_offsets[p]);
    if (!vexa::helper::is_valid_utf8(text, false)) return false;
  }
  for (uint32_t k = 0; k < h->node_count; ++k) {
    const Node& n = nodes[k];
    // Children must lie after their parent, so following them cannot loop and the decoder's
    // recursive walk ends. It also means that node 0 is nobody's child, which leaves 0 free as the
    // "no child" answer of child().
    if (n.syllable >= h->syllable_count || n.child_begin > n.child_end ||
        n.child_end > h->node_count || (n.child_begin < n.child_end && n.child_begin <= k) ||
        n.phrase_begin > n.phrase_end || n.phrase_end > h->phrase_count) {
      return false;
    }
    // child() searches siblings by halving, so they must ascend by syllable without repeats.
    for (uint32_t c = n.child_begin + 1; c < n.child_end; ++c) {
      if (nodes[c].syllable <= nodes[c - 1].syllable) return false;
    }
  }
  for (SyllableId id = 0; id < spellings_.size(); ++id) ids_.emplace(spellings_[id], id);
  syllable_weights_ = {weights, h->syllable_count};
  nodes_ = {nodes, h->node_count};
  phrase_weights_ = {phrase_weights, h->phrase_count};
  // These point into the bytes that `holder_` owns and stay valid as long as it does.
  text_offsets_ = text_offsets;
  texts_ = texts;
  return true;
}

int Dictionary::syllable_id(std::string_view spelling) const {
  auto found = ids_.find(spelling);
  return found != ids_.end() ? found->second : -1;
}

// Binary search among the parent's children. Returns the node's index in the whole array, or 0
// when the syllable does not continue from here; Decoder::walk tests for that 0.
uint32_t Dictionary::child(uint32_t parent, SyllableId syllable) const {
  const Node& p = nodes_[parent];
  auto begin = nodes_.begin() + p.child_begin, end = nodes_.begin() + p.child_end;
  auto found = std::lower_bound(begin, end, syllable,
                                [](const Node& n, SyllableId s) { return n.syllable < s; });
  return found != end && found->syllable == syllable ? static_cast<uint32_t>(found - nodes_.begin())
                                                     : 0;
}

}  // namespace vexa::pinyin
