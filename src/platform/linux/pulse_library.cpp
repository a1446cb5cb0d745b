#include "platform/linux/pulse_library.hpp"

#include "base/log.hpp"

namespace tessavon::platform {
namespace {

constexpr const char* kPulseLibrary = "libpulse.so.0";

auto pulse_library_logger() {
  static auto log = log::get("platform::pulse_library");
  return log;
}

Result<PulseLibrary> load_pulse() {
  auto table = load_library_table<PulseLibrary>(
      kPulseLibrary, [](LibraryFunctions& functions, PulseLibrary& table) {
        TESSAVON_PULSE_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  if (!table) {
    pulse_library_logger()->error("the sound server's client library could not be loaded: {}",
                                  table.error());
  }
  return table;
}

}  // namespace

const Result<PulseLibrary>& pulse_library() {
  // Never destroyed: the sound server's connection, kept in a static made
  // before this one, closes through the table when the program ends.
  static const auto* library = new Result<PulseLibrary>(load_pulse());
  return *library;
}

}  // namespace tessavon::platform
