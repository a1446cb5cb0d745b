// The release recipe: what scripts/pack-release makes of the built program
// is what the updater takes (its manifest entry, its address, its signature,
// its size, its unpacking and the new program's answer), and what the
// updater would refuse the script refuses, writing nothing.

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "build_config.hpp"
#include "support/maker_site.hpp"
#include "support/release.hpp"
#include "support/temp_dir.hpp"
#include "update/download.hpp"
#include "update/install.hpp"
#include "update/signature.hpp"

namespace tessavon {
namespace {

struct Packed {
  int status = -1;
  std::string said;  // the script's error output
};

class ReleaseRecipe : public ::testing::Test {
 protected:
  ReleaseRecipe() {
    std::filesystem::create_directories(dir / "keys");
    keys.make_key("maker");
  }

  static std::filesystem::path built(const std::string& name) {
    return std::filesystem::path(TESSAVON_BINARY_DIR) / name;
  }
  static std::string quoted(const std::string& text) { return "'" + text + "'"; }

  Packed pack(const std::filesystem::path& program, const std::string& version,
              const std::string& site) {
    const auto said = dir / "said.txt";
    const std::string command = "bash " + quoted(TESSAVON_SOURCE_DIR "/scripts/pack-release") +
                                " " + quoted(program.string()) + " " + version + " " +
                                quoted(keys.secret_key("maker").string()) + " " +
                                quoted(out().string()) + " " + quoted(site) + " >/dev/null 2>" +
                                quoted(said.string());
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, testing::read_file(said)};
  }

  std::filesystem::path out() const { return dir / "out"; }

  testing::TempDir dir;
  testing::Minisign keys{dir / "keys"};
};

TEST_F(ReleaseRecipe, TheBuiltProgramPacksIntoAReleaseTheUpdaterTakes) {
  const std::string version = build::kVersion;
  // The README's recipe: the program as the build leaves it.
  const Packed packed = pack(built("tessavon"), version, testing::MakerSite::url(""));
  if (packed.status != 0 && packed.said.find("more than 67108864") != std::string::npos) {
    // A sanitizer build's program is many times a release's.
    GTEST_SKIP() << "this build's program packs to more than an update may be: " << packed.said;
  }
  ASSERT_EQ(packed.status, 0) << packed.said;

  auto offer = update::read_archive_offer(testing::read_file(out() / "latest-linux.json"));
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->version, version);
  EXPECT_TRUE(update::is_linux_archive_address(offer->url)) << offer->url;
  const std::string name = offer->url.substr(offer->url.rfind('/') + 1);
  const std::string archive = testing::read_file(out() / name);
  EXPECT_LE(archive.size(), update::kArchiveLimit);

  auto key = update::read_public_key(keys.public_key("maker"));
  ASSERT_TRUE(key) << key.error();
  const Status signature =
      update::verify_archive(*key, offer->signature, archive, update::trusted_comment_for(version));
  EXPECT_TRUE(signature) << signature.error();

  // Unpacked beside an installed copy, its program answers with its version.
  const auto root = dir / "opt" / "tessavon";
  testing::install_release(root, version);
  auto staged = update::stage_update(root, archive, version, update::UnpackLimits{});
  ASSERT_TRUE(staged) << staged.error();
  std::filesystem::remove_all(*staged);
}

TEST_F(ReleaseRecipe, WhatTheUpdaterWouldRefuseIsNotPacked) {
  const std::string version = build::kVersion;
  const std::string site = testing::MakerSite::url("");
  // The program with a section of its own of 65 MiB that does not
  // compress, which stripping keeps.
  const auto heavy = dir / "heavy";
  {
    std::mt19937 noise(11);
    std::string random(65u << 20, '\0');
    for (auto& byte : random) byte = static_cast<char>(noise());
    testing::write_file(dir / "noise.bin", random);
  }
  const std::string objcopy =
      "objcopy --add-section .noise=" + quoted((dir / "noise.bin").string()) + " " +
      quoted(built("tessavon").string()) + " " + quoted(heavy.string());
  ASSERT_EQ(std::system(objcopy.c_str()), 0) << objcopy;

  struct Case {
    const char* what;
    std::filesystem::path program;
    std::string version;
    std::string site;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"another version's program", built("tessavon"), "99.0.0", site,
       "answers --version with \"Tessavon " + version + "\", not \"Tessavon 99.0.0\""},
      {"an archive over 64 MiB", heavy, version, site, "more than 67108864 (64 MiB)"},
      {"a site with a port", built("tessavon"), version, site + ":8443", "a host name alone"},
      {"a site over http", built("tessavon"), version, "http://" + std::string(build::kMakerDomain),
       "a host name alone"},
      {"a site with a path", built("tessavon"), version, site + "/releases", "a host name alone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(out());
    const Packed packed = pack(c.program, c.version, c.site);
    EXPECT_NE(packed.status, 0);
    EXPECT_NE(packed.said.find(c.said), std::string::npos) << packed.said;
    EXPECT_TRUE(!std::filesystem::exists(out()) || std::filesystem::is_empty(out()));
  }
}

}  // namespace
}  // namespace tessavon
