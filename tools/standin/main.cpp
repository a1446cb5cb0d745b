// The stand-in service as a program, for `make run`: serves https (and its
// WebSockets, on the same port) on loopback with a test CA made at start, writes the CA certificate
// and the origin into the given folder, and runs until it is stopped.
//
//   tessavon-standin FOLDER [SETTINGS] [--live-flood EVERY_MS FOR_S AFTER_S]
//                    [--large-final BYTES AFTER_S] [--http PORT]
//
// writes FOLDER/standin-ca.pem and FOLDER/standin-origin (removed again when
// it is stopped); with SETTINGS (a settings.json path) it also points that
// file's app_origin at the stand-in, keeping the file's other keys. Each file
// is written whole, the origin file last, once the others are there. With
// --http it serves plain http on 127.0.0.1:PORT instead (the web view trusts
// no CA of ours); a port already taken (most often by the stand-in of an
// earlier `make run`, whose origin file is in FOLDER) is said, and it ends
// with status 0, touching no file.
// It serves the portal's pages with the meetings it recorded, kept in FOLDER
// from one run to the next (meetings.hpp),
// writes their live transcript, prints one line for each event it receives,
// and serves the tests' pages too (portal_pages.hpp).

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <nlohmann/json.hpp>

#include "standin/meetings.hpp"
#include "standin/portal_pages.hpp"
#include "standin/standin.hpp"

int main(int argc, char** argv) {
  // --live-flood EVERY_MS FOR_S AFTER_S, anywhere after the folder: the
  // benchmark's flood of live-transcript lines (meetings.hpp).
  tessavon::standin::LiveFlood flood;
  for (int i = 2; i + 3 < argc; ++i) {
    if (std::string(argv[i]) != "--live-flood") continue;
    flood.every = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    flood.length = std::chrono::seconds(std::stoi(argv[i + 2]));
    flood.after = std::chrono::seconds(std::stoi(argv[i + 3]));
    for (int j = i; j + 4 < argc; ++j) argv[j] = argv[j + 4];
    argc -= 4;
    break;
  }
  // --large-final BYTES AFTER_S, anywhere after the folder: one long final
  // line on each recording's audio socket (meetings.hpp).
  tessavon::standin::LargeFinal large_final;
  for (int i = 2; i + 2 < argc; ++i) {
    if (std::string(argv[i]) != "--large-final") continue;
    large_final.bytes = std::stoul(argv[i + 1]);
    large_final.after = std::chrono::seconds(std::stoi(argv[i + 2]));
    for (int j = i; j + 3 < argc; ++j) argv[j] = argv[j + 3];
    argc -= 3;
    break;
  }
  std::uint16_t http_port = 0;
  if (argc >= 4 && std::string(argv[argc - 2]) == "--http") {
    http_port = static_cast<std::uint16_t>(std::stoi(argv[argc - 1]));
    argc -= 2;
  }
  // An option-like first argument is a mistake, not a folder to make.
  if ((argc != 2 && argc != 3) || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: %s FOLDER [SETTINGS] [--http PORT]\n", argv[0]);
    return 2;
  }
  // Blocked before the servers' threads start, which inherit the mask: the
  // stop signals reach only the `sigwait` below.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  tessavon::standin::CertificateAuthority ca;
  auto issued = ca.issue({"localhost", "127.0.0.1", "::1"});
  tessavon::standin::ServerOptions options{
      .tls = true, .certificate_pem = issued.certificate_pem, .key_pem = issued.key_pem};
  if (http_port != 0) options = {.tls = false, .port = http_port};
  std::optional<tessavon::standin::Server> listening;
  try {
    listening.emplace(options);
  } catch (const boost::system::system_error& error) {
    // Most often the stand-in of an earlier `make run` still serves there
    // (its origin file says so): it is left to it, with its files.
    if (error.code() != boost::asio::error::address_in_use) throw;
    const std::string origin = "http://127.0.0.1:" + std::to_string(http_port);
    std::string served;
    std::getline(std::ifstream(folder / "standin-origin"), served);
    if (served == origin) {
      std::printf(
          "a stand-in service started before already serves %s, so this one leaves it to it\n",
          origin.c_str());
    } else {
      std::printf(
          "the port %u of 127.0.0.1 is taken by another program, so no stand-in service starts "
          "there\n",
          static_cast<unsigned>(http_port));
    }
    return 0;
  }
  tessavon::standin::Server& server = *listening;
  // Another loopback address stands in for every site that is not the service's.
  tessavon::standin::Server outside({.tls = false, .address = "127.0.0.2"});
  tessavon::standin::serve_portal_pages(server, outside);
  tessavon::standin::Meetings meetings(
      [](const std::string& line) {
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        localtime_r(&now, &local);
        char at[16];
        std::strftime(at, sizeof at, "%H:%M:%S", &local);
        std::printf("%s stand-in: %s\n", at, line.c_str());
        std::fflush(stdout);
      },
      folder, flood, large_final);
  meetings.serve(server);
  // Each file is written whole, and the origin file last: whoever waits for
  // it (`make run`, the tests) finds the others complete.
  auto write = [](const std::filesystem::path& path, const std::string& bytes) {
    if (tessavon::standin::write_whole_file(path, bytes)) return true;
    std::fprintf(stderr, "the stand-in service could not write %s\n", path.c_str());
    return false;
  };
  bool written = true;
  if (argc == 3) {
    std::filesystem::path settings_path = argv[2];
    nlohmann::json settings = nlohmann::json::object();
    if (std::ifstream in(settings_path); in) {
      std::stringstream text;
      text << in.rdbuf();
      auto parsed = nlohmann::json::parse(text.str(), nullptr, false);
      if (parsed.is_object()) settings = parsed;
    }
    settings["app_origin"] = server.origin();
    std::error_code ignored;
    std::filesystem::create_directories(settings_path.parent_path(), ignored);
    written = write(settings_path, settings.dump(2) + "\n");
  }
  written = written && write(folder / "standin-ca.pem", ca.certificate_pem()) &&
            write(folder / "standin-origin", server.origin());
  if (!written) {
    meetings.close();
    return 1;
  }
  std::printf("stand-in service at %s: sign in on its page with any e-mail address\n",
              server.origin().c_str());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&set, &signal);
  meetings.close();
  // Its origin file goes with it: a later `make run` waits for a fresh one.
  std::error_code ignored;
  std::filesystem::remove(folder / "standin-origin", ignored);
  return 0;
}
