#pragma once
// The one way the program tells the user about things that happen while its
// window is hidden: a notice with a title and a body. Callers never wait for a
// notice, and a notice that cannot be shown is dropped without a word.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/notifier.hpp"

namespace tessavon {

// Installs the notification facility (at start, before anything notifies).
void install_notifier(std::unique_ptr<platform::Notifier> notifier);

// Shows a notice with the title and body only. `page` (the report's page, for
// the report notice) is carried for the caller's sake; a notice has no click
// action, so nothing reads it.
void notify_with(std::string title, std::string body, std::optional<std::string> page);

// `notify_with` without a page.
void show_notification(std::string_view title, std::string_view body);

}  // namespace tessavon
