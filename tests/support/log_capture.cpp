#include "support/log_capture.hpp"

#include "base/log.hpp"

namespace tessavon::testing {

class LogCapture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard guard(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string line(msg.logger_name.begin(), msg.logger_name.end());
    line += ": ";
    auto level = spdlog::level::to_string_view(msg.level);
    line.append(level.begin(), level.end());
    line += ": ";
    line.append(msg.payload.begin(), msg.payload.end());
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};

LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) {
  log::add_sink(sink_);
}

LogCapture::~LogCapture() {
  log::remove_sink(sink_);
}

std::vector<std::string> LogCapture::lines() const {
  return sink_->lines();
}

bool LogCapture::contains(const std::string& text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tessavon::testing
