#pragma once
// Reading a whole file without exceptions.

#include <filesystem>
#include <optional>
#include <string>

namespace tessavon {

// The whole content of the file at `path`, or none when it cannot be read
// (absent, a folder, no permission, a read error).
std::optional<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace tessavon
