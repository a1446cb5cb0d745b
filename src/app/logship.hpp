#pragma once
// Log shipping: while `send_logs` is on and the user is signed in, the lines
// of tessavon.log not yet sent go to the service every ten minutes, with
// e-mail addresses, the queries of web addresses and user names in
// home-folder paths taken out. logship.json remembers an anonymous install
// id, which log file was read (its first line) and how far it was sent.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "service/api.hpp"

namespace tessavon {

namespace asio = boost::asio;

struct AppState;

struct Place {
  std::string install_id;
  std::string head;
  std::uint64_t sent_to = 0;
};

// The most unsent bytes one cycle reads, and the most text one upload holds.
inline constexpr std::uint64_t kShipWindow = 393'216;
inline constexpr std::size_t kUploadLimit = 600'000;
inline constexpr std::string_view kOlderLinesNotice =
    "[tessavon] older lines on this computer were not sent: more were waiting than one send "
    "takes\n";

// A valid place; a missing, broken or invalid file gives a fresh record
// (new id, empty head, mark 0), written at once.
Place read_place(const std::filesystem::path& place_path);
void save_place(const Place& place, const std::filesystem::path& place_path);
// 32 random hex digits in the 8-4-4-4-12 layout.
std::string new_install_id();
// The first line of the file (at most its first 200 bytes), "" when unreadable.
std::string log_head(const std::filesystem::path& log_path);
// Moves the mark to the end of the log's last complete line.
void skip_unsent_log(const std::filesystem::path& log_path,
                     const std::filesystem::path& place_path);
std::string redact_log_text(std::string_view text);
// The text cut to the upload limit, with the notice when older lines were left out.
std::string fit_upload(std::string text, std::uint64_t unsent);
// "linux " and the system's name from /etc/os-release, at most 60 characters.
std::string os_text(const std::filesystem::path& os_release = "/etc/os-release");

// One cycle of `ship_logs`; `note` is the remembered note.
asio::awaitable<void> ship_logs_once(AppState& shared, asio::thread_pool& blocking,
                                     const std::filesystem::path& log_path,
                                     const std::filesystem::path& place_path,
                                     std::optional<std::string>& note, ApiOptions options = {});

struct LogShipTimings {
  std::chrono::milliseconds first{60'000};
  std::chrono::milliseconds every{600'000};
};

// The task: first cycle after `first`, then `every` after each cycle ends. Never returns.
asio::awaitable<void> ship_logs(std::shared_ptr<AppState> shared, asio::thread_pool& blocking,
                                std::filesystem::path log_path, std::filesystem::path place_path,
                                LogShipTimings timings = {});

}  // namespace tessavon
