#include "service/http_client.hpp"

#include <algorithm>
#include <optional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "build_config.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

using namespace std::chrono_literals;
using net::FailureKind;
using net::HttpOutcome;
using net::HttpRequest;
using net::HttpResponse;
using net::TransportError;
using standin::Reply;
using testing::run_task;
namespace ip = asio::ip;

class FixedProxies final : public platform::ProxyResolver {
 public:
  explicit FixedProxies(std::vector<std::string> answer) : answer_(std::move(answer)) {}
  Result<std::vector<std::string>> lookup(const std::string&) override { return answer_; }

 private:
  std::vector<std::string> answer_;
};

class NetTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::test_ca(); }

  HttpOutcome send(HttpRequest request, std::chrono::milliseconds timeout = 5s,
                   std::vector<std::string> proxies = {"direct://"},
                   net::HttpClient::NameLookup lookup = {}) {
    net::HttpClient client(rt.blocking(), timeout);
    client.set_proxy_resolver(std::make_shared<FixedProxies>(std::move(proxies)));
    client.set_name_lookup(std::move(lookup));
    client.set_body_limit(1 << 20);
    return run_task(rt, [&]() -> asio::awaitable<HttpOutcome> {
      co_return co_await client.send(std::move(request));
    });
  }

  // A body handed to a sink: its pieces joined in the order they came, how
  // many there were, and the outcome. The sink stops after `stop_after`
  // pieces (0: never).
  struct Streamed {
    std::string body;
    int pieces = 0;
    HttpOutcome outcome;
  };
  Streamed stream(const std::string& url, std::chrono::milliseconds timeout = 5s,
                  int stop_after = 0) {
    net::HttpClient client(rt.blocking(), timeout);
    client.set_proxy_resolver(
        std::make_shared<FixedProxies>(std::vector<std::string>{"direct://"}));
    Streamed out;
    net::BodySink sink;
    sink.head = [](unsigned, const net::http::fields&) { return true; };
    sink.chunk = [&out, stop_after](std::string_view piece) {
      out.body += piece;
      ++out.pieces;
      return stop_after == 0 || out.pieces < stop_after;
    };
    HttpRequest request = get(url);
    out.outcome = run_task(rt, [&]() -> asio::awaitable<HttpOutcome> {
      co_return co_await client.send(std::move(request), std::move(sink));
    });
    return out;
  }

  static HttpRequest get(std::string url) {
    HttpRequest r;
    r.url = std::move(url);
    r.headers.emplace_back("Authorization", "Bearer secret-a");
    return r;
  }

  Runtime rt;
};

TEST(Ipv4First, KeepsEachFamilysOrderWithIpv4First) {
  auto v4a = ip::tcp::endpoint(ip::make_address("192.0.2.1"), 0);
  auto v4b = ip::tcp::endpoint(ip::make_address("192.0.2.2"), 0);
  auto v6a = ip::tcp::endpoint(ip::make_address("2001:db8::1"), 0);
  auto v6b = ip::tcp::endpoint(ip::make_address("2001:db8::2"), 0);
  EXPECT_EQ(net::ipv4_first({v6a, v4a, v6b, v4b}),
            (std::vector<ip::tcp::endpoint>{v4a, v4b, v6a, v6b}));
  EXPECT_EQ(net::ipv4_first({v6b, v6a}), (std::vector<ip::tcp::endpoint>{v6b, v6a}));

  Runtime rt;
  auto literal = run_task(rt, [&]() -> asio::awaitable<std::vector<ip::tcp::endpoint>> {
    auto answer = co_await net::resolve_ipv4_first(rt.blocking(), "::1");
    co_return std::get<0>(answer);
  });
  EXPECT_EQ(literal,
            (std::vector<ip::tcp::endpoint>{ip::tcp::endpoint(ip::make_address("::1"), 0)}));
  EXPECT_TRUE(net::is_loopback_host("localhost"));
  EXPECT_TRUE(net::is_loopback_host("127.8.0.1"));
  EXPECT_TRUE(net::is_loopback_host("[::1]"));
  EXPECT_FALSE(net::is_loopback_host("service.test"));
}

