#pragma once
// The recorder's own steps with any of them put in place by a test of the
// loop or of the call watch; a step left empty is the program's.

#include <functional>
#include <optional>
#include <string>

#include "recorder/recording.hpp"

namespace tessavon::testing {

class TestSteps final : public RecorderSteps {
 public:
  std::function<asio::awaitable<void>(Recorder&)> watch;
  std::function<asio::awaitable<void>(Recorder&, RecorderCommand)> handle;
  std::function<asio::awaitable<Status>(Recorder&, std::optional<CallRecord>,
                                        std::optional<std::string>, StartSource)>
      begin;
  std::function<asio::awaitable<void>(Recorder&, StopCause, std::optional<RecorderNotice>)> finish;

  asio::awaitable<void> watch_calls(Recorder& r) override {
    return watch ? watch(r) : recording_steps().watch_calls(r);
  }
  asio::awaitable<void> handle_command(Recorder& r, RecorderCommand command) override {
    return handle ? handle(r, std::move(command))
                  : recording_steps().handle_command(r, std::move(command));
  }
  asio::awaitable<Status> begin_recording(Recorder& r, std::optional<CallRecord> call,
                                          std::optional<std::string> title,
                                          StartSource source) override {
    return begin ? begin(r, std::move(call), std::move(title), source)
                 : recording_steps().begin_recording(r, std::move(call), std::move(title), source);
  }
  asio::awaitable<void> finish_recording(Recorder& r, StopCause cause,
                                         std::optional<RecorderNotice> notice) override {
    return finish ? finish(r, cause, std::move(notice))
                  : recording_steps().finish_recording(r, cause, std::move(notice));
  }
};

}  // namespace tessavon::testing
