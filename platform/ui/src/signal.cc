// The signal object: each operation is carried to the UI thread with
// copies of its arguments and runs on the handler of its id.
#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "native.h"
#include "vexa/ui/ui_app.h"

namespace {

std::atomic<CreateHanderFn> g_create{nullptr};
std::atomic<ReleaseHanderFn> g_release{nullptr};
std::atomic<GetHanderFn> g_get{nullptr};

std::string Copy(const char* s) { return s ? s : ""; }
const char* Ptr(const std::string& s, bool was_null) { return was_null ? nullptr : s.c_str(); }

CWindowHander* Hander(int id) {
  GetHanderFn get = g_get.load();
  return get ? get(id) : nullptr;
}

// Runs op(handler) on the UI thread; def without a handler or in time.
template <class R, class Op>
R OnHander(int id, R def, Op op) {
  return CUIApp::GetBridge().Call<R>(
      [id, def, op]() -> R {
        CWindowHander* h = Hander(id);
        return h ? op(h) : def;
      },
      def);
}

template <class Op>
void OnHanderVoid(int id, Op op) {
  CUIApp::GetBridge().Run([id, op] {
    if (CWindowHander* h = Hander(id)) op(h);
  });
}

// A string argument: the text and whether it was null.
struct Arg {
  explicit Arg(const char* s) : text(Copy(s)), null(s == nullptr) {}
  const char* get() const { return Ptr(text, null); }
  std::string text;
  bool null;
};

// GetSize and GetPosition answers for callers on other threads, kept as the
// UI thread last computed them. A window's first paint takes milliseconds,
// and a front-end placing windows waits for the answer: it gets the
// windows' places and sizes as they are, without waiting for the paint in
// progress or for updates queued behind it. The UI thread computes every
// kept answer again whenever a window's place, size or scale changes (each
// size change is also reported to the front-ends, which place again). An
// answer is computed on the UI thread, and then kept, the first time it is
// asked for. Window operations (Show, Move, ResizeWindow) return once done,
// so a caller reads what it wrote.
class RectAnswers {
 public:
  static constexpr size_t kMax = 64;  // names come from callers

  bool Find(int id, const std::string& name, bool size, int& a, int& b) {
    std::lock_guard lock(mutex_);
    for (const Answer& x : answers_) {
      if (x.id == id && x.size == size && x.name == name) {
        a = x.a, b = x.b;
        return true;
      }
    }
    return false;
  }

  // UI thread.
  void Store(int id, const std::string& name, bool size, int a, int b) {
    std::lock_guard lock(mutex_);
    for (Answer& x : answers_) {
      if (x.id == id && x.size == size && x.name == name) {
        x.a = a, x.b = b;
        return;
      }
    }
    if (answers_.size() < kMax) answers_.push_back({id, name, size, a, b});
  }

  // UI thread: every kept answer computed again; those of released
  // handlers dropped.
  void Refresh() {
    if (refreshing_) return;  // a computation that changes a window
    refreshing_ = true;
    std::vector<Answer> fresh;
    {
      std::lock_guard lock(mutex_);
      fresh = answers_;
    }
    std::vector<Answer> kept;
    for (Answer& x : fresh) {
      CWindowHander* h = Hander(x.id);
      if (h == nullptr) continue;
      Compute(h, x);
      kept.push_back(x);
    }
    {
      std::lock_guard lock(mutex_);
      answers_ = std::move(kept);
    }
    refreshing_ = false;
  }

  void Forget(int id) {
    std::lock_guard lock(mutex_);
    std::erase_if(answers_, [id](const Answer& x) { return x.id == id; });
  }

 private:
  struct Answer {
    int id;
    std::string name;
    bool size;
    int a, b;
  };
  static void Compute(CWindowHander* h, Answer& x) {
    x.a = x.b = 0;
    if (x.size) {
      h->GetSize(x.name.c_str(), x.a, x.b);
    } else {
      h->GetPosition(x.name.c_str(), x.a, x.b);
    }
  }