TEST_F(NetTest, RedirectsKeepTheUserAgentAndDropTheTokenAcrossOrigins) {
  auto a = testing::http_standin();
  auto b = testing::http_standin();
  a->script("GET", "/start", Reply::redirect(302, "/same"));
  a->script("GET", "/same", Reply::redirect(307, b->origin() + "/other"));
  b->script("GET", "/other", Reply::json(200, R"({"ok":true})"));
  auto outcome = send(get(a->origin() + "/start"));
  ASSERT_EQ(outcome.index(), 0u) << std::get<TransportError>(outcome).text;
  EXPECT_EQ(std::get<HttpResponse>(outcome).body, R"({"ok":true})");

  auto same = a->received("/same");
  ASSERT_EQ(same.size(), 1u);
  EXPECT_EQ(same[0].headers["authorization"], "Bearer secret-a");
  EXPECT_EQ(same[0].headers["user-agent"], std::string("TessavonDesktop/") + build::kVersion);
  auto other = b->received("/other");
  ASSERT_EQ(other.size(), 1u);
  EXPECT_EQ(other[0].headers.count("authorization"), 0u);
  EXPECT_EQ(other[0].headers["user-agent"], std::string("TessavonDesktop/") + build::kVersion);
}

TEST_F(NetTest, TenRedirectsInARowAreFollowedAndTheEleventhFails) {
  auto server = testing::http_standin();
  for (int i = 0; i < 10; ++i) server->script("GET", "/r", Reply::redirect(302, "/r"));
  server->script("GET", "/r", Reply::json(200, "done"));
  auto ten = send(get(server->origin() + "/r"));
  ASSERT_EQ(ten.index(), 0u);
  EXPECT_EQ(std::get<HttpResponse>(ten).body, "done");

  server->always("GET", "/loop", Reply::redirect(301, "/loop"));
  auto eleven = send(get(server->origin() + "/loop"));
  ASSERT_EQ(eleven.index(), 1u);
  EXPECT_EQ(std::get<TransportError>(eleven).text, "too many redirects");
  EXPECT_EQ(server->received("/loop").size(), 11u);
}

TEST_F(NetTest, TlsTrustsTheSystemStoreAndChecksTheName) {
  auto trusted = testing::https_standin();
  auto ok = send(get(trusted->origin() + "/v1/users/me"));
  ASSERT_EQ(ok.index(), 0u) << std::get<TransportError>(ok).text;
  EXPECT_EQ(std::get<HttpResponse>(ok).status, 200u);
  auto by_address = send(get("https://127.0.0.1:" + std::to_string(trusted->port()) + "/"));
  EXPECT_EQ(by_address.index(), 0u);

  // https to http is refused even on this computer.
  auto plain = testing::http_standin();
  trusted->script("GET", "/down", Reply::redirect(302, plain->origin() + "/x"));
  auto down = send(get(trusted->origin() + "/down"));
  ASSERT_EQ(down.index(), 1u);
  EXPECT_EQ(std::get<TransportError>(down).text, "a redirect from https to http was refused");
  EXPECT_TRUE(plain->received().empty());

  struct Case {
    const char* what;
    standin::CertificateAuthority::Issued cert;
  };
  Case cases[] = {
      {"self-signed", standin::CertificateAuthority::self_signed({"localhost"})},
      {"another name", testing::test_ca().issue({"elsewhere.test"})},
  };
  for (auto& c : cases) {
    standin::ServerOptions options;
    options.tls = true;
    options.certificate_pem = c.cert.certificate_pem;
    options.key_pem = c.cert.key_pem;
    standin::Server server(options);
    auto outcome = send(get(server.origin() + "/"));
    ASSERT_EQ(outcome.index(), 1u) << c.what;
    EXPECT_EQ(std::get<TransportError>(outcome).kind, FailureKind::Connect) << c.what;
    EXPECT_TRUE(server.received().empty()) << c.what;
  }
}

TEST_F(NetTest, OneDeadlineCoversTheWholeExchange) {
  auto server = testing::http_standin();
  Reply trickle = Reply::json(200, std::string(40, 'x'));
  trickle.mode = Reply::Mode::Trickle;
  trickle.trickle_every = 50ms;  // data keeps coming, the whole takes 2 s
  server->script("GET", "/slow", trickle);
  auto outcome = send(get(server->origin() + "/slow"), 600ms);
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<TransportError>(outcome).kind, FailureKind::Timeout)
      << std::get<TransportError>(outcome).text;
}

TEST_F(NetTest, AnswersAboveTheBodyLimitFail) {
  auto server = testing::http_standin();
  server->script("GET", "/big", Reply::json(200, std::string((1 << 20) + 1, 'x')));
  auto outcome = send(get(server->origin() + "/big"));
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<TransportError>(outcome).text, "the answer was larger than allowed");
}

