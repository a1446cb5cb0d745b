#pragma once
// Releases for the updater's tests: minisign keys and signatures made with
// Debian's minisign, and gzip-compressed tar archives written entry by
// entry (hostile ones included).

#include <filesystem>
#include <string>
#include <vector>

namespace tessavon::testing {

// Standard padded base64.
std::string base64(const std::string& bytes);

// Key pairs and signatures made by the minisign tool in a folder.
class Minisign {
 public:
  explicit Minisign(std::filesystem::path folder) : folder_(std::move(folder)) {}
  // Key pair `name`, without a password.
  void make_key(const std::string& name) const;
  // Base64 of the .minisig file of `archive` signed with key `name`.
  std::string sign(const std::string& name, const std::string& archive, const std::string& comment,
                   bool legacy = false) const;
  // Base64 of the public-key file of `name`.
  std::string public_key(const std::string& name) const;
  // The secret-key file of `name`.
  std::filesystem::path secret_key(const std::string& name) const { return path(name + ".key"); }

 private:
  std::string path(const std::string& name) const { return (folder_ / name).string(); }
  std::filesystem::path folder_;
};

struct TarEntry {
  enum class Kind { File, Folder, Symlink, Hardlink, Device };
  std::string path;
  Kind kind = Kind::File;
  std::string data;  // a file's
  unsigned mode = 0644;
  std::string link;  // a link's target
  // The size the header gives, when it differs from the data's (0: the data's).
  std::uint64_t size = 0;
};

// A gzip-compressed tar of `entries`, in their order.
std::string tar_gz(const std::vector<TarEntry>& entries);

// The entries of a release of `version`: bin/tessavon, share/tessavon/ and VERSION.
std::vector<TarEntry> release_entries(const std::string& version);

// An installed copy of `version` at `root` (its release's files).
void install_release(const std::filesystem::path& root, const std::string& version);

// The names in `folder` (not below it), sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);

}  // namespace tessavon::testing