  std::mutex mutex_;
  std::vector<Answer> answers_;  // guarded by mutex_
  bool refreshing_ = false;      // UI thread
};

RectAnswers& Answers() {
  static RectAnswers* answers = new RectAnswers();  // read by threads that outlive statics
  return *answers;
}

// GetSize (size) or GetPosition of `name`: from the kept answers while the
// loop runs, for a caller on another thread; else computed on the UI thread
// and kept.
std::optional<std::pair<int, int>> RectOf(int id, const char* name, bool size) {
  int a = 0, b = 0;
  const vexa::ui::UiBridge& bridge = CUIApp::GetBridge();
  if (name != nullptr && bridge.IsRunning() && !bridge.IsUiThread() &&
      Answers().Find(id, name, size, a, b)) {
    return std::make_pair(a, b);
  }
  Arg n(name);
  return OnHander<std::optional<std::pair<int, int>>>(
      id, std::nullopt, [id, n, size](CWindowHander* h) -> std::optional<std::pair<int, int>> {
        int x = 0, y = 0;
        if (size) {
          h->GetSize(n.get(), x, y);
        } else {
          h->GetPosition(n.get(), x, y);
        }
        if (!n.null) Answers().Store(id, n.text, size, x, y);
        return std::make_pair(x, y);
      });
}

}  // namespace

void vexa::ui::detail::NoteWindowGeometry() { Answers().Refresh(); }

CUISignal::~CUISignal() = default;

void CUIPlatfrom::InitSignal(CreateHanderFn create, ReleaseHanderFn release, GetHanderFn get) {
  g_create = create;
  g_release = release;
  g_get = get;
}

CUISignal* CUIPlatfrom::GetSignal() {
  static CUISignal signal;
  return &signal;
}

CreateHanderFn CUIPlatfrom::GetCreateFn() { return g_create.load(); }
ReleaseHanderFn CUIPlatfrom::GetReleaseFn() { return g_release.load(); }
GetHanderFn CUIPlatfrom::GetGetFn() { return g_get.load(); }

int CUISignal::CreateHander(const char* ui_ini) {
  Arg ini(ui_ini);
  return CUIApp::GetBridge().Call<int>(
      [ini] {
        CreateHanderFn create = g_create.load();
        return create ? create(ini.get()) : 0;
      },
      0);
}

void CUISignal::ReleaseHander(int id) {
  CUIApp::GetBridge().Run([id] {
    Answers().Forget(id);  // nothing computes them while its windows go
    if (ReleaseHanderFn release = g_release.load()) release(id);
  });
}

void CUISignal::Init(int id, CUICallback* callback, CImeNotify* notify) {
  OnHanderVoid(id, [=](CWindowHander* h) { h->Init(callback, notify); });
}

int CUISignal::CreateImeWindow(int id, const char* skin) {
  Arg s(skin);
  return OnHander(id, 0, [s](CWindowHander* h) { return h->CreateImeWindow(s.get()); });
}

void CUISignal::ReloadSkin(int id, const char* skin, bool zip_only) {
  Arg s(skin);
  OnHanderVoid(id, [s, zip_only](CWindowHander* h) { h->ReloadSkin(s.get(), zip_only); });
}

int CUISignal::KeyDown(int id, int vkey, int flags) {
  return OnHander(id, 0, [=](CWindowHander* h) { return h->KeyDown(vkey, flags); });
}

int CUISignal::KeyUp(int id, int vkey, int flags) {
  return OnHander(id, 0, [=](CWindowHander* h) { return h->KeyUp(vkey, flags); });
}

bool CUISignal::IsVirtualWindow(int id) {
  return OnHander(id, false, [](CWindowHander* h) { return h->IsVirtualWindow(); });
}

void CUISignal::Show(int id, const char* name, bool show) {
  Arg n(name);
  OnHanderVoid(id, [n, show](CWindowHander* h) { h->Show(n.get(), show); });
}

void CUISignal::Move(int id, const char* name, int x, int y) {
  Arg n(name);
  OnHanderVoid(id, [n, x, y](CWindowHander* h) { h->Move(n.get(), x, y); });
}

bool CUISignal::TouchDown(int id, const char* name, int x, int y) {
  Arg n(name);
  return OnHander(id, false, [n, x, y](CWindowHander* h) { return h->TouchDown(n.get(), x, y); });
}

bool CUISignal::TouchUp(int id, const char* name, int x, int y) {
  Arg n(name);
  return OnHander(id, false, [n, x, y](CWindowHander* h) { return h->TouchUp(n.get(), x, y); });
}

