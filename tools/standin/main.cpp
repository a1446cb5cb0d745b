// The stand-in service as a program, for `make run`: serves https on
// loopback with a test CA made at start, writes the CA certificate and the
// origin into the given folder, and runs until it is stopped.
//
//   tessavon-standin FOLDER   writes FOLDER/standin-ca.pem and FOLDER/standin-origin

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "standin/standin.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  std::filesystem::path folder = argv[1];
  std::filesystem::create_directories(folder);
  tessavon::standin::CertificateAuthority ca;
  auto issued = ca.issue({"localhost", "127.0.0.1", "::1"});
  tessavon::standin::Server server(
      {.tls = true, .certificate_pem = issued.certificate_pem, .key_pem = issued.key_pem});
  std::ofstream(folder / "standin-ca.pem") << ca.certificate_pem();
  std::ofstream(folder / "standin-origin") << server.origin();
  std::printf("stand-in service at %s\n", server.origin().c_str());
  std::fflush(stdout);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int signal = 0;
  sigwait(&set, &signal);
  return 0;
}
