#include "service/websocket.hpp"

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "service/http_client.hpp"
#include "standin/sockets.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

using std::chrono::milliseconds;
using tessavon::standin::SocketServer;

// Runs a task on a strand of its own io_context until it has finished. The
// strand outlives the run, as a task's strand outlives the task.
template <class T>
T run(std::function<asio::awaitable<T>()> task) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  std::optional<T> out;
  asio::co_spawn(
      strand,
      [&]() -> asio::awaitable<void> {
        // Awaited into a variable first: GCC 12 destroys a co_await's
        // temporaries twice when the await is an argument of a call.
        T value = co_await task();
        out.emplace(std::move(value));
      },
      [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
      });
  io.run();
  return std::move(*out);
}

Resolver fixed(std::vector<tcp::endpoint> endpoints, int* calls = nullptr) {
  return [endpoints, calls](std::string,
                            std::uint16_t) -> asio::awaitable<Result<std::vector<tcp::endpoint>>> {
    if (calls) ++*calls;
    co_return endpoints;
  };
}

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// A listener whose accept queue is full, so that further connection attempts get no answer.
struct FullBacklog {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  tcp::socket filler{io};
  FullBacklog() {
    acceptor.open(tcp::v4());
    acceptor.bind(loopback(0));
    acceptor.listen(0);
    filler.connect(acceptor.local_endpoint());
  }
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

class WebSocketTest : public ::testing::Test {
 protected:
  asio::thread_pool pool{1};
  asio::ssl::context no_tls{asio::ssl::context::tls_client};
  SocketPeer peer{&no_tls, system_resolver(pool), {}};

  // Opens a connection and drops it at once (a stream never outlives its io_context).
  Status connect(const std::string& url, const std::string& token) {
    return run<Status>([&]() -> asio::awaitable<Status> {
      auto socket = co_await connect_socket(url, token, peer);
      if (!socket) co_return Error{socket.error()};
      co_return Status{};
    });
  }
};

TEST(SocketAddress, TakesPortHostAndTarget) {
  struct Case {
    std::string url;
    bool tls;
    std::uint16_t port;
    std::string resolve, host, target;
  } cases[] = {
      {"wss://h.example/ws/a/audio-stream?channels=2", true, 443, "h.example", "h.example",
       "/ws/a/audio-stream?channels=2"},
      {"ws://localhost/ws/meeting/x", false, 80, "localhost", "localhost", "/ws/meeting/x"},
      {"wss://h.example:8443", true, 8443, "h.example", "h.example:8443", "/"},
      {"ws://127.0.0.1:8443/p", false, 8443, "127.0.0.1", "127.0.0.1:8443", "/p"},
      {"ws://[::1]:9000/p?q=1", false, 9000, "::1", "[::1]:9000", "/p?q=1"},
      {"wss://user:pw@h.example/p", true, 443, "h.example", "h.example", "/p"},
      {"ws://127.8.0.1/", false, 80, "127.8.0.1", "127.8.0.1", "/"},
  };
  for (const auto& c : cases) {
    auto a = parse_socket_address(c.url);
    ASSERT_TRUE(a) << c.url << ": " << a.error();
    EXPECT_EQ(a->tls, c.tls) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->resolve_host, c.resolve) << c.url;
    EXPECT_EQ(a->host_header, c.host) << c.url;
    EXPECT_EQ(a->target, c.target) << c.url;
  }
  for (const char* bad :
       {"http://h.example/", "https://h.example/", "ws://h.example/", "ws://10.0.0.1/",
        "ws://[::2]/", "not a url", "wss:///nohost", "wss://h.example:99999/"}) {
    EXPECT_FALSE(parse_socket_address(bad)) << bad;
  }
}

TEST(SocketAuth, FirstMessageIsCompactTokenThenType) {
  EXPECT_EQ(auth_message("a\"b\\c"), R"({"token":"a\"b\\c","type":"auth"})");
  EXPECT_EQ(auth_message(""), R"({"token":"","type":"auth"})");
  EXPECT_EQ(auth_message("t\xff"), "{\"token\":\"t\xef\xbf\xbd\",\"type\":\"auth\"}");
}