bool CUISignal::TouchMove(int id, const char* name, int x, int y) {
  Arg n(name);
  return OnHander(id, false, [n, x, y](CWindowHander* h) { return h->TouchMove(n.get(), x, y); });
}

namespace {

struct RenderCopy {
  int result = 0;
  std::vector<unsigned char> pixels;
  int width = 0, height = 0, size = 0;
};

}  // namespace

int CUISignal::GetRenderData(int id, const char* name, unsigned char*& pixels, int& width,
                             int& height, int& size) {
  Arg n(name);
  // The pixels are copied on the UI thread: the window may repaint as soon
  // as the operation returns.
  std::optional<RenderCopy> copy = OnHander<std::optional<RenderCopy>>(
      id, std::nullopt, [n](CWindowHander* h) -> std::optional<RenderCopy> {
        RenderCopy c;
        unsigned char* p = nullptr;
        c.result = h->GetRenderData(n.get(), p, c.width, c.height, c.size);
        if (p && c.size > 0) c.pixels.assign(p, p + c.size);
        return c;
      });
  if (!copy) return 0;
  thread_local std::vector<unsigned char> buffer;
  buffer = std::move(copy->pixels);
  pixels = buffer.empty() ? nullptr : buffer.data();
  width = copy->width;
  height = copy->height;
  size = copy->size;
  return copy->result;
}

void CUISignal::ResizeWindow(int id, const char* name, int width, int height) {
  Arg n(name);
  OnHanderVoid(id,
               [n, width, height](CWindowHander* h) { h->ResizeWindow(n.get(), width, height); });
}

int CUISignal::SetPage(int id, const char* name, const char* page) {
  Arg n(name), p(page);
  return OnHander(id, 0, [n, p](CWindowHander* h) { return h->SetPage(n.get(), p.get()); });
}

void CUISignal::GetSize(int id, const char* name, int& width, int& height) {
  if (auto r = RectOf(id, name, true)) std::tie(width, height) = *r;
}

void CUISignal::GetPosition(int id, const char* name, int& x, int& y) {
  if (auto r = RectOf(id, name, false)) std::tie(x, y) = *r;
}

void CUISignal::UpdateWindow(int id) {
  OnHanderVoid(id, [](CWindowHander* h) { h->UpdateWindow(); });
}

void CUISignal::SelectFocus(int id) {
  OnHanderVoid(id, [](CWindowHander* h) { h->SelectFocus(); });
}

namespace {

// A string result copied on the UI thread; null stays null.
using TextCopy = std::optional<std::string>;

const char* HandOut(const TextCopy& copy, std::string& storage) {
  if (!copy) return nullptr;
  storage = *copy;
  return storage.c_str();
}

}  // namespace

const char* CUISignal::GetRenderName(int id, const char* name) {
  Arg n(name);
  TextCopy r = OnHander<TextCopy>(id, std::nullopt, [n](CWindowHander* h) -> TextCopy {
    const char* s = h->GetRenderName(n.get());
    return s ? TextCopy(s) : std::nullopt;
  });
  thread_local std::string storage;
  return HandOut(r, storage);
}

bool CUISignal::IsWindowShow(int id, const char* name) {
  Arg n(name);
  return OnHander(id, false, [n](CWindowHander* h) { return h->IsWindowShow(n.get()); });
}

const char* CUISignal::GetCurrentPage(int id, const char* name) {
  Arg n(name);
  TextCopy r = OnHander<TextCopy>(id, std::nullopt, [n](CWindowHander* h) -> TextCopy {
    const char* s = h->GetCurrentPage(n.get());
    return s ? TextCopy(s) : std::nullopt;
  });
  thread_local std::string storage;
  return HandOut(r, storage);
}

void CUISignal::SetCustomKeySelect(int id, const char* name, const char* control, bool select) {
  Arg n(name), c(control);
  OnHanderVoid(
      id, [n, c, select](CWindowHander* h) { h->SetCustomKeySelect(n.get(), c.get(), select); });
}

void CUISignal::SetCaret(int id, int x, int y, int width, int height) {
  OnHanderVoid(id, [x, y, width, height](CWindowHander* h) { h->SetCaret(x, y, width, height); });
}

bool CUISignal::RunOnUIThread(int id, int code, void* data) {
  return CUIApp::GetBridge().Post([id, code, data] {
    if (CWindowHander* h = Hander(id)) h->RunOnUIThread(code, data);
  });
}
