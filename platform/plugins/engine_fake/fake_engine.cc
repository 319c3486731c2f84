/*
 * Plays a scripted input engine: pushed characters or ink points change a small state, and that
 * state is the key under which candidates are looked up in the script. Each operation passes
 * through enter, which counts and logs the call and acts out the scripted faults before the
 * operation changes the input state. Fetching results, selecting and paging down all read the same
 * candidate list, so an index chosen from a page refers to what acquire_result showed, as long as
 * no other input came between.
 */
#include "fake_engine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "vexa/utility/modal.h"

namespace vexa::fake_engine {
namespace {

// list returns a reference, so a lookup that finds nothing needs an empty vector that outlives the
// call.
const std::vector<std::string> kNone;

// Shuts down (both ways, the descriptors stay open) every connected stream
// socket of this process whose local name is an engine processor's (a path
// ".../vexa/e<digest>" or an abstract "\0is_engine_uxd_..."): the peers see
// their connection end while the process and its listening socket live on.
void shut_engine_connections() {
  static const char kPrefix[] = "is_engine_uxd_";
  static const char kFolder[] = "/vexa/e";
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = readdir(dir)) {
    const int fd = std::atoi(entry->d_name);
    // Skips "." and ".." as well as the descriptor that opendir itself holds for this walk.
    if (entry->d_name[0] == '.' || fd == dirfd(dir)) continue;
    int listening = 1;
    socklen_t size = sizeof(listening);
    // The call fails for descriptors that are not sockets, which drops ordinary files here.
    // Listening sockets are passed over so that new connections can still be made.
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening != 0)
      continue;
    sockaddr_un address{};
    socklen_t length = sizeof(address);
    // An unnamed socket reports a length that covers only the family, so the length is checked
    // before any byte of the name is read.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sun_family != AF_UNIX || length <= offsetof(sockaddr_un, sun_path) + 1)
      continue;
    const size_t used = length - offsetof(sockaddr_un, sun_path);
    // sizeof(kPrefix) is 15: the 14 letters plus one, which here accounts for the NUL that leads
    // an abstract name.
    const bool abstract = address.sun_path[0] == '\0' && used >= sizeof(kPrefix) &&
                          std::memcmp(address.sun_path + 1, kPrefix, sizeof(kPrefix) - 1) == 0;
    // The search is bounded by the reported length because sun_path need not end in a NUL.
    const bool path = address.sun_path[0] != '\0' &&
                      memmem(address.sun_path, used, kFolder, sizeof(kFolder) - 1) != nullptr;
    if (abstract || path) (void)shutdown(fd, SHUT_RDWR);
  }
  closedir(dir);
}

}  // namespace

// ini and uid are only logged. A map file that cannot be opened or mapped does not stop the engine
// from opening.
FakeEngine::FakeEngine(FakeConfig config, std::string ini, std::string uid)
    : config_(std::move(config)) {
  log_line(config_.log, "open " + ini + " " + uid);
  if (!config_.map_file.empty()) map_file();
  if (config_.rss_anon_kb > 0) anon_hold_ = std::make_unique<AnonHold>(config_.rss_anon_kb);
}

FakeEngine::~FakeEngine() {
  if (mapped_ != nullptr) munmap(mapped_, mapped_size_);
}

