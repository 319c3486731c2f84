/*
 * Pumps audio from a recorder to the engine and brings the recognised texts back. Start launches a
 * thread that runs Record, which reads chunks and pushes them through the UI callback until bStop
 * is set. Engine messages enter at voice_callback, pass through StatusCallback, and end either as
 * a queued result or as a change of the microphone's state. GetResult waits on that queue. Threads
 * meet in the microphone table and the result queues, each under its own mutex, and in the atomics
 * of each microphone record. Init comes before Start, and ActiveMode is what connects
 * voice_callback to the engine.
 */
#include "voice_process.h"

#include <json/json.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <new>

#include "vexa/trace/trace.h"
#include "vexa/ui/ui_voice.h"

namespace {

constexpr int kResultStatus = 0;
constexpr int kFinishStatus = 110;
// voice_callback is given no microphone number, so what it passes on is filed under this one.
constexpr int kMessageMic = 1;

std::mutex g_mutexMics;                            // guards m_micData
std::map<int, MicMetaData*> m_micData;             // owns its records
std::mutex g_mutexResults;                         // guards g_results
std::condition_variable g_condResults;             // one notify per queued result
std::map<int, std::list<VoiceResult*>> g_results;  // owns what it holds

// Frees what the process still holds when the library unloads.
struct Cleanup {
  // GetInstance creates the object if nobody had asked for it yet, so there is something to delete
  // in either case.
  ~Cleanup() { delete VoiceProcess::GetInstance(); }
};

void DeleteResults(std::list<VoiceResult*>& queue) {
  for (VoiceResult* r : queue) delete r;
  queue.clear();
}

}  // namespace

VoiceProcess* VoiceProcess::ms_instance = nullptr;
namespace {
// Defined after the maps and mutexes above, so it is destroyed before them, and Destroy can still
// lock and empty them.
Cleanup g_cleanup;
}  // namespace

VoiceResult::VoiceResult() : m_tTime(std::time(nullptr)) {}

VoiceResult::VoiceResult(const char* text, int type, bool last)
    : m_strText(text ? text : ""), m_nType(type), m_tTime(std::time(nullptr)), m_bLast(last) {}

VoiceResult::VoiceResult(const VoiceResult& other)
    : m_strText(other.m_strText),
      m_nType(other.m_nType),
      m_tTime(other.m_tTime),
      m_bLast(other.m_bLast) {}

VoiceProcess* VoiceProcess::GetInstance() {
  // Record and engine threads ask for it too.
  static std::once_flag once;
  // The flag stays set after the object is deleted, so a later call returns null and does not
  // build a second object.
  std::call_once(once, [] { ms_instance = new VoiceProcess(); });
  return ms_instance;
}

VoiceProcess::~VoiceProcess() {
  // Joins the record threads while ms_instance is still set, because a thread that has just
  // started reaches Record through GetInstance.
  Destroy();
  if (ms_instance == this) ms_instance = nullptr;
}

// A call on an initialised object answers true and changes nothing, not even the callback; Destroy
// has to come first. A count below 1 on a fresh object answers false.
bool VoiceProcess::Init(int micCount, CUICallback* callback) {
  if (m_bInited || micCount < 1) return m_bInited;
  m_nMicCount = micCount;
  {
    std::lock_guard lock(g_mutexMics);
    for (int id = 1; id <= micCount; ++id) {
      auto* mic = new MicMetaData();
      mic->nMicId = id;
      mic->nChunkSize = kChunkSize;
      // The one recorder goes to the last microphone (1 with one microphone).
      if (id == micCount) mic->pRecorder = new VoiceRecord();
      auto [it, fresh] = m_micData.emplace(id, mic);
      if (!fresh) {
        delete it->second;
        it->second = mic;
      }
    }
  }
  m_pCallback = callback;
  // Set last, because Start and Stop take this flag as the sign that the table is filled.
  m_bInited = true;
  return true;
}

MicMetaData* VoiceProcess::GetMicDataById(int nMic) {
  // The lock covers the lookup alone. The pointer is used after it is released, so the record must
  // outlive that use.
  std::lock_guard lock(g_mutexMics);
  auto it = m_micData.find(nMic);
  return it == m_micData.end() ? nullptr : it->second;
}

