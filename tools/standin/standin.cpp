#include "standin/standin.hpp"

#include <array>
#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "standin/sockets.hpp"

namespace tessavon::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- certificates -----------------------------------------------------------
namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (!key) throw std::runtime_error("no key");
  return key;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string cert_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (!ext) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(EVP_PKEY* key, const std::string& common_name, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  return cert;
}

std::string alt_names(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ",";
    error_code ec;
    asio::ip::make_address(n, ec);
    out += (ec ? "DNS:" : "IP:") + n;
  }
  return out;
}

std::atomic<long> next_serial{1000};

}  // namespace

CertificateAuthority::CertificateAuthority(const std::string& name) {
  auto* key = new_key();
  X509* cert = new_cert(key, name, next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(cert, cert, NID_subject_key_identifier, "hash");
  X509_sign(cert, key, EVP_sha256());
  key_ = key;
  cert_ = cert;
  ca_pem_ = cert_pem(cert);
}

CertificateAuthority::~CertificateAuthority() {
  X509_free(static_cast<X509*>(cert_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(key_));
}

CertificateAuthority::Issued CertificateAuthority::issue(
    const std::vector<std::string>& names) const {
  auto* ca_cert = static_cast<X509*>(cert_);
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, names.empty() ? "stand-in" : names.front(), next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(ca_cert));
  add_ext(cert, ca_cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, ca_cert, NID_ext_key_usage, "serverAuth");
  add_ext(cert, ca_cert, NID_subject_alt_name, alt_names(names));
  add_ext(cert, ca_cert, NID_authority_key_identifier, "keyid");
  X509_sign(cert, static_cast<EVP_PKEY*>(key_), EVP_sha256());
  Issued out{cert_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

CertificateAuthority::Issued CertificateAuthority::self_signed(
    const std::vector<std::string>& names) {
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(key, names.empty() ? "stand-in" : names.front(), next_serial++);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  add_ext(cert, cert, NID_subject_alt_name, alt_names(names));
  X509_sign(cert, key, EVP_sha256());
  Issued out{cert_pem(cert), key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

Reply Reply::json(unsigned status, std::string body) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

Reply Reply::redirect(unsigned status, std::string location) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

// ---- the server -------------------------------------------------------------
namespace {

std::string strip_query(const std::string& target) {
  return target.substr(0, target.find_first_of("?#"));
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool plain_id(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_';
    if (!plain) return false;
  }
  return true;
}

// The website's live panel of a meeting, "/meeting/{id}" (what the
// live-coaching window shows): a frame of its own and links within the
// meeting, to its report and to the list of meetings; "/meeting/{id}/notes"
// and the frame's "/meeting/{id}/frame" are pages of it. None for another path.
std::optional<Reply> meeting_page(const std::string& p) {
  const std::string prefix = "/meeting/";
  if (!starts_with(p, prefix)) return std::nullopt;
  const std::string rest = p.substr(prefix.size());
  const auto slash = rest.find('/');
  const std::string id = rest.substr(0, slash);
  const std::string page = slash == std::string::npos ? "" : rest.substr(slash);
  if (!plain_id(id) || (page != "" && page != "/notes" && page != "/frame")) return std::nullopt;
  Reply reply;
  reply.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}};
  if (page == "/frame") {
    reply.body = "<!doctype html><p>the meeting's frame</p>";
    return reply;
  }
  reply.body =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Live coaching</title>"
      "</head><body><h1 id=\"meeting\">" +
      id + (page.empty() ? "" : " notes") + "</h1><ul><li><a id=\"notes\" href=\"/meeting/" + id +
      "/notes\">notes</a></li><li><a id=\"report\" href=\"/post-meeting/" + id +
      "?tab=summary#top\">the report</a></li><li><a id=\"list\" "
      "href=\"/meeting/\">all meetings</a></li></ul><iframe id=\"frame\" "
      "src=\"/meeting/" +
      id + "/frame\" width=\"300\" height=\"60\"></iframe></body></html>";
  return reply;
}

// What the stand-in answers when nothing is scripted: a signed-in newcomer
// with no meetings yet. Later endpoints are added here.
Reply default_reply(const Received& r) {
  const auto& p = r.path;
  if (r.method == "GET") {
    if (auto page = meeting_page(p)) return std::move(*page);
  }
  if (r.method == "GET" && p == "/v1/users/me") {
    return Reply::json(
        200,
        R"({"email":"newcomer@tessavon.example","full_name":"Tessavon Newcomer","transcription_language":"en"})");
  }
  if (r.method == "GET" && p == "/v1/auth/me") {
    return Reply::json(200, R"({"email":"newcomer@tessavon.example","auto_slides":false})");
  }
  if (r.method == "POST" && p == "/v1/live/start") {
    return Reply::json(200, R"({"session_id":"standin-session-1","status":"active"})");
  }
  if (r.method == "GET" && p == "/v1/live/notetaker") return Reply::json(200, "{}");
  if (r.method == "POST" && p == "/v1/desktop/logs") return Reply::json(204, "");
  if (r.method == "GET" && p == "/v1/tasks") {
    return Reply::json(200, R"({"tasks":[],"unreadable_meetings":0})");
  }
  if (r.method == "GET" && p == "/v1/meeting-relay") return Reply::json(200, R"({"items":[]})");
  if (starts_with(p, "/v1/meeting-sessions/")) {
    if (ends_with(p, "/summaries")) {
      return Reply::json(200, R"({"availability":{"state":"ready"},"summaries":[]})");
    }
    if (ends_with(p, "/chunks")) return Reply::json(200, R"({"chunks":[],"total":0})");
    if (ends_with(p, "/screen-moments")) return Reply::json(200, "{}");
    if (r.method == "PATCH") return Reply::json(200, "{}");
    if (r.method == "GET") return Reply::json(200, R"({"status":"completed"})");
  }
  return Reply::json(404, R"({"detail":"Not Found"})");
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  std::thread thread;

  mutable std::mutex lock;
  std::map<std::string, std::deque<Reply>> scripted;
  std::map<std::string, Reply> standing;
  std::vector<Received> received;
  std::size_t connections = 0;
  std::string address;  // the loopback address listened on

  Answerer answerer;

  Reply reply_for(const Received& r) {
    Answerer answer;
    {
      std::lock_guard guard(lock);
      auto key = r.method + " " + r.path;
      if (auto it = scripted.find(key); it != scripted.end() && !it->second.empty()) {
        Reply reply = std::move(it->second.front());
        it->second.pop_front();
        return reply;
      }
      if (auto it = standing.find(key); it != standing.end()) return it->second;
      answer = answerer;
    }
    if (answer) {
      if (auto reply = answer(r)) return std::move(*reply);
    }
    return default_reply(r);
  }

  // The WebSockets, reached on this server's own port too (see `bridge`).
  std::unique_ptr<SocketServer> sockets = std::make_unique<SocketServer>();

  // Copies what `from` sends to `to` until `from` ends.
  template <class From, class To>
  static asio::awaitable<void> splice(From& from, To& to) {
    std::array<char, 16384> data;
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
      const std::size_t n = co_await from.async_read_some(asio::buffer(data), token);
      if (ec || n == 0) co_return;
      co_await asio::async_write(to, asio::buffer(data.data(), n), token);
      if (ec) co_return;
    }
  }

  // A WebSocket upgrade on the HTTP port goes to the socket listener: the
  // request (and anything read after it) is passed on as it came, then the
  // bytes flow both ways until either side ends.
  template <class Stream, class Request>
  asio::awaitable<void> bridge(Stream& stream, const Request& request, beast::flat_buffer& buffer) {
    using namespace asio::experimental::awaitable_operators;
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    tcp::socket backend(io);
    co_await backend.async_connect(
        tcp::endpoint(asio::ip::make_address("127.0.0.1"), sockets->port()), token);
    if (ec) co_return;
    std::string head = fmt::format("{} {} HTTP/1.1\r\n", std::string(request.method_string()),
                                   std::string(request.target()));
    for (const auto& field : request) {
      head += std::string(field.name_string()) + ": " + std::string(field.value()) + "\r\n";
    }
    head += "\r\n";
    co_await asio::async_write(backend, asio::buffer(head), token);
    if (ec) co_return;
    if (buffer.size() > 0) {
      co_await asio::async_write(backend, buffer.data(), token);
      if (ec) co_return;
    }
    auto up = [&]() -> asio::awaitable<void> {
      co_await splice(stream, backend);
      error_code ignored;
      backend.shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto down = [&]() -> asio::awaitable<void> {
      co_await splice(backend, stream);
      error_code ignored;
      beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_both, ignored);
    };
    co_await (up() && down());
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream, bool secure) {
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await http::async_read(stream, buffer, parser, token);
    if (ec) co_return;
    auto request = parser.release();
    if (beast::websocket::is_upgrade(request)) {
      co_await bridge(stream, request, buffer);
      co_return;
    }
    Received r;
    r.method = std::string(request.method_string());
    r.target = std::string(request.target());
    r.path = strip_query(r.target);
    for (const auto& field : request) {
      std::string name(field.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      r.headers[name] = std::string(field.value());
    }
    r.body = request.body();
    r.secure = secure;
    {
      std::lock_guard guard(lock);
      received.push_back(r);
    }
    Reply reply = reply_for(r);
    asio::steady_timer timer(io);
    if (reply.delay.count() > 0) {
      timer.expires_after(reply.delay);
      co_await timer.async_wait(token);
    }
    if (reply.mode == Reply::Mode::Drop) co_return;
    if (reply.mode == Reply::Mode::Silent) {
      timer.expires_after(std::chrono::hours(1));
      co_await timer.async_wait(token);  // ends when the server stops
      co_return;
    }
    std::string head = fmt::format("HTTP/1.1 {} Stand-in\r\n", reply.status);
    for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
    if (reply.chunked) {
      head += "Transfer-Encoding: chunked\r\n";
      const std::size_t size = reply.chunk_size > 0 ? reply.chunk_size : reply.body.size();
      std::string coded;
      for (std::size_t at = 0; at < reply.body.size(); at += size) {
        const std::string_view chunk = std::string_view(reply.body).substr(at, size);
        coded += fmt::format("{:x}\r\n{}\r\n", chunk.size(), chunk);
      }
      reply.body = coded + "0\r\n\r\n";
    } else if (!reply.ends_with_connection) {
      head +=
          fmt::format("Content-Length: {}\r\n", reply.announced_length.value_or(reply.body.size()));
    }
    head += "Connection: close\r\n\r\n";
    if (reply.mode == Reply::Mode::Trickle) {
      co_await asio::async_write(stream, asio::buffer(head), token);
      for (char c : reply.body) {
        if (ec) co_return;
        timer.expires_after(reply.trickle_every);
        co_await timer.async_wait(token);
        co_await asio::async_write(stream, asio::buffer(&c, 1), token);
      }
      co_return;
    }
    head += reply.body;
    co_await asio::async_write(stream, asio::buffer(head), token);
  }

  asio::awaitable<void> connection(tcp::socket socket) {
    if (tls) {
      beast::ssl_stream<tcp::socket> stream(std::move(socket), *tls);
      error_code ec;
      auto token = asio::redirect_error(asio::use_awaitable, ec);
      co_await stream.async_handshake(asio::ssl::stream_base::server, token);
      if (ec) co_return;
      co_await serve(stream, true);
      error_code ignored;
      stream.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
    } else {
      co_await serve(socket, false);
      error_code ignored;
      socket.shutdown(tcp::socket::shutdown_both, ignored);
    }
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (true) {
      error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
      if (ec) continue;
      {
        std::lock_guard guard(lock);
        ++connections;
      }
      asio::co_spawn(io, connection(std::move(socket)), asio::detached);
    }
  }
};

Server::Server(ServerOptions options) : impl_(std::make_shared<Impl>()) {
  if (options.tls) {
    impl_->tls.emplace(asio::ssl::context::tls_server);
    impl_->tls->use_certificate_chain(asio::buffer(options.certificate_pem));
    impl_->tls->use_private_key(asio::buffer(options.key_pem), asio::ssl::context::pem);
  }
  impl_->address = options.address;
  tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

Server::~Server() {
  stop();
}

void Server::stop() {
  if (!impl_ || !impl_->thread.joinable()) return;
  impl_->io.stop();
  impl_->thread.join();
}

std::string Server::origin() const {
  const std::string host =
      impl_->address.find(':') != std::string::npos ? "[" + impl_->address + "]" : impl_->address;
  return fmt::format("{}://{}:{}", impl_->tls ? "https" : "http", impl_->tls ? "localhost" : host,
                     port_);
}

void Server::script(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard guard(impl_->lock);
  impl_->scripted[method + " " + path].push_back(std::move(reply));
}

void Server::always(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard guard(impl_->lock);
  impl_->standing[method + " " + path] = std::move(reply);
}

void Server::answer_with(Answerer answerer) {
  std::lock_guard guard(impl_->lock);
  impl_->answerer = std::move(answerer);
}

std::vector<Received> Server::received() const {
  std::lock_guard guard(impl_->lock);
  return impl_->received;
}

std::vector<Received> Server::received(const std::string& path) const {
  std::vector<Received> out;
  for (auto& r : received()) {
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

SocketServer& Server::sockets() {
  return *impl_->sockets;
}

std::size_t Server::connections() const {
  std::lock_guard guard(impl_->lock);
  return impl_->connections;
}

// ---- the CONNECT proxy ----------------------------------------------------------
struct ConnectProxy::Impl : std::enable_shared_from_this<ConnectProxy::Impl> {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::thread thread;
  std::uint16_t tunnel_to = 0;
  mutable std::mutex lock;
  std::vector<std::string> tunnels;

  static asio::awaitable<void> pipe(tcp::socket& from, tcp::socket& to) {
    std::array<char, 16384> data;
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    while (true) {
      auto n = co_await from.async_read_some(asio::buffer(data), token);
      if (ec) break;
      co_await asio::async_write(to, asio::buffer(data.data(), n), token);
      if (ec) break;
    }
    error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  }

  asio::awaitable<void> tunnel(tcp::socket client) {
    auto self = shared_from_this();
    error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    asio::streambuf head;
    co_await asio::async_read_until(client, head, "\r\n\r\n", token);
    if (ec) co_return;
    std::string text(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
    if (text.rfind("CONNECT ", 0) != 0) {
      co_await asio::async_write(client, asio::buffer(std::string("HTTP/1.1 405 No\r\n\r\n")),
                                 token);
      co_return;
    }
    {
      std::lock_guard guard(lock);
      tunnels.push_back(text.substr(8, text.find(' ', 8) - 8));
    }
    tcp::socket upstream(io);
    co_await upstream.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), tunnel_to),
                                    token);
    if (ec) co_return;
    co_await asio::async_write(
        client, asio::buffer(std::string("HTTP/1.1 200 Connection established\r\n\r\n")), token);
    auto up = std::make_shared<tcp::socket>(std::move(upstream));
    auto down = std::make_shared<tcp::socket>(std::move(client));
    asio::co_spawn(
        io, [up, down]() -> asio::awaitable<void> { co_await pipe(*down, *up); }, asio::detached);
    co_await pipe(*up, *down);
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (true) {
      error_code ec;
      tcp::socket socket(io);
      co_await acceptor.async_accept(socket, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return;
      asio::co_spawn(io, tunnel(std::move(socket)), asio::detached);
    }
  }
};

ConnectProxy::ConnectProxy(std::uint16_t tunnel_to) : impl_(std::make_shared<Impl>()) {
  impl_->tunnel_to = tunnel_to;
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_] { impl->io.run(); });
}

ConnectProxy::~ConnectProxy() {
  impl_->io.stop();
  impl_->thread.join();
}

std::vector<std::string> ConnectProxy::tunnels() const {
  std::lock_guard guard(impl_->lock);
  return impl_->tunnels;
}

std::uint16_t closed_port() {
  asio::io_context io;
  tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  return acceptor.local_endpoint().port();
}

bool write_whole_file(const std::filesystem::path& path, const std::string& bytes) {
  const std::filesystem::path part = path.string() + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << bytes;
    out.close();
    if (!out) return false;
  }
  std::error_code failed;
  std::filesystem::rename(part, path, failed);
  return !failed;
}

}  // namespace tessavon::standin