TEST(SocketReconnect, WaitsDoubleUpToEightSeconds) {
  ReconnectWaits waits;
  std::vector<long> got;
  for (std::uint32_t n = 0; n < 8; ++n) got.push_back(waits.at(n).count());
  EXPECT_EQ(got, (std::vector<long>{500, 1000, 2000, 4000, 8000, 8000, 8000, 8000}));
}

TEST_F(WebSocketTest, PeerSeesOnlyTheHandshakeHeadersThenTheTokenMessage) {
  SocketServer ws;
  for (const std::string& token : {std::string("a\"b\\c"), std::string()}) {
    // "localhost" goes through the system resolver, IPv4 first.
    auto url = "ws://localhost:" + std::to_string(ws.port()) + "/ws/s-1/audio-stream?channels=2";
    auto socket = connect(url, token);
    ASSERT_TRUE(socket) << socket.error();
  }
  ASSERT_TRUE(ws.wait_until([](auto& c) {
    return c.size() == 2 && c[0].messages.size() == 1 && c[1].messages.size() == 1;
  }));
  auto connections = ws.connections();
  const auto& first = connections[0];
  EXPECT_EQ(first.target, "/ws/s-1/audio-stream?channels=2");
  std::vector<std::string> names;
  for (const auto& [name, value] : first.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                             "sec-websocket-version", "upgrade"}));
  EXPECT_EQ(first.headers.at("host"), "localhost:" + std::to_string(ws.port()));
  EXPECT_EQ(first.headers.at("sec-websocket-version"), "13");
  ASSERT_EQ(first.messages.size(), 1u);
  EXPECT_TRUE(first.messages[0].text);
  EXPECT_EQ(first.messages[0].bytes, R"({"token":"a\"b\\c","type":"auth"})");
  EXPECT_EQ(connections[1].messages[0].bytes, R"({"token":"","type":"auth"})");
}

TEST_F(WebSocketTest, WssTrustsOnlyTheSystemTrustStore) {
  // The test CA is the system's trust here (SSL_CERT_FILE, set before the
  // program's TLS context is first built).
  const auto& ca = tessavon::testing::test_ca();
  auto server = tessavon::testing::server_tls(ca.issue({"localhost", "127.0.0.1"}));
  SocketServer ws(&server);

  // No context given: the socket takes the program's own when it connects.
  peer.tls = nullptr;
  for (const std::string& host : std::vector<std::string>{"localhost", "127.0.0.1"}) {
    auto socket =
        connect("wss://" + host + ":" + std::to_string(ws.port()) + "/ws/meeting/m", "tok");
    ASSERT_TRUE(socket) << host << ": " << socket.error();
  }
  ASSERT_TRUE(ws.wait_until([](auto& c) {
    return c.size() == 2 && c[0].messages.size() == 1 && c[1].messages.size() == 1;
  }));
  EXPECT_EQ(ws.connections()[0].messages[0].bytes, R"({"token":"tok","type":"auth"})");

  // A self-signed certificate is trusted by no one: no token reaches the peer.
  auto untrusted =
      tessavon::testing::server_tls(standin::CertificateAuthority::self_signed({"127.0.0.1"}));
  SocketServer stranger(&untrusted);
  auto refused = connect(stranger.url("/ws/meeting/m"), "secret");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("TLS handshake failed"), std::string::npos) << refused.error();
  ASSERT_TRUE(stranger.wait_until([](auto& c) { return c.size() == 1; }));
  EXPECT_TRUE(stranger.connections()[0].messages.empty());
}