bool VoiceProcess::Start(int nMic) {
  MicMetaData* mic = m_bInited ? GetMicDataById(nMic) : nullptr;
  if (!mic) return false;
  mic->nState = kRequested;
  // bStop begins as true and stays true after a Stop. It must be cleared before the thread exists,
  // or Record would leave its loop after one read.
  mic->bStop = false;
  if (mic->pRecordThread) return false;  // running, or ended and not joined yet
  std::unique_lock lock(mic->mtxStartStop, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  mic->pRecordThread = new std::thread(record, nMic);
  return true;
}

// Raises the flag and then blocks in join until Record has pushed its last chunk and stopped the
// recorder. It also answers true when no thread was running.
bool VoiceProcess::Stop(int nMic) {
  MicMetaData* mic = m_bInited ? GetMicDataById(nMic) : nullptr;
  if (!mic) return false;
  mic->nState = kStopped;
  mic->bStop = true;
  std::unique_lock lock(mic->mtxStartStop, std::try_to_lock);
  if (lock.owns_lock() && mic->pRecordThread) {
    mic->pRecordThread->join();
    delete mic->pRecordThread;
    mic->pRecordThread = nullptr;
  }
  return true;
}

bool VoiceProcess::ActiveMode(std::string mode, std::string language) {
  CUICallback* callback = m_pCallback;
  if (!callback) return false;
  // Installed before the mode is set, so that a message the engine sends in response already has a
  // receiver.
  callback->install_voice_callback(voice_callback);
  return callback->set_mode(mode, language, eModeFrom::from_ui);
}

// Reads one chunk of at most kChunkSize bytes, the size of the stack buffer, even if nChunkSize is
// larger. True means that data was read. With a null callback the data is dropped.
bool VoiceProcess::ReadAndPush(MicMetaData* mic, bool last) {
  unsigned char buffer[kChunkSize] = {};
  const int n = mic->pRecorder->ReadData(buffer, std::min(mic->nChunkSize, kChunkSize), 0);
  if (n <= 0) return false;
  if (CUICallback* callback = m_pCallback) (void)callback->push_voice_data(buffer, n, last);
  return true;
}

void VoiceProcess::Record(int nMic) {
  MicMetaData* mic = GetMicDataById(nMic);
  if (!mic) return;
  if (!mic->pRecorder || !mic->pRecorder->StartRecord()) {
    HandleError(nMic, kNoRecorder, nullptr);
    return;
  }
  // A Stop or an engine message that came first keeps its state.
  int requested = kRequested;
  // Moves on to kRecording from kRequested alone: if Stop has already stored 4, the exchange fails
  // and 4 stays.
  mic->nState.compare_exchange_strong(requested, kRecording);
  // Tests the flag after the read, so a Stop that arrives before the first pass still gets one
  // ordinary chunk read, followed by the final one.
  do {
    ReadAndPush(mic, false);
  } while (!mic->bStop);
  // Takes up what the recorder still holds, marked as last for the engine, so it has to come
  // before StopRecord.
  ReadAndPush(mic, true);
  mic->nVolume = 0;
  mic->pRecorder->StopRecord();
}

void record(int nMic) { VoiceProcess::GetInstance()->Record(nMic); }

// Each wake-up checks the queue again, since the condition is shared by the microphones and may
// wake for nothing. With a timeout of 100, a wake-up after 40 ms that finds no result waits
// another 60. A timeout of 0 or 1 is a plain poll: a queued result is returned, otherwise null at
// once.
VoiceResult* VoiceProcess::GetResult(int nMic, unsigned long timeout) {
  const auto start = std::chrono::system_clock::now();
  std::unique_lock lock(g_mutexResults);
  for (;;) {
    auto& queue = g_results[nMic];
    if (!queue.empty()) {
      VoiceResult* front = queue.front();
      queue.pop_front();
      return front;
    }
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now() - start)
                             .count();
    const long long remaining = static_cast<long long>(timeout) - elapsed;
    if (remaining < 2) return nullptr;
    g_condResults.wait_for(lock, std::chrono::milliseconds(remaining));
  }
}

void VoiceProcess::ReleaseResult(VoiceResult* result) { delete result; }

int VoiceProcess::GetVolume(int nMic) {
  MicMetaData* mic = GetMicDataById(nMic);
  return mic ? mic->nVolume.load() : 0;
}

// The state constants begin at 1, so 0 means a microphone that was not started yet or is unknown.
int VoiceProcess::GetState(int nMic) {
  MicMetaData* mic = GetMicDataById(nMic);
  return mic ? mic->nState.load() : 0;
}

int VoiceProcess::GetError(int nMic) {
  MicMetaData* mic = GetMicDataById(nMic);
  return mic ? mic->nError.load() : 0;
}

// Frees what is still queued. A result GetResult has already handed out belongs to the caller and
// is not touched.
void VoiceProcess::ResetResults(int nMic) {
  std::lock_guard lock(g_mutexResults);
  auto it = g_results.find(nMic);
  if (it != g_results.end()) DeleteResults(it->second);
}

