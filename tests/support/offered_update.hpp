#pragma once
// A copy of this version installed in a private home folder, and the next
// version packed, signed and offered by the maker's site (the stand-in over
// https, reached through a tunnel), with the program's environment set to
// trust that key and site and to press "Restart and update" by itself. The
// update flow's tests and its benchmark start from here.

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "build_config.hpp"
#include "platform/linux/private_bus.hpp"
#include "platform/linux/program_session.hpp"
#include "support/maker_site.hpp"
#include "support/release.hpp"
#include "support/service_peer.hpp"
#include "support/temp_dir.hpp"

namespace tessavon::testing {

class OfferedUpdate {
 public:
  OfferedUpdate() {
    test_ca();  // sets SSL_CERT_FILE before the session copies the environment
    next = next_version();
    bus = std::make_unique<PrivateBus>();
    session = std::make_unique<ProgramSession>(bus->address());
    root = session->path("HOME", ".local/opt/tessavon");

    // This version installed as a release installs it.
    std::filesystem::create_directories(root / "bin");
    std::filesystem::create_directories(root / "share" / "tessavon");
    std::filesystem::copy_file(built("tessavon-updating"), root / "bin" / "tessavon");
    write_file(root / "VERSION", std::string(build::kVersion) + "\n");

    // The next version packed and signed as the maker does, and offered.
    std::filesystem::create_directories(dir / "keys");
    keys.make_key("maker");
    const auto out = dir / "release";
    pack_command = "bash '" TESSAVON_SOURCE_DIR "/scripts/pack-release' '" +
                   built("tessavon-updating-next").string() + "' " + next + " '" +
                   keys.secret_key("maker").string() + "' '" + out.string() + "' '" +
                   MakerSite::url("") + "' >/dev/null 2>'" + (dir / "pack.txt").string() + "'";
    packed = std::system(pack_command.c_str()) == 0;
    if (!packed) {
      refusal = read_file(dir / "pack.txt");
      return;
    }
    const std::string archive = "tessavon-" + next + "-linux-x86_64.tar.gz";
    archive_bytes = std::filesystem::file_size(out / archive);
    site.server().always("GET", "/desktop/latest-linux.json",
                         standin::Reply::json(200, read_file(out / "latest-linux.json")));
    standin::Reply archive_reply;
    archive_reply.body = read_file(out / archive);
    archive_reply.headers = {{"Content-Type", "application/gzip"}};
    site.server().always("GET", "/download/linux/" + archive, archive_reply);

    session->set_env("TESSAVON_TEST_UPDATER_KEY", keys.public_key("maker"));
    session->set_env("TESSAVON_TEST_MAKER_TUNNEL", site.tunnel());
    session->set_env("TESSAVON_TEST_UPDATE_NOW", "1");
    // No sound server: no other program's recording can count as a call
    // that holds the install back.
    session->set_env("PULSE_SERVER", "unix:" + (dir / "no-sound-server").string());
  }

  static std::filesystem::path built(const std::string& name) {
    return std::filesystem::path(TESSAVON_BINARY_DIR) / name;
  }
  // The installed program.
  std::filesystem::path program() const { return root / "bin" / "tessavon"; }

  TempDir dir;
  Minisign keys{dir / "keys"};
  MakerSite site;
  std::string next;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<ProgramSession> session;
  std::filesystem::path root;
  // Whether the next version was packed and signed, and how.
  bool packed = false;
  std::string pack_command;
  std::string refusal;               // why it was not packed
  std::uintmax_t archive_bytes = 0;  // the packed next version's size
};

}  // namespace tessavon::testing
