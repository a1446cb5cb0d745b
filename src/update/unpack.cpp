#include "update/unpack.hpp"

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/loaded_library.hpp"
#include "base/read_file.hpp"

namespace tessavon::update {
namespace {

std::string os_error_text(std::string_view step, int error) {
  return fmt::format("{}: {} (os error {})", step, std::strerror(error), error);
}

// libarchive, loaded at the first unpacking: only an update needs it, and
// loaded with the program it brought five libraries to every start.
constexpr const char* kArchiveLibrary = "libarchive.so.13";

#define TESSAVON_ARCHIVE_FUNCTIONS(F) \
  F(archive_entry_filetype)           \
  F(archive_entry_hardlink)           \
  F(archive_entry_pathname)           \
  F(archive_entry_perm)               \
  F(archive_entry_size)               \
  F(archive_entry_size_is_set)        \
  F(archive_error_string)             \
  F(archive_read_data)                \
  F(archive_read_free)                \
  F(archive_read_new)                 \
  F(archive_read_next_header)         \
  F(archive_read_open_memory)         \
  F(archive_read_support_filter_gzip) \
  F(archive_read_support_format_tar)

struct ArchiveLibrary {
  TESSAVON_ARCHIVE_FUNCTIONS(TESSAVON_LIBRARY_POINTER)
};

const Result<ArchiveLibrary>& archive_library() {
  static const Result<ArchiveLibrary> library = load_library_table<ArchiveLibrary>(
      kArchiveLibrary, [](LibraryFunctions& functions, ArchiveLibrary& table) {
        TESSAVON_ARCHIVE_FUNCTIONS(TESSAVON_LIBRARY_FIND)
      });
  return library;
}

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;

EntryKind kind_of(mode_t type) {
  if (type == AE_IFREG) return EntryKind::File;
  if (type == AE_IFDIR) return EntryKind::Folder;
  return EntryKind::Other;
}

// Writes the entry's data to a new file at `path` (never through a link:
// the folder holds only what this unpacking made).
Status write_file(const ArchiveLibrary& la, struct archive* reader,
                  const std::filesystem::path& path, unsigned mode, std::uint64_t& written,
                  std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return internal(os_error_text("a file of the update could not be made", errno));
  std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* f) {
    ::close(*f);
    delete f;
  });
  char buffer[64 * 1024];
  for (;;) {
    const la_ssize_t got = la.archive_read_data(reader, buffer, sizeof buffer);
    if (got < 0)
      return internal(std::string("the archive is broken: ") + la.archive_error_string(reader));
    if (got == 0) break;
    written += static_cast<std::uint64_t>(got);
    if (written > limit) return internal("the archive unpacks to more than its limit");
    if (const int error = write_all(fd, std::string_view(buffer, static_cast<std::size_t>(got)))) {
      return internal(os_error_text("a file of the update could not be written", error));
    }
  }
  if (::fsync(fd) != 0)
    return internal(os_error_text("a file of the update could not be saved", errno));
  // The mode again: the process's umask narrowed the one given to open.
  if (::fchmod(fd, mode) != 0)
    return internal(os_error_text("a file's mode could not be set", errno));
  return {};
}

}  // namespace

Result<std::string> entry_path(std::string_view name) {
  if (name.starts_with("/")) return internal("an entry has an absolute path");
  std::string out;
  while (!name.empty()) {
    const auto end = name.find('/');
    const std::string_view step = name.substr(0, end);
    name.remove_prefix(end == std::string_view::npos ? name.size() : end + 1);
    if (step.empty()) continue;
    if (step == "." && out.empty() && !name.empty()) continue;  // a leading "./"
    if (step == "." || step == "..") return internal("an entry's path has a \".\" or \"..\" step");
    for (unsigned char c : step) {
      if (c < 0x20 || c == 0x7f || c == '\\') {
        return internal("an entry's path has a backslash or a control character");
      }
    }
    if (!out.empty()) out += '/';
    out += step;
  }
  if (out.empty()) return internal("an entry has an empty path");
  return out;
}

unsigned entry_mode(unsigned archive_mode, EntryKind kind) {
  if (kind == EntryKind::Folder) return 0755;
  return (archive_mode & 0100) != 0 ? 0755 : 0644;
}

Status unpack_archive(std::string_view archive, const std::filesystem::path& into,
                      const UnpackLimits& limits) {
  const auto& library = archive_library();
  if (!library) return internal("the archive reader could not be loaded: " + library.error());
  const ArchiveLibrary& la = *library;
  Reader reader(la.archive_read_new(), la.archive_read_free);
  if (!reader) return internal("the archive reader could not be made");
  la.archive_read_support_filter_gzip(reader.get());
  la.archive_read_support_format_tar(reader.get());
  if (la.archive_read_open_memory(reader.get(), archive.data(), archive.size()) != ARCHIVE_OK) {
    return internal(std::string("the archive is not a gzip tar: ") +
                    la.archive_error_string(reader.get()));
  }
  std::set<std::string> seen;
  std::uint64_t written = 0;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int next = la.archive_read_next_header(reader.get(), &entry);
    if (next == ARCHIVE_EOF) break;
    if (next != ARCHIVE_OK) {
      return internal(std::string("the archive is broken: ") +
                      la.archive_error_string(reader.get()));
    }
    if (seen.size() >= limits.entries) return internal("the archive has too many entries");
    const char* raw = la.archive_entry_pathname(entry);
    auto path = entry_path(raw == nullptr ? "" : raw);
    if (!path) return internal(path.error());
    const EntryKind kind = kind_of(la.archive_entry_filetype(entry));
    if (kind == EntryKind::Other || la.archive_entry_hardlink(entry) != nullptr) {
      return internal("the archive has an entry that is neither a file nor a folder: " + *path);
    }
    if (!seen.insert(*path).second) return internal("the archive names an entry twice: " + *path);
    const unsigned mode = entry_mode(la.archive_entry_perm(entry), kind);
    const std::filesystem::path target = into / *path;
    // Folders on the way are made as plain folders; an entry under a file
    // fails to be made.
    std::error_code error;
    std::filesystem::create_directories(target.parent_path(), error);
    if (error) {
      return internal(os_error_text("a folder of the update could not be made", error.value()));
    }
    if (kind == EntryKind::Folder) {
      if (::mkdir(target.c_str(), mode) != 0 && errno != EEXIST) {
        return internal(os_error_text("a folder of the update could not be made", errno));
      }
      struct stat info {};
      if (::lstat(target.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        return internal("the archive names a file and a folder alike: " + *path);
      }
      continue;
    }
    if (la.archive_entry_size_is_set(entry) &&
        static_cast<std::uint64_t>(la.archive_entry_size(entry)) > limits.bytes - written) {
      return internal("the archive unpacks to more than its limit");
    }
    Status wrote = write_file(la, reader.get(), target, mode, written, limits.bytes);
    if (!wrote) return wrote;
  }
  return {};
}

}  // namespace tessavon::update
