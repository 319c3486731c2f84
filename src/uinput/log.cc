#include "log.h"

#include <cstdarg>
#include <cstdlib>

namespace vexa::uinput {

void Fatal(const char* format, ...) {
  va_list args;
  va_start(args, format);
  gchar* message = g_strdup_vprintf(format, args);
  va_end(args);
  // The writer formats as g_error() would; g_log() itself would abort on
  // the error level.
  const GLogField fields[] = {
      {"PRIORITY", "3", -1},
      {"MESSAGE", message, -1},
  };
  g_log_writer_standard_streams(G_LOG_LEVEL_ERROR, fields, G_N_ELEMENTS(fields), nullptr);
  g_free(message);
  std::exit(EXIT_FAILURE);
}

}  // namespace vexa::uinput