// Bytes in which a piece lost, repeated or out of place shows.
std::string unrepeating_bytes(std::size_t size) {
  std::mt19937 random(11);
  std::string out(size, '\0');
  for (auto& c : out) c = static_cast<char>(random());
  return out;
}

// Where two strings first differ ("same" when they do not), so that a
// failure does not print half a megabyte.
std::string first_difference(const std::string& got, const std::string& sent) {
  const auto [a, b] = std::mismatch(got.begin(), got.end(), sent.begin(), sent.end());
  if (a == got.end() && b == sent.end()) return "same";
  return fmt::format("{} bytes of {} came; the first difference at byte {}", got.size(),
                     sent.size(), a - got.begin());
}

// The body is handed on in blocks of 256 KiB, gathered from the reads; a
// chunk's head, a block's edge and a read's end fall anywhere in it.
TEST_F(NetTest, AStreamedBodyArrivesWholeAndInOrderHoweverItIsCut) {
  constexpr std::size_t kBlock = 256 * 1024;
  auto plain = testing::http_standin();
  auto tls = testing::https_standin();
  const std::string body = unrepeating_bytes(2 * kBlock + 1000);
  auto reply = [](std::string bytes) { return Reply{200, {}, std::move(bytes)}; };
  Reply chunked = reply(body);
  chunked.chunked = true;
  chunked.chunk_size = 4093;
  Reply one_chunk = reply(body);
  one_chunk.chunked = true;
  Reply until_closed = reply(body);
  until_closed.ends_with_connection = true;
  struct Case {
    const char* what;
    standin::Server& server;
    Reply reply;
  };
  const Case cases[] = {
      {"a length of two blocks and more", *plain, reply(body)},
      {"the same over TLS", *tls, reply(body)},
      {"a length of exactly one block", *plain, reply(body.substr(0, kBlock))},
      {"an empty body", *plain, reply("")},
      {"chunked in small chunks", *plain, chunked},
      {"chunked in small chunks over TLS", *tls, chunked},
      {"chunked in one chunk", *plain, one_chunk},
      {"no length: ended by the connection", *plain, until_closed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.server.script("GET", "/body", c.reply);
    const Streamed got = stream(c.server.origin() + "/body");
    ASSERT_EQ(got.outcome.index(), 0u) << std::get<TransportError>(got.outcome).text;
    EXPECT_EQ(std::get<HttpResponse>(got.outcome).status, 200u);
    EXPECT_EQ(first_difference(got.body, c.reply.body), "same");
  }
}

// A body cut short is an error, a sink that says stop is handed nothing
// more, and the deadline holds while bytes keep coming; what the sink got
// is the body's start.
TEST_F(NetTest, AStreamedBodyEndsEarlyWhenCutStoppedOrOutOfTime) {
  auto server = testing::http_standin();
  const std::string body = unrepeating_bytes(600'000);
  Reply cut{200, {}, body.substr(0, 300'000)};
  cut.announced_length = body.size();
  Reply trickle{200, {}, body.substr(0, 40)};
  trickle.mode = Reply::Mode::Trickle;
  trickle.trickle_every = 50ms;  // bytes keep coming; the whole takes 2 s
  struct Case {
    const char* what;
    Reply reply;
    std::chrono::milliseconds timeout;
    int stop_after;
    std::optional<FailureKind> failure;  // none: answered
  };
  const Case cases[] = {
      {"a body cut short", cut, 5s, 0, FailureKind::Other},
      {"a sink that stops after the first piece", Reply{200, {}, body}, 5s, 1, std::nullopt},
      {"past the deadline", trickle, 600ms, 0, FailureKind::Timeout},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server->script("GET", "/body", c.reply);
    const Streamed got = stream(server->origin() + "/body", c.timeout, c.stop_after);
    if (c.failure) {
      ASSERT_EQ(got.outcome.index(), 1u);
      EXPECT_EQ(std::get<TransportError>(got.outcome).kind, *c.failure)
          << std::get<TransportError>(got.outcome).text;
    } else {
      ASSERT_EQ(got.outcome.index(), 0u) << std::get<TransportError>(got.outcome).text;
      EXPECT_EQ(got.pieces, c.stop_after);
    }
    EXPECT_LT(got.body.size(), body.size());
    EXPECT_EQ(first_difference(got.body, body.substr(0, got.body.size())), "same");
  }
}

TEST_F(NetTest, HttpsGoesThroughTheProxyUnlessTheHostIsLoopback) {
  auto server = testing::https_standin();
  standin::ConnectProxy proxy(server->port());
  std::vector<std::string> proxies = {"http://127.0.0.1:" + std::to_string(proxy.port())};
  // service.test is never looked up: the proxy opens the tunnel.
  auto via = send(get("https://service.test:" + std::to_string(server->port()) + "/v1/users/me"),
                  5s, proxies);
  ASSERT_EQ(via.index(), 0u) << std::get<TransportError>(via).text;
  EXPECT_EQ(proxy.tunnels(),
            (std::vector<std::string>{"service.test:" + std::to_string(server->port())}));
  EXPECT_EQ(server->received("/v1/users/me").at(0).headers["host"],
            "service.test:" + std::to_string(server->port()));

  auto direct = send(get(server->origin() + "/v1/users/me"), 5s, proxies);
  ASSERT_EQ(direct.index(), 0u);
  EXPECT_EQ(proxy.tunnels().size(), 1u);
}

TEST_F(NetTest, OnlyProxiesOfAKindItCannotUseFailTheRequestRatherThanGoAround) {
  auto server = testing::https_standin();
  standin::ConnectProxy proxy(server->port());
  const std::string http_proxy = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::string url = "https://service.test:" + std::to_string(server->port()) + "/v1/users/me";
  struct Case {
    std::vector<std::string> proxies;
    std::string error;  // empty: through the http proxy
  } cases[] = {
      {{"socks://127.0.0.1:1080"},
       "the desktop's proxy settings name only proxies this program cannot use (socks)"},
      {{"https://127.0.0.1:3129", "socks5://127.0.0.1:1080"},
       "the desktop's proxy settings name only proxies this program cannot use (https, socks5)"},
      {{"socks5://127.0.0.1:1080", http_proxy}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxies.front());
    const auto tunnels = proxy.tunnels().size();
    auto outcome = send(get(url), 5s, c.proxies);
    if (c.error.empty()) {
      ASSERT_EQ(outcome.index(), 0u) << std::get<TransportError>(outcome).text;
      EXPECT_EQ(proxy.tunnels().size(), tunnels + 1);
      continue;
    }
    ASSERT_EQ(outcome.index(), 1u);
    EXPECT_EQ(std::get<TransportError>(outcome).text, c.error);
    EXPECT_EQ(std::get<TransportError>(outcome).kind, FailureKind::Other);
    EXPECT_EQ(proxy.tunnels().size(), tunnels);
  }
  EXPECT_EQ(server->received("/v1/users/me").size(), 1u);
}

TEST_F(NetTest, ARequestTheHttpLibraryCannotHoldIsThatRequestsError) {
  auto server = testing::http_standin();
  HttpRequest request = get(server->origin() + "/x");
  request.headers.emplace_back("X-Large", std::string(70'000, 'a'));
  auto outcome = send(std::move(request));
  ASSERT_EQ(outcome.index(), 1u);
  EXPECT_EQ(std::get<TransportError>(outcome).kind, FailureKind::Other);
  EXPECT_EQ(std::get<TransportError>(outcome).text.rfind("the request could not be built: ", 0), 0u)
      << std::get<TransportError>(outcome).text;
  EXPECT_TRUE(server->received().empty());
}

TEST_F(NetTest, AnAddressThatDropsPacketsLeavesTheNextAddressItsTurn) {
  // The server on IPv6; on the same port over IPv4 a listener whose queue is
  // full, so that the system drops every further connection's packets.
  standin::ServerOptions options;
  options.address = "::1";
  standin::Server server(options);
  server.script("GET", "/x", Reply::json(200, "{}"));
  asio::io_context io;
  ip::tcp::acceptor full(io, ip::tcp::endpoint(ip::make_address("127.0.0.1"), server.port()));
  full.listen(0);
  ip::tcp::socket queued(io);
  queued.connect(full.local_endpoint());
  const net::HttpClient::NameLookup both = [](const std::string&) {
    return std::variant<std::vector<ip::tcp::endpoint>, std::string>(
        std::vector<ip::tcp::endpoint>{ip::tcp::endpoint(ip::make_address("127.0.0.1"), 0),
                                       ip::tcp::endpoint(ip::make_address("::1"), 0)});
  };
  auto outcome = send(get("http://service.test:" + std::to_string(server.port()) + "/x"), 6s,
                      {"direct://"}, both);
  ASSERT_EQ(outcome.index(), 0u) << std::get<TransportError>(outcome).text;
  EXPECT_EQ(std::get<HttpResponse>(outcome).status, 200u);
  EXPECT_EQ(server.received("/x").size(), 1u);
}

}  // namespace
}  // namespace tessavon
