#pragma once
// Reading a whole file and writing a whole buffer, without exceptions.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tessavon {

// Kept files are small; anything larger is not one of them.
inline constexpr std::size_t kReadFileLimit = 4u << 20;

// The whole content of the regular file at `path` (a symbolic link to one is
// followed), or none when it cannot be read: absent, no permission, a read
// error, larger than kReadFileLimit, or not a regular file (a folder, a
// named pipe, a device), which is never waited on.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

// Writes all of `bytes` to `fd` (a write cut short by a signal goes on); 0
// or the system's error number.
int write_all(int fd, std::string_view bytes);

}  // namespace tessavon
