#pragma once
// The stand-in service: a small HTTP and HTTPS server on loopback that
// answers what the program asks of the meeting-notes service. Tests script
// its answers (status, body, delays, a trickled body, a dropped connection,
// silence) and read back what it received; `make run` uses its defaults.
// New endpoints go into `default_reply` in standin.cpp.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>

namespace tessavon::standin {

class SocketServer;

// A test certificate authority made at run time, and the certificates it issues.
class CertificateAuthority {
 public:
  explicit CertificateAuthority(const std::string& name = "Tessavon stand-in test CA");
  ~CertificateAuthority();
  CertificateAuthority(const CertificateAuthority&) = delete;
  CertificateAuthority& operator=(const CertificateAuthority&) = delete;

  const std::string& certificate_pem() const { return ca_pem_; }

  struct Issued {
    std::string certificate_pem;
    std::string key_pem;
  };
  // A server certificate for `names` (host names or IP addresses).
  Issued issue(const std::vector<std::string>& names) const;
  // A certificate for `names` signed by itself (trusted by no one).
  static Issued self_signed(const std::vector<std::string>& names);

 private:
  void* key_ = nullptr;   // EVP_PKEY*
  void* cert_ = nullptr;  // X509*
  std::string ca_pem_;
};

struct Received {
  std::string method;
  std::string target;                          // as sent: path and query
  std::string path;                            // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  bool secure = false;
};

struct Reply {
  enum class Mode {
    Answer,   // send the answer
    Silent,   // read the request, then never answer (the connection stays open)
    Drop,     // read the request, then close the connection without a word
    Trickle,  // send the head, then the body one byte every `trickle_every`
  };
  unsigned status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Mode mode = Mode::Answer;
  std::chrono::milliseconds delay{0};  // before answering
  std::chrono::milliseconds trickle_every{200};
  // The Content-Length announced: none for the body's own size. A length
  // above the body's makes a body cut short.
  std::optional<std::uint64_t> announced_length{};
  // The body in chunked transfer coding, with no length announced; not with
  // Trickle.
  bool chunked = false;
  // The size of a chunked body's chunks (the last one shorter); 0: one chunk.
  std::size_t chunk_size = 0;
  // No length announced and not chunked: the body ends with the connection.
  bool ends_with_connection = false;

  static Reply json(unsigned status, std::string body);
  static Reply redirect(unsigned status, std::string location);
};

struct ServerOptions {
  bool tls = false;
  std::string certificate_pem;  // for tls
  std::string key_pem;
  std::uint16_t port = 0;  // 0: any free port
  std::string address = "127.0.0.1";
};

class Server {
 public:
  using Options = ServerOptions;
  Server() : Server(ServerOptions()) {}
  explicit Server(ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://ADDRESS:P" (127.0.0.1 unless told) or "https://localhost:P".
  std::string origin() const;

  // Answers the next request for `method` `path` (path without query) with
  // `reply`; several scripted replies are used in order, then the defaults.
  void script(const std::string& method, const std::string& path, Reply reply);
  // Answers every request for `method` `path` with `reply` from now on.
  void always(const std::string& method, const std::string& path, Reply reply);
  // Asked about every request that no script and no standing reply answers,
  // before the defaults: a reply, or none to leave it to them. Called on the
  // server's thread.
  using Answerer = std::function<std::optional<Reply>(const Received&)>;
  void answer_with(Answerer answerer);

  std::vector<Received> received() const;
  // Requests received for `path` (any method).
  std::vector<Received> received(const std::string& path) const;
  std::size_t connections() const;

  // The two WebSockets ("/ws/{id}/audio-stream", "/ws/meeting/{id}"), served
  // on this server's own port (and on their own); tests script them here.
  SocketServer& sockets();

  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A loopback http proxy that opens CONNECT tunnels (any host name goes to
// `tunnel_to`, a local port, so no name is ever looked up) and records them.
class ConnectProxy {
 public:
  explicit ConnectProxy(std::uint16_t tunnel_to);
  ~ConnectProxy();
  std::uint16_t port() const { return port_; }
  std::vector<std::string> tunnels() const;  // CONNECT targets in order

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
};

// A loopback port that nothing listens on (found by binding and closing).
std::uint16_t closed_port();

// Writes `bytes` to `path` whole: a temporary file beside it is written and
// renamed over it, so a reader sees the old file or the new one, never a
// part. Gives whether the file now holds `bytes`.
bool write_whole_file(const std::filesystem::path& path, const std::string& bytes);

}  // namespace tessavon::standin
