#include "support/release.hpp"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

#include <archive.h>
#include <archive_entry.h>

#include "support/temp_dir.hpp"

namespace tessavon::testing {
namespace {

void run(const std::string& command) {
  if (std::system((command + " >/dev/null 2>&1 </dev/null").c_str()) != 0) {
    throw std::runtime_error("failed: " + command);
  }
}

}  // namespace

std::string base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) |
                   std::uint8_t(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += alphabet[(n >> s) & 63];
  }
  if (i + 1 == bytes.size()) {
    const auto n = std::uint8_t(bytes[i]) << 16;
    out += alphabet[(n >> 18) & 63];
    out += alphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const auto n = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += alphabet[(n >> s) & 63];
    out += "=";
  }
  return out;
}

void Minisign::make_key(const std::string& name) const {
  run("minisign -G -W -p " + path(name + ".pub") + " -s " + path(name + ".key"));
}

std::string Minisign::sign(const std::string& name, const std::string& archive,
                           const std::string& comment, bool legacy) const {
  write_file(folder_ / "archive", archive);
  run(std::string("minisign -S") + (legacy ? " -l" : "") + " -s " + path(name + ".key") + " -m " +
      path("archive") + " -t '" + comment + "'");
  return base64(read_file(folder_ / "archive.minisig"));
}

std::string Minisign::public_key(const std::string& name) const {
  return base64(read_file(folder_ / (name + ".pub")));
}

std::string tar_gz(const std::vector<TarEntry>& entries) {
  std::unique_ptr<struct archive, decltype(&archive_write_free)> writer(archive_write_new(),
                                                                        archive_write_free);
  archive_write_add_filter_gzip(writer.get());
  archive_write_set_format_pax_restricted(writer.get());
  std::string out(64u << 20, '\0');
  std::size_t used = 0;
  archive_write_set_bytes_in_last_block(writer.get(), 1);
  if (archive_write_open_memory(writer.get(), out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error("the test archive could not be opened");
  }
  for (const auto& e : entries) {
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               archive_entry_free);
    archive_entry_set_pathname(entry.get(), e.path.c_str());
    archive_entry_set_perm(entry.get(), e.mode);
    switch (e.kind) {
      case TarEntry::Kind::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), e.size != 0 ? e.size : e.data.size());
        break;
      case TarEntry::Kind::Folder:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Kind::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_set_symlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Kind::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_hardlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Kind::Device:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), 0x0103);
        break;
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      throw std::runtime_error("the test archive refused " + e.path);
    }
    if (e.kind == TarEntry::Kind::File) {
      if (e.size > e.data.size()) {
        // A size bomb: zeros up to the header's size, written in pieces.
        const std::string zeros(1u << 20, '\0');
        for (std::uint64_t left = e.size; left > 0;) {
          const std::size_t piece =
              static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
          archive_write_data(writer.get(), zeros.data(), piece);
          left -= piece;
        }
      } else {
        archive_write_data(writer.get(), e.data.data(), e.data.size());
      }
    }
  }
  archive_write_close(writer.get());
  out.resize(used);
  return out;
}

std::vector<TarEntry> release_entries(const std::string& version) {
  using Kind = TarEntry::Kind;
  return {
      {"bin", Kind::Folder, "", 0755, "", 0},
      {"bin/tessavon", Kind::File, "#!/bin/sh\necho \"Tessavon " + version + "\"\n", 0755, "", 0},
      {"share/tessavon/tessavon.desktop", Kind::File, "[Desktop Entry]\n", 0644, "", 0},
      {"VERSION", Kind::File, version + "\n", 0644, "", 0},
  };
}

void install_release(const std::filesystem::path& root, const std::string& version) {
  for (const auto& entry : release_entries(version)) {
    if (entry.kind == TarEntry::Kind::Folder) {
      std::filesystem::create_directories(root / entry.path);
    } else {
      write_file(root / entry.path, entry.data);
    }
  }
}

std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tessavon::testing
