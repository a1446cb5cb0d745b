#pragma once
// The stand-in service's WebSockets: the audio upload socket
// ("/ws/{id}/audio-stream") and the live-transcript socket ("/ws/meeting/{id}").
// A loopback listener (ws, or wss with a test certificate) that records what
// each connection sent (the opening request, every message in order, the
// client's close) and follows a script: by default it reads until the client
// closes, which is what the service does with the audio and the sign-in.
// Tests script refusals, silence, a peer that stops reading, service
// messages and closes with codes.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

namespace tessavon::standin {

class SocketServer {
 public:
  struct Message {
    bool text = false;
    std::string bytes;
  };

  // What one connection did, as the peer saw it.
  struct Connection {
    std::string target;
    std::map<std::string, std::string> headers;  // lower-case names
    std::vector<Message> messages;
    bool client_closed = false;
    std::optional<std::uint16_t> close_code;  // none: a close frame without a code
    std::chrono::steady_clock::time_point opened;
  };

  enum class Mode {
    Accept,  // handshake, then the script (by default: read until the close)
    Refuse,  // close the TCP connection at once
    Silent,  // hold the TCP connection and never answer
    NoRead,  // handshake, then never read again
    Held,    // record the opening request, answer it once `release_held()` is called
  };

  // The server side of one connection, for scripts.
  class Session {
   public:
    virtual ~Session() = default;
    // The next message (recorded), or none once the connection is closed or broken.
    virtual std::optional<Message> read() = 0;
    virtual void send_text(const std::string& text) = 0;
    virtual void close(std::uint16_t code, const std::string& reason) = 0;
    // Drops the TCP connection without a closing handshake.
    virtual void drop() = 0;
    // Never reads again and keeps the connection open until the server ends.
    virtual void stop_reading() = 0;
  };
  using Script = std::function<void(Session&, std::size_t index)>;

  // A peer on 127.0.0.1 and a free port; wss when `tls` is given.
  explicit SocketServer(boost::asio::ssl::context* tls = nullptr);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:{port}{path}" (or wss).
  std::string url(const std::string& path) const;

  void set_mode(Mode mode);
  // The receive buffer of the connections accepted from now on: a small one
  // makes the peer's system take hardly more than what the peer reads.
  void set_receive_buffer(int bytes);
  // Lets every connection whose opening request is recorded go on to its
  // handshake.
  void release_held();
  void set_script(Script script);

  std::vector<Connection> connections() const;
  // The address connection `index` asked for (its messages not copied).
  std::string target(std::size_t index) const;
  std::size_t connection_count() const;

  // Waits (polling the recorded state) until `done(connections())` holds or
  // `limit` passes; returns whether it holds.
  bool wait_until(const std::function<bool(const std::vector<Connection>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void accept_loop();
  void serve(boost::asio::ip::tcp::socket socket, std::size_t index, Mode mode, Script script);
  template <class Stream>
  void run_session(Stream& stream, std::size_t index, Mode mode, const Script& script);
  void park();

  boost::asio::ssl::context* tls_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;

  mutable std::mutex lock_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::uint64_t releases_ = 0;  // calls of release_held
  Mode mode_ = Mode::Accept;
  Script script_;
  std::vector<Connection> connections_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_thread_;
};

}  // namespace tessavon::standin