// Maps the file and reads every page, so it is resident as file pages.
void FakeEngine::map_file() {
  const int fd = ::open(config_.map_file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (fstat(fd, &st) == 0 && st.st_size > 0) {
    // The mapping stays valid after the descriptor is closed below; the destructor unmaps it.
    void* address = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (address != MAP_FAILED) {
      mapped_ = address;
      mapped_size_ = static_cast<size_t>(st.st_size);
      const long page = sysconf(_SC_PAGESIZE);
      // One read per page is enough to bring it in: with 4096-byte pages a 10000-byte file is read
      // at 0, 4096 and 8192. volatile keeps the compiler from dropping reads whose sum nobody
      // uses.
      volatile unsigned char sum = 0;
      for (size_t at = 0; at < mapped_size_; at += static_cast<size_t>(page))
        sum = sum + static_cast<const unsigned char*>(mapped_)[at];
    }
  }
  ::close(fd);
}

bool FakeEngine::may_fault() {
  if (config_.fault_once.empty() || faulting_) return true;
  // O_EXCL makes creating the file a single atomic step, so only one contender wins it. The winner
  // sets faulting_ and may fault again later although the file now exists. Any failure to create
  // it, not just an existing file, means no fault.
  const int fd = ::open(config_.fault_once.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  faulting_ = true;
  return true;
}

void FakeEngine::enter(const std::string& call) {
  ++calls_;
  // Arguments follow the first space, so "select_candidate 0 2" is counted under
  // "select_candidate".
  const std::string method = call.substr(0, call.find(' '));
  const long method_calls = ++method_calls_[method];
  // Logged before the delay and the faults, so a call that crashes or hangs still leaves its line.
  log_line(config_.log, call);
  if (config_.delay_ms > 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(config_.delay_ms));
  // Without a method the count runs over all calls, with one over that method alone. For
  // "push_chars:2" and the calls push_chars, page_up, push_chars, the third call hits.
  auto hits = [&](long at, const std::string& only) {
    if (at == 0) return false;
    return only.empty() ? calls_ == at : (only == method && method_calls == at);
  };
  // may_fault comes last in these conditions because it can create the file; asking earlier would
  // use up the single chance on a call that does not fault.
  if (hits(config_.crash_at, config_.crash_method) && may_fault()) std::abort();
  if (hits(config_.hang_at, config_.hang_method) && may_fault()) {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  if (hits(config_.fork_at, config_.fork_method) && may_fault()) {
    const pid_t child = fork();
    // The child must never return into the engine code. pause comes back after a handled signal,
    // hence the loop.
    if (child == 0) {
      for (;;) pause();
    }
    if (child > 0) log_line(config_.log, "forked " + std::to_string(child));
  }
  const long counted = config_.shut_method.empty() ? calls_ : method_calls;
  if ((config_.shut_method.empty() || config_.shut_method == method) &&
      std::find(config_.shut_at.begin(), config_.shut_at.end(), counted) != config_.shut_at.end() &&
      may_fault())
    shut_engine_connections();
  // Filling the block writes to its pages, so the memory is really used and not just reserved.
  // Blocks stay until the engine is destroyed.
  if (config_.grow_kb > 0) ballast_.emplace_back(static_cast<size_t>(config_.grow_kb) * 1024, 'x');
}

void FakeEngine::raise_push_events() {
  if (config_.event == 0) return;
  call(config_.event, composition_.data(), composition_.size());
  for (long k = 1; k < config_.events_per_push; ++k) {
    // For the composition "ni" and three events, the payloads are "ni", then "ni", NUL, "1", then
    // "ni", NUL, "2". The size passed along is what shows a listener the part after the NUL.
    std::string payload = composition_;
    payload.push_back('\0');
    payload += std::to_string(k);
    call(config_.event, payload.data(), payload.size());
  }
}

const std::vector<std::string>& FakeEngine::list(is::engine::t_candidate_type::e_type type) const {
  // Ink replaces only the result table; pinyin is still looked up by the composition. The key is
  // the stroke count in decimal, such as "2".
  if (ink_ && type == is::engine::t_candidate_type::result) {
    auto found = config_.ink.find(std::to_string(strokes_));
    return found != config_.ink.end() ? found->second : kNone;
  }
  const auto& table =
      type == is::engine::t_candidate_type::pinyin ? config_.pinyin : config_.candidates;
  auto found = table.find(composition_);
  return found != table.end() ? found->second : kNone;
}

int FakeEngine::acquire_result(is::engine::tagResult& result) {
  enter("acquire_result");
  const auto& all = list(is::engine::t_candidate_type::result);
  // Both ends are clamped to the list: 7 candidates at 5 per page give 5 to 7 on the second page,
  // and a page past the end gives an empty range.
  size_t begin = std::min(all.size(), page_ * config_.page_size);
  size_t end = std::min(all.size(), begin + config_.page_size);
  result.candidates.clear();
  result.candidates[is::engine::t_candidate_type::result].assign(all.begin() + begin,
                                                                 all.begin() + end);
  // Pinyin candidates are not paged; the full list goes out each time.
  result.candidates[is::engine::t_candidate_type::pinyin] =
      list(is::engine::t_candidate_type::pinyin);
  result.composition = composition_;
  result.commit = commit_;
  result.hint.clear();
  return 0;
}

std::string FakeEngine::modes_text() const {
  if (config_.modes.empty()) return "";
  std::string text = "[modes]\n";
  for (size_t i = 0; i < config_.modes.size(); ++i) {
    text += "mode_" + std::to_string(i) + " = " + config_.modes[i] + "\n";
  }
  return text;
}

std::string FakeEngine::current_mode_text() const {
  // Reported as it stands while no scripted modal matches the current mode and language.
  std::string modal = "invalid:invalid@invalid:invalid#invalid";
  for (const auto& text : config_.modes) {
    vexa::helper::TagInputModal record;
    vexa::helper::string2modal(text.c_str(), record);
    if (record.mode == mode_ && record.language == language_) modal = text;
  }
  return "[current_mode]\nmode = " + modal + "\n";
}

int FakeEngine::acquire_information(const std::vector<std::string>& keys,
                                    std::map<std::string, std::string>& values) {
  enter("acquire_information");
  for (const auto& key : keys) {
    // Only these two keys respect an answer the caller already has; any other key found in the
    // values is overwritten.
    if (values.count(key) != 0 && (key == "modes" || key == "current_mode")) continue;
    // Without scripted modes both keys fall through to the plain values, which may supply them. A
    // key found nowhere gets no entry.
    if (key == "modes" && !config_.modes.empty()) {
      values[key] = modes_text();
    } else if (key == "current_mode" && !config_.modes.empty()) {
      values[key] = current_mode_text();
    } else if (auto found = config_.values.find(key); found != config_.values.end()) {
      values[key] = found->second;
    }
  }
  return 0;
}

int FakeEngine::push_chars(const std::vector<int>& chars, std::vector<int>& /*out*/) {
  enter("push_chars");
  // New typing drops the previous commit and leaves ink, so results come from the composition
  // again.
  commit_.clear();
  ink_ = false;
  for (int c : chars) {
    // 8 is the ASCII backspace and removes one character. Codes outside 1 to 127 are ignored, so
    // the composition stays plain ASCII.
    if (c == 8) {
      if (!composition_.empty()) composition_.pop_back();
    } else if (c > 0 && c < 0x80) {
      composition_.push_back(static_cast<char>(c));
    }
  }
  page_ = 0;
  raise_push_events();
  return 0;
}

int FakeEngine::push_coordinates(const std::vector<std::pair<int, int>>& coordinates,
                                 std::vector<int>& /*out*/) {
  std::string call = "push_coordinates";
  for (const auto& [x, y] : coordinates) call += ' ' + std::to_string(x) + ',' + std::to_string(y);
  enter(call);
  for (const auto& [x, y] : coordinates) {
    // The count restarts at the first point of a new ink, not at the end marker, so candidates of
    // a finished ink can still be fetched. The points (3,4), (-1,0), (5,6), (-1,0) leave strokes_
    // at 2.
    if (ink_end_ || !ink_) {
      strokes_ = 0;
      ink_end_ = false;
    }
    ink_ = true;
    composition_.clear();
    page_ = 0;
    if (x == -1 && y == 0) ++strokes_;
    if (x == -1 && y == -1) ink_end_ = true;
  }
  return 0;
}

int FakeEngine::push_voice_data(const unsigned char* data, int size, bool last) {
  enter("push_voice_data " + std::to_string(size) + (last ? " last" : ""));
  // A push without data uses up no message, and once the messages run out no event is raised.
  if (data != nullptr && size > 0 && voice_next_ < config_.voice.size()) {
    const std::string& message = config_.voice[voice_next_++];
    // Exactly the message's bytes: a reader that looks for a NUL overruns.
    std::vector<char> payload(message.begin(), message.end());
    call(config_.event, payload.data(), payload.size());
  }
  return size > 0 ? 1 : 0;
}

int FakeEngine::select_candidate(is::engine::t_candidate_type::e_type type, int index) {
  enter("select_candidate " + std::to_string(type) + " " + std::to_string(index));
  const auto& all = list(type);
  // On the second page of 5, index 2 is position 7. A negative index wraps in the cast, but the
  // check below rejects it before the position is used.
  size_t position = page_ * config_.page_size + static_cast<size_t>(index);
  if (index < 0 || position >= all.size()) return -1;
  commit_ = all[position];
  composition_.clear();
  page_ = 0;
  return 0;
}

int FakeEngine::page_up() {
  enter("page_up");
  if (page_ > 0) --page_;
  return 0;
}

int FakeEngine::page_down() {
  enter("page_down");
  // Moves only if the next page has a candidate: with 7 at 5 per page, 5 < 7 moves on and 10 < 7
  // does not. Exactly 10 candidates stop at the second page.
  if ((page_ + 1) * config_.page_size < list(is::engine::t_candidate_type::result).size()) ++page_;
  return 0;
}

int FakeEngine::set_values(const std::map<std::string, std::string>& kvs) {
  std::string call = "set_values";
  for (const auto& [key, value] : kvs) call += " " + key + "=" + value;
  enter(call);
  // Merged over the scripted values: later acquire_information calls see the new ones, and keys
  // not named keep theirs.
  for (const auto& [key, value] : kvs) config_.values[key] = value;
  return 0;
}

int FakeEngine::set_mode(std::string mode, std::string language) {
  enter("set_mode " + mode + " " + language);
  // Both set to "invalid" resets the mode and needs no scripted entry; just one of them gives -2.
  // A refused call leaves the current mode as it was.
  if (mode == "invalid" && language == "invalid") {
    mode_ = language_ = "invalid";
    return 0;
  }
  if (mode == "invalid" || language == "invalid") return -2;
  for (const auto& text : config_.modes) {
    vexa::helper::TagInputModal record;
    vexa::helper::string2modal(text.c_str(), record);
    if (record.mode == mode && record.language == language) {
      mode_ = mode;
      language_ = language;
      return 0;
    }
  }
  return -4;
}

// Drops the input state only; mode, values, call counts and the position in the voice messages
// stay. The stroke count needs no reset because the next point restarts it once ink_ is false.
int FakeEngine::clear() {
  enter("clear");
  composition_.clear();
  ink_ = false;
  commit_.clear();
  page_ = 0;
  return 0;
}

// Only counts and logs the call. The object itself is freed by close_engine in the module.
int FakeEngine::destroy() {
  enter("destroy");
  return 0;
}

}  // namespace vexa::fake_engine
