#include "local_asr/model_download.hpp"

#include <cstdio>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "build_config.hpp"

namespace tessavon::local_asr {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

auto model_download_logger() {
  static auto l = log::get("local_asr");
  return l;
}

class Md5 {
 public:
  Md5() : context_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(context_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(context_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void add(std::string_view bytes) { EVP_DigestUpdate(context_, bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(context_, digest, &length);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

// Changes the models' state with `change(ModelStatus&)`, and tells
// `ports.changed` when that is news: anything but the bytes of a download
// that runs on.
template <class F>
void report_models(const ModelDownloadPorts& ports, F&& change) {
  const bool news = ports.status->change([&](ModelStatus& s) {
    const ModelStatus before = s;
    std::forward<F>(change)(s);
    ModelStatus progress_aside = s;
    if (before.downloading && s.downloading) progress_aside.downloading = before.downloading;
    return progress_aside != before;
  });
  if (news && ports.changed) ports.changed();
}

void set_download(const ModelDownloadPorts& ports, std::optional<ModelStatus::Download> download) {
  report_models(ports, [&](ModelStatus& s) { s.downloading = download; });
}

void note_model_ready(ModelStatus& s, const ModelRow& row) {
  if (row.id == "tessavon-2-light") {
    s.fast_ready = true;
  } else {
    s.accurate_ready = true;
  }
}

void mark_ready(const ModelDownloadPorts& ports, const ModelRow& row) {
  report_models(ports, [&](ModelStatus& s) { note_model_ready(s, row); });
}

constexpr const char* kNoDigestLine =
    "this build downloads no speech model (it has no checksum to check one with), so the service "
    "writes the live transcript";
// The same for the user, shown inside the panel's sentence about the model.
constexpr const char* kNoDigestSentence =
    "this copy of Tessavon was built without the model's checksum, so it cannot check a download";

void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

// GCC 12 pairs this coroutine's frame allocation with the wrong delete when
// it inlines the frame's destruction (a false -Wmismatched-new-delete: both
// are Asio's own frame operators).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<Status> fetch_model(const fs::path& models_dir, const ModelRow& row,
                                    const ModelDownloadPorts& ports, const net::HttpClient& client,
                                    const std::string& site) {
  if (row.md5.empty()) co_return internal(kNoDigestLine);
  model_download_logger()->info("downloading the {} speech model ({} MB)", row.id,
                                row.size / 1'000'000);
  set_download(ports, ModelStatus::Download{0, row.size});
  const auto token = ports.token->current_token();
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) co_return internal(fmt::format("the models folder could not be made: {}", ec.message()));
  fs::path part = models_dir / (row.file + ".part");

  std::string base = site;
  while (!base.empty() && base.back() == '/') base.pop_back();
  net::HttpRequest request;
  request.url = fmt::format("{}/models/{}/{}", base, row.md5, row.file);
  // The token travels in clear only to this computer (a redirect to
  // another host drops it in the client).
  if (token && net::may_carry_token(request.url)) {
    request.headers.emplace_back("Authorization", fmt::format("Bearer {}", *token));
  }

  std::ofstream out;
  std::optional<std::string> save_error;
  Md5 md5;
  std::uint64_t total = 0;
  std::uint64_t reported = 0;
  net::BodySink sink;
  sink.head = [&](unsigned status, const net::http::fields&) {
    if (status < 200 || status > 299) return false;
    out.open(part, std::ios::binary | std::ios::trunc);
    if (!out) {
      save_error = fmt::format("the speech model could not be saved: {}",
                               fmt::format("{} could not be opened", part.string()));
      return false;
    }
    return true;
  };
  sink.chunk = [&](std::string_view chunk) {
    out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    if (!out) {
      save_error = fmt::format("the speech model could not be saved: {}",
                               fmt::format("{} could not be written", part.string()));
      return false;
    }
    md5.add(chunk);
    total += chunk.size();
    if (total - reported > 999'999) {
      reported = total;
      set_download(ports, ModelStatus::Download{total, row.size});
    }
    return total <= row.size;
  };

  auto outcome = co_await client.send(std::move(request), std::move(sink));
  const bool opened = out.is_open();
  if (opened) out.close();
  auto give_up = [&](std::string text) -> Status {
    if (opened) remove_quietly(part);
    return internal(std::move(text));
  };
  if (save_error) co_return give_up(*save_error);
  if (auto* error = std::get_if<net::TransportError>(&outcome)) {
    if (opened)
      co_return give_up(fmt::format("the speech model download broke off: {}", error->text));
    co_return give_up(fmt::format("the speech model could not be downloaded: {}", error->text));
  }
  const auto status = std::get<net::HttpResponse>(outcome).status;
  if (status == 401 || status == 403) {
    co_return give_up(
        "the speech model is for signed-in customers: sign in to "
        "Tessavon and it will download");
  }
  if (status < 200 || status > 299) {
    co_return give_up(fmt::format("the speech model could not be downloaded (HTTP {})", status));
  }
  if (!out)
    co_return give_up(fmt::format("the speech model could not be saved: {}",
                                  fmt::format("{} could not be closed", part.string())));
  const std::string digest = md5.hex();
  if (total != row.size || digest != row.md5) {
    co_return give_up(
        fmt::format("the speech model arrived damaged ({} bytes, "
                    "MD5 {}); it will be fetched again",
                    total, digest));
  }
  fs::rename(part, models_dir / row.file, ec);
  if (ec) co_return give_up(fmt::format("the speech model could not be saved: {}", ec.message()));
  set_download(ports, ModelStatus::Download{total, row.size});
  co_return Status{};
}
#pragma GCC diagnostic pop

}  // namespace

ModelDownloadOptions::ModelDownloadOptions() : site(build::kDownloadSite) {}

// A plain function in front of the coroutine: GCC 12 warns falsely about the
// frame's allocation (-Wmismatched-new-delete) when this one is the coroutine.
asio::awaitable<Status> download_model(const fs::path& models_dir, const ModelRow& row,
                                       const ModelDownloadPorts& ports,
                                       const net::HttpClient& client, const std::string& site) {
  return fetch_model(models_dir, row, ports, client, site);
}

asio::awaitable<void> check_speech_models(const fs::path& models_dir,
                                          const ModelDownloadPorts& ports,
                                          const net::HttpClient& client,
                                          const ModelDownloadOptions& options) {
  if (!ports.live_transcript_on()) co_return;
  for (const auto& row : options.table.rows) {
    if (model_file_ok(models_dir, row)) {
      mark_ready(ports, row);
      continue;
    }
    // Without the model's digest in the build nothing can be checked, so
    // nothing is fetched; a later cycle cannot change that, so it is told
    // once, not at every cycle.
    if (row.md5.empty()) {
      if (ports.status->get().error != kNoDigestSentence) {
        model_download_logger()->info("{}", kNoDigestLine);
        report_models(ports, [](ModelStatus& s) {
          s.downloading.reset();
          s.error = kNoDigestSentence;
        });
      }
      co_return;
    }
    auto done = co_await download_model(models_dir, row, ports, client, options.site);
    if (!done) {
      model_download_logger()->warn("{}", done.error());
      report_models(ports, [&](ModelStatus& s) {
        s.downloading.reset();
        s.error = done.error();
      });
      co_return;
    }
    model_download_logger()->info("the {} speech model is ready", row.id);
    report_models(ports, [&](ModelStatus& s) {
      s.downloading.reset();
      s.error.reset();
      note_model_ready(s, row);
    });
  }
  bool all = true;
  for (const auto& row : options.table.rows) all = all && model_file_ok(models_dir, row);
  if (!all) co_return;
  for (const auto& file : options.table.earlier_files) {
    std::error_code ec;
    if (fs::remove(models_dir / file, ec) && !ec) {
      model_download_logger()->info("removed the earlier speech model {}", file);
    }
  }
}

asio::awaitable<void> download_speech_model(fs::path models_dir, ModelDownloadPorts ports,
                                            asio::thread_pool& blocking,
                                            ModelDownloadOptions options) {
  if (auto missing = missing_cpu_features(); !missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    model_download_logger()->warn(
        "this processor lacks {}, which the speech library was "
        "built for; the live "
        "transcript is not written on this computer",
        names);
    report_models(ports, [](ModelStatus& s) { s.unsupported = true; });
    co_return;
  }
  auto client =
      net::build_http_client(blocking, static_cast<std::uint64_t>(options.timeout.count()));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    co_await check_speech_models(models_dir, ports, client, options);
    timer.expires_after(options.cycle);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace tessavon::local_asr
