#pragma once
// The installed folder and its replacement: where the running copy is
// installed and whether it can be replaced there, the downloaded archive
// unpacked into a staging folder beside it, the two folders exchanged in one
// step, and the words a failure is shown in.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "update/unpack.hpp"

namespace tessavon::update {

// The installed folder's marker, holding the version.
inline constexpr std::string_view kVersionFile = "VERSION";

// The folder a program at `program` ("<root>/bin/tessavon") is installed in:
// its folder's folder, which must hold the version file. The error is a
// reason for the log.
Result<std::filesystem::path> install_root_of(const std::filesystem::path& program);

// None when `root` can be replaced where it is; else the sentence for the
// user (the folder or the one holding it is read-only or not writable).
std::optional<std::string> cannot_replace(const std::filesystem::path& root);

// The words for a failed install step with the system's error number:
// a read-only file system, another file system or a busy folder give the
// advice to install in the home folder, a refusal gives the permission
// words, anything else "{step}: {the system's text} (os error N)".
std::string install_error_words(int error, std::string_view step);

// How long a staged program may take to answer `--version`.
inline constexpr std::chrono::seconds kStagedAnswerWithin{10};

// Unpacks `archive` into a new staging folder beside `root`, and checks that
// its version file says `version`, that it holds the program, and that the
// program runs here and answers `--version` with that version within
// `answer_within`. On any failure the staging folder is removed and the
// error is the sentence to show.
Result<std::filesystem::path> stage_update(
    const std::filesystem::path& root, std::string_view archive, std::string_view version,
    const UnpackLimits& limits, std::chrono::milliseconds answer_within = kStagedAnswerWithin);

// Exchanges the staged folder with the installed one in one step; the old
// one is then at `staging`. The error is the sentence to show.
Status swap_in(const std::filesystem::path& root, const std::filesystem::path& staging);

// Removes staging folders and old copies an earlier install left beside
// `root` (a crash between the steps); gives how many.
std::size_t remove_leftovers(const std::filesystem::path& root);

}  // namespace tessavon::update
