#include "update/download.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/read_file.hpp"
#include "base/strict_json.hpp"
#include "base/web_origin.hpp"
#include "service/http_client.hpp"
#include "update/maker_site.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

std::string os_error(std::string_view step, int error) {
  return fmt::format("{}: {} (os error {})", step, std::strerror(error), error);
}

const nlohmann::json* string_at(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &*it;
}

// The archive's client, built outside the coroutine: GCC 12 mishandles
// temporaries made inside one.
net::HttpClient archive_client(asio::thread_pool& blocking, const DownloadSite& site) {
  net::tls_context();
  net::HttpClient client(blocking, site.deadline);
  client.set_redirect_policy(update_redirect_policy);
  if (site.proxies) client.set_proxy_resolver(site.proxies);
  return client;
}

std::optional<std::uint64_t> content_length(const net::http::fields& headers) {
  auto it = headers.find(net::http::field::content_length);
  if (it == headers.end()) return std::nullopt;
  const std::string_view text(it->value().data(), it->value().size());
  std::uint64_t value = 0;
  if (text.empty() || text.size() > 19) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<ArchiveOffer> read_archive_offer(std::string_view body) {
  auto json = parse_strict(body);
  if (!json || !json->is_object()) return std::nullopt;
  const auto* version = string_at(*json, "version");
  auto platforms = json->find("platforms");
  if (version == nullptr || platforms == json->end() || !platforms->is_object()) {
    return std::nullopt;
  }
  auto entry = platforms->find("linux-x86_64");
  if (entry == platforms->end() || !entry->is_object()) return std::nullopt;
  const auto* url = string_at(*entry, "url");
  const auto* signature = string_at(*entry, "signature");
  if (url == nullptr || signature == nullptr) return std::nullopt;
  return ArchiveOffer{std::string(trim_white(version->get<std::string>())), url->get<std::string>(),
                      signature->get<std::string>()};
}

bool is_linux_archive_address(std::string_view url) {
  if (!is_maker_page(url)) return false;
  auto parsed = parse_web_address(url);
  if (!parsed) return false;
  const std::string_view path = parsed->encoded_path();
  constexpr std::string_view kFolder = "/download/linux/";
  // The folder itself is no archive, and no step may climb out of it.
  return path.starts_with(kFolder) && path.size() > kFolder.size() &&
         path.find("/..") == std::string_view::npos && path.find('%') == std::string_view::npos;
}

Result<std::unique_ptr<ArchiveFile>> ArchiveFile::create(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return internal(os_error("the download's file could not be made", errno));
  return std::unique_ptr<ArchiveFile>(new ArchiveFile(fd));
}

ArchiveFile::~ArchiveFile() {
  if (map_ != nullptr) ::munmap(map_, size_);
  if (fd_ >= 0) ::close(fd_);
}

Status ArchiveFile::append(std::string_view chunk) {
  if (const int error = write_all(fd_, chunk)) {
    return internal(os_error("the download could not be written", error));
  }
  size_ += chunk.size();
  return {};
}

Result<std::string_view> ArchiveFile::bytes() {
  if (size_ == 0) return std::string_view();
  if (map_ == nullptr) {
    void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
    if (map == MAP_FAILED) return internal(os_error("the download could not be read", errno));
    map_ = map;
  }
  return std::string_view(static_cast<const char*>(map_), size_);
}

asio::awaitable<Result<std::unique_ptr<ArchiveFile>>> download_archive(asio::thread_pool& blocking,
                                                                       const DownloadSite& site,
                                                                       std::string url,
                                                                       std::filesystem::path folder,
                                                                       ProgressReport progress) {
  auto created = ArchiveFile::create(folder);
  if (!created) co_return internal(created.error());
  std::unique_ptr<ArchiveFile> file = std::move(created.value());

  // Why the body was stopped, when it was.
  std::optional<std::string> stopped;
  std::optional<std::uint64_t> length;
  unsigned status = 0;
  const std::uint64_t limit = site.limit;
  auto too_large = [] { return std::string("the setup is larger than 64 MB"); };
  net::BodySink sink;
  sink.stall = site.stall;
  sink.head = [&](unsigned answered, const net::http::fields& headers) {
    status = answered;
    if (answered < 200 || answered > 299) return false;
    length = content_length(headers);
    if (length && *length > limit) {
      stopped = too_large();
      return false;
    }
    progress(length ? std::optional<std::uint8_t>(0) : std::nullopt);
    return true;
  };
  sink.chunk = [&](std::string_view chunk) {
    if (file->size() + chunk.size() > limit) {
      stopped = too_large();
      return false;
    }
    Status written = file->append(chunk);
    if (!written) {
      stopped = written.error();
      return false;
    }
    if (length && *length > 0) {
      progress(
          static_cast<std::uint8_t>(std::min<std::uint64_t>(100, file->size() * 100 / *length)));
    }
    return true;
  };

  const net::HttpClient client = archive_client(blocking, site);
  net::HttpRequest request;
  request.url = std::move(url);
  net::HttpOutcome outcome = co_await client.send(std::move(request), std::move(sink));
  if (auto* error = std::get_if<net::TransportError>(&outcome)) {
    if (error->kind == net::FailureKind::Timeout) {
      co_return internal("the download took longer than 30 minutes");
    }
    co_return internal("the download stopped: " + error->text);
  }
  if (stopped) co_return internal(*stopped);
  if (status < 200 || status > 299) {
    co_return internal(fmt::format("the archive was answered {}", status));
  }
  if (length && file->size() != *length) {
    co_return internal(
        fmt::format("the download ended after {} of {} bytes", file->size(), *length));
  }
  co_return file;
}

}  // namespace tessavon::update
