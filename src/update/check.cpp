#include "update/check.hpp"

#include <fmt/format.h>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/status.hpp>

#include "base/log.hpp"
#include "base/strict_json.hpp"
#include "service/http_client.hpp"
#include "update/maker_site.hpp"
#include "update/version.hpp"

namespace tessavon::update {
namespace {

std::shared_ptr<spdlog::logger> check_logger() {
  return log::get("update");
}

std::optional<Latest> read_fields(const nlohmann::json& version, const nlohmann::json* url) {
  if (!version.is_string()) return std::nullopt;
  Latest latest{version.get<std::string>(), {}};
  if (url != nullptr && !url->is_null()) {
    if (!url->is_string()) return std::nullopt;
    latest.url = url->get<std::string>();
  }
  return latest;
}

// The manifest's client, built outside the coroutine: GCC 12 mishandles
// temporaries made inside one.
net::HttpClient manifest_client(asio::thread_pool& blocking, const CheckSite& site) {
  net::tls_context();
  net::HttpClient client(blocking, site.timeout);
  client.set_body_limit(kManifestLimit);
  client.set_redirect_policy(update_redirect_policy);
  if (site.proxies) client.set_proxy_resolver(site.proxies);
  return client;
}

}  // namespace

std::optional<Latest> read_manifest(std::string_view body) {
  auto json = parse_strict(body);
  if (!json) return std::nullopt;
  if (json->is_object()) {
    auto version = json->find("version");
    if (version == json->end()) return std::nullopt;
    auto url = json->find("url");
    return read_fields(*version, url == json->end() ? nullptr : &*url);
  }
  if (json->is_array() && (json->size() == 1 || json->size() == 2)) {
    return read_fields((*json)[0], json->size() == 2 ? &(*json)[1] : nullptr);
  }
  return std::nullopt;
}

asio::awaitable<std::optional<std::string>> read_manifest_body(asio::thread_pool& blocking,
                                                               const CheckSite& site) {
  const net::HttpClient client = manifest_client(blocking, site);
  // Bound first: GCC 12 mishandles a temporary inside a co_await expression.
  net::HttpRequest request;
  request.url = site.manifest;
  net::HttpOutcome outcome = co_await client.send(std::move(request));
  if (auto* error = std::get_if<net::TransportError>(&outcome)) {
    check_logger()->info("the update check did not get an answer: {}", error->text);
    co_return std::nullopt;
  }
  auto& response = std::get<net::HttpResponse>(outcome);
  if (response.status < 200 || response.status > 299) {
    const auto reason = boost::beast::http::obsolete_reason(
        static_cast<boost::beast::http::status>(response.status));
    check_logger()->info("the update check was answered {} {}", response.status,
                         std::string_view(reason.data(), reason.size()));
    co_return std::nullopt;
  }
  co_return std::move(response.body);
}

asio::awaitable<std::optional<Latest>> check_for_update(asio::thread_pool& blocking,
                                                        const CheckSite& site) {
  std::optional<std::string> body = co_await read_manifest_body(blocking, site);
  if (!body) co_return std::nullopt;
  auto manifest = read_manifest(*body);
  if (!manifest || !version_newer(manifest->version, site.running)) co_return std::nullopt;
  Latest offer{std::string(trim_white(manifest->version)), maker_download_page()};
  if (!site.not_offered.empty() && offer.version == site.not_offered) {
    check_logger()->info(
        "Tessavon {} is not offered: it did not start here, and this version was put back",
        offer.version);
    co_return std::nullopt;
  }
  if (!manifest->url.empty() && is_maker_page(manifest->url)) offer.url = manifest->url;
  co_return offer;
}

asio::awaitable<void> update_check_task(AppState& shared, asio::thread_pool& blocking,
                                        CheckSite site, CheckSchedule schedule,
                                        const Clock& clock) {
  asio::steady_timer first(co_await asio::this_coro::executor);
  first.expires_after(schedule.first);
  boost::system::error_code ignored;
  co_await first.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  for (;;) {
    note_update_check_time(shared.last_update_check, clock.mono());
    std::optional<Latest> offer = co_await check_for_update(blocking, site);
    if (offer) {
      check_logger()->info("Tessavon {} is available", offer->version);
      RecorderCommand found(RecorderCommand::UpdateFound{std::move(*offer)});
      const bool sent = co_await shared.commands.send(std::move(found));
      if (!sent) co_return;
    }
    co_await shared.update_wake.wait_for(schedule.every);
  }
}

}  // namespace tessavon::update
