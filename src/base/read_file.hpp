#pragma once
// Reading a whole file without exceptions.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tessavon {

// Kept files are small; anything larger is not one of them.
inline constexpr std::size_t kReadFileLimit = 4u << 20;

// The whole content of the regular file at `path` (a symbolic link to one is
// followed), or none when it cannot be read: absent, no permission, a read
// error, larger than kReadFileLimit, or not a regular file (a folder, a
// named pipe, a device), which is never waited on.
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tessavon
