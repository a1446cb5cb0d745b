#pragma once
// The update archive unpacked into a staging folder: regular files and
// folders only, each at a relative, normalised path inside the folder, with
// plain modes, and a cap on the number of entries and on the bytes written.
// Links, devices, paths that climb out and repeated entries are refused.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tessavon::update {

struct UnpackLimits {
  std::size_t entries = 20'000;
  std::uint64_t bytes = 512ull << 20;
};

// The kinds of archive entries the unpacking tells apart.
enum class EntryKind { File, Folder, Other };

// The entry's path as it will be written inside the staging folder: a
// leading "./" and repeated or trailing slashes dropped. The error (a reason
// for the log) for an empty or absolute path, a "." or ".." step, a
// backslash or a control character.
Result<std::string> entry_path(std::string_view name);

// The mode a written entry gets: read and write for the owner, read for the
// others, and execute for all where the archive gives it to the owner;
// setuid, setgid and sticky are never kept.
unsigned entry_mode(unsigned archive_mode, EntryKind kind);

// Unpacks the gzip-compressed tar `archive` into the existing, empty folder
// `into`. On an error (a refused entry, a broken archive, a cap passed, a
// write that failed) what was written stays for the caller to remove.
Status unpack_archive(std::string_view archive, const std::filesystem::path& into,
                      const UnpackLimits& limits);

}  // namespace tessavon::update
