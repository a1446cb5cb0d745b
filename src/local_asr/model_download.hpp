#pragma once
// The background task that downloads missing speech models from the
// maker's download site with the signed-in user's token, checks them by
// size and MD5 and publishes their state for the recorder snapshot.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/guarded.hpp"
#include "base/result.hpp"
#include "local_asr/models.hpp"
#include "recorder_api/model_status.hpp"
#include "service/http_client.hpp"
#include "service/token_store.hpp"

namespace tessavon::local_asr {

struct ModelDownloadOptions {
  std::string site;  // the download site's origin; the build's by default
  ModelTable table = release_model_table();
  std::chrono::milliseconds cycle{60'000};
  std::chrono::seconds timeout{3'600};

  ModelDownloadOptions();
};

// What the download reaches of the rest of the application: the sign-in
// token (read at each download), whether the settings' live transcript is on
// (read at each cycle), where it reports the models' state, and who is told
// when that state has news: a download began, ended or failed, a model is
// ready, or this computer cannot run them. The bytes of a running download
// are not told (whoever shows them looks while a download runs). `changed`
// must not wait; it may be empty.
struct ModelDownloadPorts {
  std::shared_ptr<const TokenStore> token;
  std::function<bool()> live_transcript_on;
  std::shared_ptr<Guarded<ModelStatus>> status;
  std::function<void()> changed;
};

// Loops until the application ends (its task is cancelled): every cycle,
// while the live transcript is on, makes sure each model of the table is
// present. Sets `unsupported` and ends when this computer cannot run them.
boost::asio::awaitable<void> download_speech_model(std::filesystem::path models_dir,
                                                   ModelDownloadPorts ports,
                                                   boost::asio::thread_pool& blocking,
                                                   ModelDownloadOptions options = {});

// One cycle of the task.
boost::asio::awaitable<void> check_speech_models(const std::filesystem::path& models_dir,
                                                 const ModelDownloadPorts& ports,
                                                 const net::HttpClient& client,
                                                 const ModelDownloadOptions& options);

// Downloads one model into the folder through "{file}.part"; the error is
// the sentence shown.
boost::asio::awaitable<Status> download_model(const std::filesystem::path& models_dir,
                                              const ModelRow& row, const ModelDownloadPorts& ports,
                                              const net::HttpClient& client,
                                              const std::string& site);

}  // namespace tessavon::local_asr
