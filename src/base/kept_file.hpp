#pragma once
// Files the program keeps between runs (settings.json, state.json, ...):
// the value in memory is the truth, and the file is a copy of it written whole.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "base/result.hpp"

namespace tessavon {

// Writes `bytes` as the whole file at `path`: a temporary file in the same
// folder is written, flushed to disk and renamed over the old one, so a crash
// leaves either the old or the new file, never a torn one. Missing folders are
// made with mode 0700; the file gets mode 0600. A symbolic link at `path`
// (a dotfiles folder) is written through: its target is replaced and the link
// stays. Something other than a regular file there, or a link that leads
// nowhere, is left alone and gives an error. The error is the system's.
Status write_kept_file(const std::filesystem::path& path, std::string_view bytes);

// Writes `bytes` as the whole file at `path` as `write_kept_file` does, so
// that a reader never sees a torn file, but without waiting for the disk:
// for files that live no longer than the session (the tray's icons in the
// runtime folder), which nothing needs to find again after a crash.
Status write_session_file(const std::filesystem::path& path, std::string_view bytes);

// Removes the temporary files that interrupted writes of the kept file at
// `path` left beside it (or beside its link's target): exactly the names
// `write_kept_file` makes, "." and the file's name, ".tessavon-save-" and six
// letters or digits; each removal is logged. Other names are never touched
// (a user's "settings.json.backup" stays). Gives how many were removed.
std::size_t remove_kept_file_temporaries(const std::filesystem::path& path);

// Makes `folder` and its missing parents with mode 0700.
Status make_private_folder(const std::filesystem::path& folder);

// A kept file's path and its value behind a reader-writer lock, with one
// writer of the file at a time that always writes the newest value, so that
// after concurrent changes the file holds what memory holds.
template <class T>
class KeptFile {
 public:
  KeptFile(std::filesystem::path path, T value)
      : path_(std::move(path)), value_(std::move(value)) {}
  KeptFile(const KeptFile&) = delete;
  KeptFile& operator=(const KeptFile&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A copy of the value, taken under the read lock.
  T snapshot() const {
    std::shared_lock lock(lock_);
    return value_;
  }

  // Applies `change(T&)` under the write lock and gives a copy of the result.
  template <class F>
  T change(F&& change) {
    std::unique_lock lock(lock_);
    std::forward<F>(change)(value_);
    ++version_;
    return value_;
  }

  // Writes the newest value with `write(const T&)` unless it is already on
  // disk. The value lock is not held while `write` runs.
  template <class W>
  void save(W&& write) {
    std::lock_guard writer(write_lock_);
    T copy;
    std::uint64_t version;
    {
      std::shared_lock lock(lock_);
      if (version_ == written_) return;
      copy = value_;
      version = version_;
    }
    std::forward<W>(write)(copy);
    written_ = version;
  }

 private:
  const std::filesystem::path path_;
  mutable std::shared_mutex lock_;
  T value_;
  std::uint64_t version_ = 0;  // raised by every change, under lock_
  std::mutex write_lock_;
  std::uint64_t written_ = 0;  // the version last handed to a write, under write_lock_
};

}  // namespace tessavon
