#pragma once
// A page command's reply as a test waits for it: the one answer, with
// whether it resolved.

#include <future>
#include <string>
#include <utility>

#include "platform/web_view.hpp"

namespace tessavon::testing {

class OneReply final : public platform::PageReply {
 public:
  void resolve(std::string text) override { answer_.set_value({true, std::move(text)}); }
  void reject(std::string text) override { answer_.set_value({false, std::move(text)}); }
  std::future<std::pair<bool, std::string>> answer() { return answer_.get_future(); }

 private:
  std::promise<std::pair<bool, std::string>> answer_;
};

}  // namespace tessavon::testing
