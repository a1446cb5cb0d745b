#include "platform/proxy_resolver.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

#include "service/http_client.hpp"
#include "support/service_peer.hpp"

namespace tessavon {
namespace {

// The desktop's proxies through GIO: the *_proxy variables reach it, and an
// https request to another host goes through the named CONNECT proxy.
TEST(SystemProxyResolver, HonoursTheProxyVariables) {
  testing::test_ca();
  auto server = testing::https_standin();
  standin::ConnectProxy proxy(server->port());
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  ::setenv("https_proxy", proxy_url.c_str(), 1);
  ::setenv("no_proxy", "skip.test", 1);

  auto resolver = platform::system_proxy_resolver();
  auto via = resolver->lookup("https://service.test/");
  ASSERT_TRUE(via.ok()) << via.error();
  ASSERT_FALSE(via.value().empty());
  EXPECT_EQ(via.value().front(), proxy_url);
  auto skipped = resolver->lookup("https://skip.test/");
  ASSERT_TRUE(skipped.ok());
  EXPECT_EQ(skipped.value().front(), "direct://");

  Runtime rt;
  auto client = net::build_http_client(rt.blocking(), 5);
  net::HttpRequest request;
  request.url = "https://service.test:" + std::to_string(server->port()) + "/v1/users/me";
  auto outcome = testing::run_task(
      rt, [&]() -> asio::awaitable<net::HttpOutcome> { co_return co_await client.send(request); });
  ASSERT_EQ(outcome.index(), 0u) << std::get<net::TransportError>(outcome).text;
  EXPECT_EQ(std::get<net::HttpResponse>(outcome).status, 200u);
  EXPECT_EQ(proxy.tunnels().size(), 1u);
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
}

}  // namespace
}  // namespace tessavon
