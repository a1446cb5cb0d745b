#pragma once
// The permission table: which page may call which command, by the label of
// its window, the label of its web view and where its page came from (one of
// the program's own pages, or a remote origin). Built from the capability
// files of the build; the service's default web origin that the remote
// grants name is an argument, so that one build can serve a test's own origin.

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "context/embedded_assets.hpp"

namespace tessavon::context {

// The private scheme the program's own pages are served from, and their origin.
inline constexpr std::string_view kPagesScheme = "tsv-app";
inline constexpr std::string_view kPagesOrigin = "tsv-app://localhost";

// The program's 43 page commands, in the table's order.
std::span<const std::string_view> app_command_names();

// The shell's own commands the pages may be granted.
inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kEventEmit = "event:emit";
inline constexpr std::string_view kWindowOuterPosition = "window:outer_position";
inline constexpr std::string_view kWindowSetPosition = "window:set_position";

// Whether `url` is one of the program's own pages.
bool is_local_page(std::string_view url);

// Who calls: the labels of the calling window and web view, and the address
// of the page the web view shows (never what the page says of itself).
struct Caller {
  std::string window;
  std::string view;
  std::string url;
};

struct Grant {
  std::string capability;
  // None: the program's own pages; else a remote URL pattern.
  std::optional<std::string> remote;
  std::vector<std::string> windows;  // glob patterns
  std::vector<std::string> views;    // glob patterns
};

class PermissionTable {
 public:
  // Reads `capabilities` with "{default_origin}" standing for
  // `default_origin`. An unknown permission, a bad pattern or a capability
  // that names no label is an error: the table is a constant of the build.
  static Result<PermissionTable> build(std::span<const CapabilityText> capabilities,
                                       std::string_view default_origin);

  // The access check: some grant of `command` whose origin matches the
  // caller's page and whose window or web-view patterns match its labels.
  bool allows(std::string_view command, const Caller& caller) const;

  // The grants of `command` (empty when it has none).
  std::span<const Grant> grants(std::string_view command) const;

 private:
  std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

// Whether `url` matches the URL pattern `pattern` ("https://host[:port]/*"
// takes any address of that origin; an origin alone takes its root only).
bool url_pattern_matches(std::string_view pattern, std::string_view url);

}  // namespace tessavon::context
