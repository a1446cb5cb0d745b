#pragma once
// The update archive's download: the manifest's Linux entry, the archive's
// address rule, and the archive streamed into a nameless file beside the
// installed folder, capped at 64 MiB, with its progress reported as it goes.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/result.hpp"
#include "platform/proxy_resolver.hpp"

namespace tessavon::update {

namespace asio = boost::asio;

// The archive is refused above this size.
inline constexpr std::uint64_t kArchiveLimit = 67'108'864;

// What the manifest says of the Linux archive.
struct ArchiveOffer {
  std::string version;    // trimmed
  std::string url;        // the archive's address
  std::string signature;  // base64 of the .minisig text
};

// The version and the "linux-x86_64" entry of `platforms` (its "url" and
// "signature", both strings) of a manifest object; none when the body is not
// valid JSON, gives a key twice or lacks one of them.
std::optional<ArchiveOffer> read_archive_offer(std::string_view body);

// Whether `url` is a maker page whose path lies under "/download/linux/".
bool is_linux_archive_address(std::string_view url);

// The downloaded archive: a file with no name (it goes with its last
// handle, so no crash leaves it behind), mapped for reading.
class ArchiveFile {
 public:
  // A new empty file in `folder`.
  static Result<std::unique_ptr<ArchiveFile>> create(const std::filesystem::path& folder);
  ~ArchiveFile();
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Appends `chunk`; the error names the write's failure.
  Status append(std::string_view chunk);
  std::uint64_t size() const { return size_; }
  // The whole file, mapped once everything is written.
  Result<std::string_view> bytes();

 private:
  explicit ArchiveFile(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
  void* map_ = nullptr;
};

struct DownloadSite {
  // None: the desktop's proxies. A test routes the maker's host through one.
  std::shared_ptr<platform::ProxyResolver> proxies;
  // The whole download's time limit.
  std::chrono::milliseconds deadline = std::chrono::minutes(30);
  // The longest the download waits for its next bytes.
  std::chrono::milliseconds stall = std::chrono::seconds(30);
  std::uint64_t limit = kArchiveLimit;
};

// Called with the share received so far, none while the length is unknown.
using ProgressReport = std::function<void(std::optional<std::uint8_t> percent)>;

// Downloads `url` into a new file in `folder`, following only the update
// redirects. The error is a reason for the log: an answer outside 2xx, a
// body larger than the limit (announced or received), one that ends before
// its announced length, the deadline, a stall, or a write that failed (disk
// full).
asio::awaitable<Result<std::unique_ptr<ArchiveFile>>> download_archive(asio::thread_pool& blocking,
                                                                       const DownloadSite& site,
                                                                       std::string url,
                                                                       std::filesystem::path folder,
                                                                       ProgressReport progress);

}  // namespace tessavon::update
