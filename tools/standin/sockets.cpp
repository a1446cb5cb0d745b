#include "standin/sockets.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>

#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace tessavon::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using asio::ip::tcp;
using boost::system::error_code;

SocketServer::SocketServer(asio::ssl::context* tls) : tls_(tls), acceptor_(io_) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  acceptor_.open(endpoint.protocol());
  acceptor_.set_option(asio::socket_base::reuse_address(true));
  acceptor_.bind(endpoint);
  acceptor_.listen();
  port_ = acceptor_.local_endpoint().port();
  acceptor_thread_ = std::thread([this] { accept_loop(); });
}

SocketServer::~SocketServer() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopped_cv_.notify_all();
  ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
  acceptor_thread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard guard(lock_);
    threads = std::move(threads_);
  }
  for (auto& t : threads) t.join();
}

std::string SocketServer::url(const std::string& path) const {
  return (tls_ ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port_) + path;
}

void SocketServer::set_mode(Mode mode) {
  std::lock_guard guard(lock_);
  mode_ = mode;
}

void SocketServer::set_receive_buffer(int bytes) {
  // On the listening socket, which each accepted connection takes it from.
  ::setsockopt(acceptor_.native_handle(), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

void SocketServer::release_held() {
  {
    std::lock_guard guard(lock_);
    ++releases_;
  }
  stopped_cv_.notify_all();
}

void SocketServer::set_script(Script script) {
  std::lock_guard guard(lock_);
  script_ = std::move(script);
}

std::vector<SocketServer::Connection> SocketServer::connections() const {
  std::lock_guard guard(lock_);
  return connections_;
}

std::string SocketServer::target(std::size_t index) const {
  std::lock_guard guard(lock_);
  return index < connections_.size() ? connections_[index].target : std::string();
}

std::size_t SocketServer::connection_count() const {
  std::lock_guard guard(lock_);
  return connections_.size();
}

bool SocketServer::wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                              std::chrono::milliseconds limit) const {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (done(connections())) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SocketServer::accept_loop() {
  while (true) {
    error_code ec;
    tcp::socket socket(io_);
    acceptor_.accept(socket, ec);
    std::lock_guard guard(lock_);
    if (stopping_) return;
    if (ec) continue;
    const std::size_t index = connections_.size();
    connections_.push_back(Connection{});
    connections_.back().opened = std::chrono::steady_clock::now();
    open_fds_.push_back(socket.native_handle());
    // The mode and script in force when the connection is recorded: a test
    // that sees the connection and then changes the mode changes the next
    // connections only.
    threads_.emplace_back(
        [this, s = std::move(socket), index, mode = mode_, script = script_]() mutable {
          serve(std::move(s), index, mode, std::move(script));
        });
  }
}

void SocketServer::park() {
  std::unique_lock guard(lock_);
  stopped_cv_.wait(guard, [this] { return stopping_; });
}

namespace {

template <class Ws>
class SessionOf final : public SocketServer::Session {
 public:
  SessionOf(Ws& ws, std::function<void(SocketServer::Message)> record,
            std::function<void(std::optional<std::uint16_t>)> closed, std::function<void()> park)
      : ws_(ws), record_(std::move(record)), closed_(std::move(closed)), park_(std::move(park)) {
    // Noted when the frame arrives: a client that drops the connection right
    // after its close frame makes the read itself end with an error.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind != websocket::frame_type::close) return;
      const auto code = ws_.reason().code;
      closed_(code == websocket::close_code::none ? std::nullopt
                                                  : std::optional<std::uint16_t>(code));
    });
  }

  std::optional<SocketServer::Message> read() override {
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) return std::nullopt;
    SocketServer::Message message{ws_.got_text(), beast::buffers_to_string(buffer.data())};
    record_(message);
    return message;
  }
  void send_text(const std::string& text) override {
    error_code ec;
    ws_.text(true);
    ws_.write(asio::buffer(text), ec);
  }
  void close(std::uint16_t code, const std::string& reason) override {
    error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }
  void drop() override { ::shutdown(beast::get_lowest_layer(ws_).native_handle(), SHUT_RDWR); }
  void stop_reading() override { park_(); }

 private:
  Ws& ws_;
  std::function<void(SocketServer::Message)> record_;
  std::function<void(std::optional<std::uint16_t>)> closed_;
  std::function<void()> park_;
};

}  // namespace

template <class Stream>
void SocketServer::run_session(Stream& stream, std::size_t index, Mode mode, const Script& script) {
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  error_code ec;
  http::read(stream, buffer, request, ec);
  if (ec) return;
  {
    std::unique_lock guard(lock_);
    auto& c = connections_[index];
    c.target = std::string(request.target());
    for (const auto& field : request) {
      std::string name(field.name_string());
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
      c.headers[name] = std::string(field.value());
    }
    // Held from the moment the request is seen.
    if (mode == Mode::Held) {
      const auto held_at = releases_;
      stopped_cv_.wait(guard, [&] { return stopping_ || releases_ != held_at; });
      if (stopping_) return;
    }
  }
  websocket::stream<Stream&> ws(stream);
  ws.read_message_max(64 << 20);
  ws.accept(request, ec);
  if (ec) return;
  if (mode == Mode::NoRead) return park();
  SessionOf<websocket::stream<Stream&>> session(
      ws,
      [this, index](Message m) {
        std::lock_guard guard(lock_);
        connections_[index].messages.push_back(std::move(m));
      },
      [this, index](std::optional<std::uint16_t> code) {
        std::lock_guard guard(lock_);
        connections_[index].client_closed = true;
        connections_[index].close_code = code;
      },
      [this] { park(); });
  if (script) {
    script(session, index);
    return;
  }
  while (session.read()) {
  }
}

void SocketServer::serve(tcp::socket socket, std::size_t index, Mode mode, Script script) {
  if (mode == Mode::Refuse) {
    ::shutdown(socket.native_handle(), SHUT_RDWR);
  } else if (mode == Mode::Silent) {
    park();
  } else if (tls_) {
    asio::ssl::stream<tcp::socket&> stream(socket, *tls_);
    error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) run_session(stream, index, mode, script);
  } else {
    run_session(socket, index, mode, script);
  }
  std::lock_guard guard(lock_);
  std::erase(open_fds_, socket.native_handle());
  error_code ignored;
  socket.close(ignored);
}

}  // namespace tessavon::standin
