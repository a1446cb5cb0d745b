#include "service/reports.hpp"

#include <algorithm>
#include <limits>

#include <nlohmann/json.hpp>

namespace tessavon {

std::chrono::milliseconds report_watch_delay(std::uint32_t attempt,
                                             const ReportWatchTimings& timings) {
  if (attempt == 0) return timings.first_wait;
  const std::uint32_t k = (attempt - 1) / 2;
  const std::uint64_t multiplier =
      k <= 31 ? (std::uint64_t{1} << k) : std::numeric_limits<std::uint32_t>::max();
  const auto base =
      static_cast<std::uint64_t>(std::max<std::int64_t>(timings.growing_base.count(), 0));
  const auto cap =
      static_cast<std::uint64_t>(std::max<std::int64_t>(timings.growing_cap.count(), 0));
  // Saturate before the cap applies: base x multiplier may not fit.
  const bool overflows = base != 0 && multiplier > std::numeric_limits<std::uint64_t>::max() / base;
  const std::uint64_t product =
      overflows ? std::numeric_limits<std::uint64_t>::max() : base * multiplier;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(product, cap)));
}

bool is_refusal(std::uint16_t status) {
  return status >= 400 && status <= 499 && status != 408 && status != 429;
}

bool meeting_has_ended(std::string_view body) {
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_object()) return false;
  auto it = answer.find("status");
  if (it == answer.end() || !it->is_string()) return false;
  const auto& status = it->get_ref<const std::string&>();
  return status == "completed" || status == "archived";
}

}  // namespace tessavon
