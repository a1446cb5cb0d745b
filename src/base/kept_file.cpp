#include "base/kept_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/read_file.hpp"

namespace tessavon {
namespace {

std::shared_ptr<spdlog::logger> kept_file_logger() {
  return log::get("base::kept_file");
}

Error system_error(int code) {
  return internal(std::strerror(code));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Status make_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(folder, ec)) return {};
  if (auto parent = folder.parent_path(); parent != folder) {
    if (auto made = make_private_folder(parent); !made) return made;
  }
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return system_error(errno);
  return {};
}

namespace {

// The file that a write of `path` replaces: `path` itself, or the target of
// a symbolic link there.
Result<std::filesystem::path> written_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return path;
    return system_error(errno);
  }
  if (S_ISREG(info.st_mode)) return path;
  if (!S_ISLNK(info.st_mode)) return internal("it is not a regular file");
  std::error_code ec;
  auto target = std::filesystem::canonical(path, ec);
  if (ec) return internal("it is a symbolic link that leads nowhere");
  if (::stat(target.c_str(), &info) != 0) return system_error(errno);
  if (!S_ISREG(info.st_mode))
    return internal("it is a symbolic link to something other than a file");
  return target;
}

// The temporary of a write of `kept` is named ".{kept}.tessavon-save-" and
// six letters or digits (mkstemp's): a name only this program makes, so that
// a clean-up never takes a file of the user's, such as "settings.json.backup".
constexpr std::string_view kTemporaryMarker = ".tessavon-save-";
constexpr std::size_t kRandomPart = 6;

std::string temporary_prefix(std::string_view kept) {
  return "." + std::string(kept) + std::string(kTemporaryMarker);
}

bool temporary_name_of(std::string_view name, std::string_view kept) {
  const std::string prefix = temporary_prefix(kept);
  if (name.size() != prefix.size() + kRandomPart || name.substr(0, prefix.size()) != prefix) {
    return false;
  }
  for (char c : name.substr(prefix.size())) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// The whole file written beside and renamed over `kept`; when `durable`, the
// file and then the rename are flushed to disk.
Status write_whole_file(const std::filesystem::path& kept, std::string_view bytes, bool durable) {
  auto resolved = written_file(kept);
  if (!resolved) return Error{resolved.error()};
  const std::filesystem::path& path = *resolved;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  if (auto made = make_private_folder(folder); !made) return made;

  std::string temp =
      (folder / (temporary_prefix(path.filename().string()) + std::string(kRandomPart, 'X')))
          .string();
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  Fd fd(::mkstemp(name.data()));  // mode 0600
  if (fd.get() < 0) return system_error(errno);
  auto discard = [&](int code) {
    ::unlink(name.data());
    return system_error(code);
  };

  if (const int error = write_all(fd.get(), bytes)) return discard(error);
  if (durable && ::fsync(fd.get()) != 0) return discard(errno);
  if (::close(fd.release()) != 0) return discard(errno);
  if (::rename(name.data(), path.c_str()) != 0) return discard(errno);
  if (!durable) return {};

  // Make the rename itself durable.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

}  // namespace

Status write_kept_file(const std::filesystem::path& kept, std::string_view bytes) {
  return write_whole_file(kept, bytes, true);
}

Status write_session_file(const std::filesystem::path& path, std::string_view bytes) {
  return write_whole_file(path, bytes, false);
}

std::size_t remove_kept_file_temporaries(const std::filesystem::path& kept) {
  auto resolved = written_file(kept);
  if (!resolved) return 0;
  const auto& path = *resolved;
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const std::string name = path.filename().string();
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& entry = it->path();
    if (!temporary_name_of(entry.filename().string(), name)) continue;
    struct stat info {};
    if (::lstat(entry.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (::unlink(entry.c_str()) == 0) {
      ++removed;
      kept_file_logger()->info("removed {}, left by a save that was cut short", entry.string());
    } else {
      kept_file_logger()->warn("{}, left by a save that was cut short, could not be removed: {}",
                               entry.string(), std::strerror(errno));
    }
  }
  return removed;
}

}  // namespace tessavon
