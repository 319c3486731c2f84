// The toolkit behind the application: the only part of the framework that
// knows Qt. Everything above it is plain C++. Native windows, painting and
// screens will join this interface.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace vexa::ui::detail {

class Backend {
 public:
  virtual ~Backend() = default;
  // Creates the application object once per process; false, creating
  // nothing, when the display cannot be opened (DisplayProblem says why).
  virtual bool Init(int argc, char** argv) = 0;
  // Chooses the window platform and checks its display the way Init does,
  // ahead of it: the next Init takes this answer instead of asking again.
  // Empty when the display answers, else why not.
  virtual std::string ProbeDisplay(int argc, char** argv) = 0;
  virtual bool HasApplication() const = 0;
  // Why the last Init could not open the display; empty otherwise.
  virtual std::string DisplayProblem() const = 0;
  // Runs the loop on the calling thread until Quit.
  virtual void Exec() = 0;
  // Thread-safe; a quit posted before Exec ends the next Exec at once.
  virtual void Quit() = 0;
  // Thread-safe: fn runs on the loop's thread soon (dropped without an
  // application).
  virtual void Post(std::function<void()> fn) = 0;
  // Loop thread: RunDueTimers runs after delay_ms; UINT64_MAX cancels.
  virtual void ArmTimer(uint64_t delay_ms) = 0;
  virtual void AddLibraryPath(const std::string& path) = 0;
  // Lower-case, comma-separated. May load every image plug-in to find out.
  virtual std::string SupportedImageFormats() = 0;
  // The formats decoded without plug-ins: a part of SupportedImageFormats
  // known at no cost. Lower-case, comma-separated.
  virtual std::string BuiltInImageFormats() = 0;
  // Times the loop woke from a wait since the application was made.
  // Thread-safe.
  virtual uint64_t WakeUps() const = 0;
};

// The process's back-end (Qt).
Backend& GetBackend();

}  // namespace vexa::ui::detail
