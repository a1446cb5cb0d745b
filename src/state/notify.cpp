#include "state/notify.hpp"

#include <mutex>

namespace tessavon {
namespace {

struct Facility {
  std::mutex lock;
  std::shared_ptr<platform::Notifier> notifier;
};

Facility& facility() {
  static Facility* f = new Facility();  // notices may come from tasks that outlive main
  return *f;
}

}  // namespace

void install_notifier(std::unique_ptr<platform::Notifier> notifier) {
  std::lock_guard guard(facility().lock);
  facility().notifier = std::move(notifier);
}

void notify_with(std::string title, std::string body, std::optional<std::string> /*page*/) {
  std::shared_ptr<platform::Notifier> notifier;
  {
    std::lock_guard guard(facility().lock);
    notifier = facility().notifier;
  }
  if (notifier) notifier->notify(title, body);
}

void show_notification(std::string_view title, std::string_view body) {
  notify_with(std::string(title), std::string(body), std::nullopt);
}

}  // namespace tessavon