void VoiceProcess::Destroy() {
  std::map<int, MicMetaData*> mics;
  {
    std::lock_guard lock(g_mutexMics);
    // Empties the table first, so a late engine event finds no record. The lock is released before
    // the joins because a starting record thread needs it in GetMicDataById.
    mics.swap(m_micData);
  }
  // A record thread still uses its recorder and record: stop and join it
  // first. Its final push may call back into the engine, so no lock is held.
  for (auto& [id, mic] : mics) {
    mic->bStop = true;
    std::lock_guard lock(mic->mtxStartStop);
    if (mic->pRecordThread) {
      mic->pRecordThread->join();
      delete mic->pRecordThread;
      mic->pRecordThread = nullptr;
    }
  }
  // A second loop, because deleting a record inside the first would destroy its mutex while the
  // guard still holds it.
  for (auto& [id, mic] : mics) {
    delete mic->pRecorder;
    delete mic;
  }
  m_nMicCount = 0;
  m_bInited = false;
  m_pCallback = nullptr;
  std::lock_guard lock(g_mutexResults);
  // Comes after the joins, since a final push may still have queued a result.
  for (auto& [id, queue] : g_results) DeleteResults(queue);
}

// Takes ownership of the VoiceResult behind pExtraInfo, which waits in the queue until GetResult,
// ResetResults or Destroy takes it out.
void VoiceProcess::HandleResult(int nMic, void* pExtraInfo) {
  auto* result = static_cast<VoiceResult*>(pExtraInfo);
  if (!result) return;
  {
    std::lock_guard lock(g_mutexResults);
    g_results[nMic].push_back(result);
  }
  g_condResults.notify_one();
}

// Sets flags and leaves the join to Stop or Destroy. The engine may deliver this event on the
// record thread itself, which cannot join itself.
void VoiceProcess::HandleFinish(int nMic) {
  if (MicMetaData* mic = GetMicDataById(nMic)) {
    mic->bStop = true;
    mic->nState = kFinished;
  }
}

void VoiceProcess::HandleError(int nMic, int nStatus, void* pExtraInfo) {
  (void)pExtraInfo;
  if (MicMetaData* mic = GetMicDataById(nMic)) {
    // Stored before the state, so a reader who sees kFailed already finds the error number.
    mic->nError = nStatus;
    mic->nState = kFailed;
    mic->bStop = true;
  }
}

// What pExtraInfo is depends on type: for 1 a VoiceResult that changes owner, for 3 a text that is
// valid during the call only. Other types are ignored.
int StatusCallback(int type, int nStatus, void* pExtraInfo, int nMic) {
  VoiceProcess* process = VoiceProcess::GetInstance();
  if (type == 1) {
    process->HandleResult(nMic, pExtraInfo);
  } else if (type == 2) {
    process->HandleFinish(nMic);
  } else if (type == 3) {
    process->HandleError(nMic, nStatus, pExtraInfo);
  }
  return 1;
}

// For example, status 0 with a result whose text is "hi" and whose isBreak is true queues "hi"
// with IsLast true. Status 110 finishes the microphone, and a status such as 5 becomes its error
// number. A message that is malformed, or whose recognised text is empty, is dropped.
void voice_callback(int event, void* context, const char* data, unsigned long size) {
  (void)event;
  (void)context;
  if (!data || size == 0) return;
  // The payload is size bytes and need not end in a NUL; a NUL inside it
  // ends the text.
  const char* end = static_cast<const char*>(std::memchr(data, '\0', size));
  if (!end) end = data + size;
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  if (!reader->parse(data, end, &root, &errors) || !root.isObject()) return;
  // A missing member reads as a JSON null, which the type checks here and below turn away.
  const Json::Value& status = root["status"];
  if (!status.isInt()) return;
  const int code = status.asInt();
  const Json::Value& message = root["message"];
  const std::string text = message.isString() ? message.asString() : "";
  if (code == kResultStatus) {
    const Json::Value& result = root["result"];
    if (!result.isObject()) return;
    const std::string recognised = result["text"].isString() ? result["text"].asString() : "";
    if (recognised.empty()) return;
    const bool last = result["isBreak"].isBool() && result["isBreak"].asBool();
    auto* item = new (std::nothrow) VoiceResult(recognised.c_str(), 0, last);
    if (item) StatusCallback(1, code, item, kMessageMic);
    return;
  }
  VEXA_TRACE("offline speech engine error, status: [%d] ", code);
  StatusCallback(code == kFinishStatus ? 2 : 3, code, const_cast<char*>(text.c_str()), kMessageMic);
}

// Samples 1000 and -1000 have the mean 1000 and give 60. A mean between 0 and 1 gives a result of
// zero or less: 0.5 yields -6. Samples are widened to int first, so -32768 has a proper absolute
// value.
int calcVolume(short* samples, int count) {
  if (!samples || count <= 0) return 0;
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += std::abs(static_cast<int>(samples[i]));
  const double mean = sum / count;
  return mean > 0 ? static_cast<int>(20 * std::log10(mean)) : 0;
}