TEST_F(WebSocketTest, TriesTheNextAddressWhenOneDoesNotAnswer) {
  SocketServer ws;
  FullBacklog silent;
  peer.limits.tcp_attempt = milliseconds(300);
  peer.resolve = fixed({loopback(silent.port()), loopback(ws.port())});
  const auto start = std::chrono::steady_clock::now();
  auto socket = connect(ws.url("/"), "t");
  ASSERT_TRUE(socket) << socket.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, milliseconds(300));

  FullBacklog silent2;
  peer.resolve = fixed({loopback(silent.port()), loopback(silent2.port())});
  auto failed = connect(ws.url("/"), "t");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "127.0.0.1:" + std::to_string(silent2.port()) + " did not answer");
}

TEST_F(WebSocketTest, FailsWithoutAddressOrOverPlainTextOffThisComputer) {
  int calls = 0;
  peer.resolve = fixed({}, &calls);
  auto none = connect("ws://localhost:1/", "t");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no address for the host");

  // A name that resolves off this computer gets no clear-text token either.
  peer.resolve = fixed({tcp::endpoint(asio::ip::make_address("192.0.2.1"), 80)}, &calls);
  auto off = connect("ws://localhost/", "t");
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), "no address for the host");

  for (const char* url : {"ws://h.example/", "http://127.0.0.1:1/"}) {
    EXPECT_FALSE(connect(url, "t")) << url;
  }
  EXPECT_EQ(calls, 2);
}

TEST_F(WebSocketTest, HandshakeAndSendsAreBounded) {
  SocketServer ws;
  ws.set_mode(SocketServer::Mode::Silent);
  peer.limits.handshake = milliseconds(300);
  auto hung = connect(ws.url("/"), "t");
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error(), "the WebSocket handshake did not finish in time");

  // A peer that stops reading: a send ends within its limit as a lost connection.
  ws.set_mode(SocketServer::Mode::NoRead);
  peer.limits.send = milliseconds(300);
  auto outcome = run<std::string>([&]() -> asio::awaitable<std::string> {
    auto socket = co_await connect_socket(ws.url("/"), "t", peer);
    if (!socket) co_return "connect: " + socket.error();
    std::vector<std::uint8_t> frame(16'000, 7);
    for (int i = 0; i < 20'000; ++i) {
      auto sent = co_await socket->send_binary(frame);
      if (!sent) co_return sent.error();
    }
    co_return std::string("every frame was taken");
  });
  EXPECT_EQ(outcome, "the service did not take the message in time");
}

TEST_F(WebSocketTest, ReadsTextAndTheServiceCloseAndClosesWithoutCode) {
  SocketServer ws;
  ws.set_script([](SocketServer::Session& s, std::size_t index) {
    s.read();  // the first message
    if (index == 0) {
      s.send_text(R"({"event":"live_text"})");
      s.close(4003, "meeting_deleted");
    } else {
      while (s.read()) {
      }
    }
  });
  const std::string url = ws.url("/"), token = "t";
  auto items = run<std::vector<SocketItem>>([&]() -> asio::awaitable<std::vector<SocketItem>> {
    std::vector<SocketItem> out;
    auto socket = co_await connect_socket(url, token, peer);
    if (!socket) co_return out;
    for (int i = 0; i < 2; ++i) {
      auto item = co_await socket->read();
      out.push_back(std::move(item));
    }
    auto second = co_await connect_socket(url, token, peer);
    if (!second) co_return out;
    const std::vector<std::uint8_t> bytes{1, 2, 3};
    (void)co_await second->send_binary(bytes);
    co_await second->close();
    co_return out;
  });
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(std::get<SocketText>(items[0]).text, R"({"event":"live_text"})");
  const auto& close = std::get<SocketClose>(items[1]);
  EXPECT_EQ(close.code, 4003);
  EXPECT_EQ(close.reason, "meeting_deleted");

  ASSERT_TRUE(ws.wait_until([](auto& c) { return c.size() == 2 && c[1].client_closed; }));
  const auto second = ws.connections()[1];
  ASSERT_EQ(second.messages.size(), 2u);
  EXPECT_FALSE(second.messages[1].text);
  EXPECT_EQ(second.messages[1].bytes, std::string("\x01\x02\x03", 3));
  EXPECT_FALSE(second.close_code);
}

}  // namespace
}  // namespace tessavon
