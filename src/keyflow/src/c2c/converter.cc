/*
 * Runs one text through the OpenCC converter that the pool supplies for a configuration file. An
 * empty path, a missing converter or an exception from the conversion is logged and returned as
 * false with `out` at its entry value, so a caller needs to check only the result.
 */
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <opencc/Converter.hpp>
#include <typeinfo>

#include "c2c/opencc_pool.h"
#include "vexa/trace/trace.h"

namespace vexa::keyflow {
namespace {

// Name of the exception being handled, demangled when possible.
std::string CurrentExceptionType() {
  // Null when no exception is being handled or the current one is not a C++ exception.
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (!type) return "unknown";
  const char* raw = type->name();
  int status = 0;
  // __cxa_demangle returns a malloc'ed buffer, hence std::free; the return below copies the text
  // before the buffer goes.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled) return demangled.get();
  // A leading '*' is a marker of the C++ runtime, not part of the name.
  return raw[0] == '*' ? raw + 1 : raw;
}

}  // namespace

bool Converter::ConvertUsingConfig(const std::string& config_path, const std::string& in,
                                   std::string& out, OpenccPool& pool) const {
  const std::string before = out;
  VEXA_TRACE_SHORT("[C2C][ConvertUsingConfig] begin, config_path: [%s], input length: [%zu] ",
                   config_path.c_str(), in.size());
  if (config_path.empty()) {
    VEXA_ERROR("[C2C][ConvertUsingConfig] config_path is empty, input length: [%zu] ", in.size());
    return false;
  }
  // Empty input counts as success here, whereas both ChineseConvert::Convert forms turn it away
  // earlier with kEmptyInput.
  if (in.empty()) {
    VEXA_TRACE_SHORT("[C2C][ConvertUsingConfig] input is empty, bypass convert ");
    out = in;
    return true;
  }
  const opencc::Converter* converter = pool.GetConverter(config_path);
  if (!converter) {
    VEXA_ERROR("[C2C][ConvertUsingConfig] failed to get converter from pool, config_path: [%s] ",
               config_path.c_str());
    out = before;
    return false;
  }
  VEXA_TRACE_SHORT(
      "[C2C][ConvertUsingConfig] converter acquired, starting convert, input length: "
      "[%zu] ",
      in.size());
  try {
    out = converter->Convert(in);
    VEXA_TRACE_SHORT(
        "[C2C][ConvertUsingConfig] convert success, input length: [%zu], output "
        "length: [%zu] ",
        in.size(), out.size());
    return true;
  } catch (const std::exception& e) {
    VEXA_ERROR(
        "[C2C][ConvertUsingConfig] conversion threw stdex::exception, config_path: [%s], "
        "input length: [%zu], error: [%s] ",
        config_path.c_str(), in.size(), e.what());
  } catch (...) {
    // Such an exception has no what(), so its type name is all the log can give.
    VEXA_ERROR(
        "[C2C][ConvertUsingConfig] conversion threw non-std exception, config_path: [%s], "
        "input length: [%zu], type: [%s] ",
        config_path.c_str(), in.size(), CurrentExceptionType().c_str());
  }
  // Both handlers fall through to this restore.
  out = before;
  return false;
}

}  // namespace vexa::keyflow
