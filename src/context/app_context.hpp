#pragma once
// The application context: everything the program declares to its shell
// before the shell starts: identity, the pages' content security policy,
// plugin settings, package information, the permission table and the
// embedded pages. Every value is fixed when the program is built; nothing
// is read from a file at run time. Built once at start, then only read.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "context/embedded_assets.hpp"
#include "context/permissions.hpp"

namespace tessavon::context {

// The base policy of every embedded page. The pages reach the program
// through the bridge, never the network: "connect-src 'none'".
inline constexpr std::string_view kBasePolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; connect-src 'none'; object-src 'none'; base-uri 'none'; "
    "frame-ancestors 'none'";

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;  // names the data and log folders and the desktop entry
  std::string policy;      // kBasePolicy
  bool global_bridge = true;
  nlohmann::json plugins;  // "deep-link", then "updater"
};

struct SemanticVersion {
  int major = 0;
  int minor = 0;
  int patch = 0;
  bool operator==(const SemanticVersion&) const = default;
};

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  PermissionTable permissions;
  EmbeddedAssets assets;
};

// Builds the context over `pages` and `capabilities`, with the remote grants
// naming `default_origin` (the build's, or a test's). An error means the
// build's constants do not hold together; the program cannot start.
Result<AppContext> build_app_context(
    std::string_view default_origin, const AssetTable& pages = app_pages(),
    std::span<const CapabilityText> capabilities = app_capabilities());

// "1.2.3" as a semantic version; none for anything else.
std::optional<SemanticVersion> parse_version(std::string_view text);

// The policy a page is served with: the base policy with the page's script
// hashes (the global ones and its own) added to "script-src".
std::string page_policy(const AppContext& context, std::string_view path);

}  // namespace tessavon::context
