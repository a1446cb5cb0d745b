#include "context/app_context.hpp"

#include <charconv>

#include "build_config.hpp"

namespace tessavon::context {

std::optional<SemanticVersion> parse_version(std::string_view text) {
  SemanticVersion version;
  int* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    const char* begin = text.data();
    const char* end = text.data() + text.size();
    auto [next, error] = std::from_chars(begin, end, *parts[i]);
    if (error != std::errc() || next == begin || *parts[i] < 0) return std::nullopt;
    // No leading zeros, as semantic versions are written.
    if (next - begin > 1 && *begin == '0') return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(next - begin));
    if (i < 2) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
  }
  if (!text.empty()) return std::nullopt;
  return version;
}

Result<AppContext> build_app_context(std::string_view default_origin, const AssetTable& pages,
                                     std::span<const CapabilityText> capabilities) {
  // 1. Configuration.
  AppConfig config;
  config.product_name = "Tessavon";
  config.version = build::kVersion;
  config.identifier = "com.tessavon.Desktop";
  config.policy = std::string(kBasePolicy);
  config.global_bridge = true;
  config.plugins = nlohmann::json::object();
  config.plugins["deep-link"] = {{"desktop", {{"schemes", {"tessavon"}}}}};
  config.plugins["updater"] = {
      {"endpoints", {std::string(build::kDownloadSite) + "/desktop/latest-linux.json"}},
      {"pubkey", build::kUpdaterPubkey},
      {"requireSignedVersion", true}};

  // 2. Package information.
  auto version = parse_version(config.version);
  if (!version) return internal("the version " + config.version + " is not a semantic version");
  PackageInfo package{"Tessavon", *version, "Tessavon",
                      "Tessavon for Windows and Mac: the portal in a native window, plus a "
                      "recorder that captures Teams, Zoom and Meet calls on this computer "
                      "without a notetaker joining.",
                      "tessavon-desktop"};

  // 3-4. The permission table.
  auto permissions = PermissionTable::build(capabilities, default_origin);
  if (!permissions) return Error{permissions.error()};

  // 5. Assembly.
  return AppContext{std::move(config), std::move(package), std::move(permissions.value()),
                    EmbeddedAssets(pages)};
}

std::string page_policy(const AppContext& context, std::string_view path) {
  std::string policy = context.config.policy;
  std::string sources;
  for (const auto& hash : context.assets.script_hashes(path)) sources += " " + hash;
  constexpr std::string_view key = "script-src 'self'";
  if (auto at = policy.find(key); at != std::string::npos) {
    policy.insert(at + key.size(), sources);
  }
  return policy;
}

}  // namespace tessavon::context
