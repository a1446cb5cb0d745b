// The portal's rules as tables: where it may go, what the browser gets,
// which downloads are the portal's and where they are saved.

#include "shell/portal_policy.hpp"

#include <gtest/gtest.h>

#include <set>

namespace tessavon::shell {
namespace {

TEST(PortalPolicy, TheHostTablesHoldPlainLowerCaseNames) {
  auto plain = [](std::string_view name) {
    for (char c : name) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) {
        return false;
      }
    }
    return !name.empty() && name.find("..") == std::string_view::npos;
  };
  std::set<std::string_view> seen;
  for (auto host : sign_in_hosts) {
    EXPECT_TRUE(plain(host) && host.front() != '.') << host;
    EXPECT_TRUE(seen.insert(host).second) << host;
  }
  for (auto suffix : sign_in_host_suffixes) {
    EXPECT_TRUE(plain(suffix) && suffix.front() == '.' && suffix.back() != '.') << suffix;
    EXPECT_TRUE(seen.insert(suffix).second) << suffix;
  }
  EXPECT_EQ(google_account_domains.front(), "google.com");
  for (auto domain : google_account_domains) {
    EXPECT_TRUE(plain(domain) && domain.substr(0, 7) == "google.") << domain;
    EXPECT_TRUE(seen.insert(domain).second) << domain;
  }
}

TEST(PortalPolicy, PortalHostIsLowerCasedOrTheDefault) {
  const std::string fallback = portal_host("");
  EXPECT_EQ(fallback, "app.tessavon.example");
  struct Case {
    const char* address;
    std::string host;
  } cases[] = {
      {"https://App.Example.COM/dashboard", "app.example.com"},
      {"http://127.0.0.1:8123/dashboard", "127.0.0.1"},
      {"http://[::1]:8123/", "[::1]"},
      {"/dashboard", fallback},
      {"https:///dashboard", fallback},
      {"https://a%22b.example/", fallback},
      {"https://a_b.example/", fallback},
      {"not a url", fallback},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_host(c.address), c.host) << c.address;
}

TEST(PortalPolicy, WhereAPortalTargetLeads) {
  const std::string base = "https://app.example";
  struct Case {
    const char* target;
    std::optional<std::string> address;
  } cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"/dashboard", "https://app.example/dashboard"},
      {" /history?x=1 ", "https://app.example/history?x=1"},
      {"/post-meeting/s-1?tab=transcript&line=42",
       "https://app.example/post-meeting/s-1?tab=transcript&line=42"},
      {"https://APP.example/x", "https://APP.example/x"},
      {"https://app.example:443/x", "https://app.example:443/x"},
      {"https://other.example/x", std::nullopt},
      {"https://app.example:8443/x", std::nullopt},
      {"http://app.example/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_url_for(base, c.target), c.address) << c.target;
  EXPECT_EQ(portal_url_for("not a url", "/dashboard"), std::nullopt);
  // A target that names a host leads only to the portal's own origin, its
  // host read whole.
  EXPECT_EQ(portal_url_for(base, "//app.example/x"), "https://app.example/x");
  EXPECT_EQ(portal_url_for(base, "//other.example/x"), std::nullopt);
  EXPECT_EQ(portal_url_for("http://127.0.0.1:47800", "//127.0.0.1.evil.example:47800/x"),
            std::nullopt);
  EXPECT_EQ(portal_url_for("http://127.0.0.1:47800", "/dashboard"),
            "http://127.0.0.1:47800/dashboard");
}

TEST(PortalPolicy, WhereThePortalMayGo) {
  const std::string host = "portal.example";
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"about:blank", true},
      {"https://portal.example/dashboard", true},
      {"http://portal.example/dashboard", true},  // http on the portal host too
      {"https://PORTAL.Example/x", true},
      {"https://portal.example:8443/x", true},  // the host is what counts
      {"https://tessavon.example/pricing", true},
      {"http://help.tessavon.example/", true},  // the maker's site over http
      {"https://eviltessavon.example/", false},
      {"https://tessavon.example.evil.com/", false},
      {"https://accounts.google.com/o/oauth2", true},
      {"http://accounts.google.com/o/oauth2", false},  // sign-in pages only over https
      {"https://login.microsoftonline.com/common", true},
      {"https://eu.zoho.com/signin", true},
      {"https://zoho.com/", false},  // a suffix's bare domain is not a subdomain
      {"https://x.zoho.com.au/", true},
      {"https://accounts.google.de/", true},
      {"https://accounts.google.co.uk/", true},
      {"https://mail.google.de/", false},
      {"https://accounts.google.evil/", false},
      {"https://ACCOUNTS.GOOGLE.FR/", true},
      {"https://mail.google.com/", true},  // any Google subdomain by the suffix
      {"https://zoom.us/j/1", true},
      {"https://other.example/", false},
      {"tel:+4912345", false},
      {"mailto:someone@example.com", false},
      {"tessavon://auth/finish", false},
      {"javascript:alert(1)", false},
      {"file:///etc/passwd", false},
      {"data:text/html,hi", false},
      {"blob:https://portal.example/1", false},
      {"https:///nohost", false},
      {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(portal_may_navigate(c.url, host), c.allowed) << c.url;
}

TEST(PortalPolicy, PortalAddressesAndGoogleAccountHosts) {
  EXPECT_TRUE(is_portal_address("http://portal.example/x", "portal.example"));
  EXPECT_TRUE(is_portal_address("https://a.b.tessavon.example/", "portal.example"));
  EXPECT_FALSE(is_portal_address("about:blank", "portal.example"));
  EXPECT_FALSE(is_portal_address("https://accounts.google.com/", "portal.example"));
  EXPECT_FALSE(is_portal_address("ftp://portal.example/", "portal.example"));
  EXPECT_TRUE(is_google_accounts_host("accounts.google.com"));
  EXPECT_TRUE(is_google_accounts_host("accounts.google.com.br"));
  EXPECT_FALSE(is_google_accounts_host("accounts."));
  EXPECT_FALSE(is_google_accounts_host("accounts.google"));
  EXPECT_FALSE(is_google_accounts_host("xaccounts.google.com"));
  EXPECT_FALSE(is_google_accounts_host("accounts.accounts.google.com"));
}

TEST(PortalPolicy, WhatTheBrowserIsHanded) {
  struct Case {
    const char* url;
    bool open;
    const char* line;
  } cases[] = {
      {"https://Other.Example/page?q=1", true, "opened other.example in the browser"},
      {"http://127.0.0.2:9000/x", true, "opened 127.0.0.2 in the browser"},
      {"mailto:someone@example.com", true, "opened a mailto link in the browser"},
      {"MAILTO:someone@example.com", true, "opened a mailto link in the browser"},
      {"tel:+4912345", false, "refused to open a tel link from the portal"},
      {"javascript:alert(1)", false, "refused to open a javascript link from the portal"},
      {"file:///etc/passwd", false, "refused to open a file link from the portal"},
      {"data:text/html,hi", false, "refused to open a data link from the portal"},
      {"tessavon://auth", false, "refused to open a tessavon link from the portal"},
      {"http:///nohost", false, "refused to open a http link from the portal"},
      {"-x", false, "refused to open a unreadable link from the portal"},
      {"--help", false, "refused to open a unreadable link from the portal"},
  };
  for (const auto& c : cases) {
    const auto handoff = browser_handoff(c.url);
    EXPECT_EQ(handoff.open, c.open) << c.url;
    EXPECT_EQ(handoff.line, c.line) << c.url;
  }
}

TEST(PortalPolicy, WhichDownloadsAreThePortals) {
  const std::string host = "portal.example";
  struct Case {
    const char* url;
    bool portal;
    const char* origin;
  } cases[] = {
      {"https://portal.example/files/a.pdf", true, "https://portal.example"},
      {"http://portal.example:8080/a.pdf", true, "http://portal.example:8080"},
      {"https://cdn.tessavon.example/a.pdf", true, "https://cdn.tessavon.example"},
      {"blob:https://portal.example/5e0c", true, "https://portal.example"},
      {"BLOB:http://portal.example:80/5e0c", true, "http://portal.example"},
      {"blob:https://other.example/5e0c", false, "https://other.example"},
      {"blob:blob:https://portal.example/5e0c", false, "null"},
      {"blob:null/5e0c", false, "null"},
      {"data:text/plain,hello", false, "null"},
      {"https://other.example/a.pdf", false, "https://other.example"},
      {"ftp://portal.example/a.pdf", false, "ftp://portal.example"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_portal_download(c.url, host), c.portal) << c.url;
    EXPECT_EQ(origin_text(c.url), c.origin) << c.url;
  }
}

TEST(PortalPolicy, ADownloadIsSavedInsideTheFolderUnderAFreeName) {
  const std::filesystem::path folder = "/home/u/Downloads";
  std::set<std::string> taken = {"/home/u/Downloads/report.pdf", "/home/u/Downloads/report (1).pdf",
                                 "/home/u/Downloads/notes"};
  auto is_taken = [&](const std::filesystem::path& p) { return taken.count(p.string()) != 0; };
  struct Case {
    std::string suggested;
    std::string destination;  // empty: refused
  } cases[] = {
      {"a.txt", "/home/u/Downloads/a.txt"},
      {"report.pdf", "/home/u/Downloads/report (2).pdf"},
      {"notes", "/home/u/Downloads/notes (1)"},
      {".bashrc", "/home/u/Downloads/.bashrc"},
      {"archive.tar.gz", "/home/u/Downloads/archive.tar.gz"},
      {"", ""},
      {".", ""},
      {"..", ""},
      {"../x", ""},
      {"../../.bashrc", ""},
      {"a/../../x", ""},
      {"a/./b", ""},
      {"sub/x.pdf", ""},
      {"notes/report.pdf", ""},
      {"a/b/c.txt", ""},
      {"x.pdf/", ""},
      {"/etc/passwd", ""},
      {std::string("a\0b", 3), ""},
      {"line\nbreak.txt", ""},
      {"bell\x7f.txt", ""},
  };
  for (const auto& c : cases) {
    auto destination = download_destination(folder, c.suggested, is_taken, 255);
    if (c.destination.empty()) {
      EXPECT_FALSE(destination) << c.suggested;
    } else {
      ASSERT_TRUE(destination) << c.suggested << ": " << destination.error();
      EXPECT_EQ(destination->string(), c.destination) << c.suggested;
    }
  }
  // Every numbered name taken: refused rather than overwritten.
  EXPECT_FALSE(download_destination(
      folder, "x", [](const auto&) { return true; }, 255));
}

TEST(PortalPolicy, ALongDownloadNameIsShortenedBeforeItsExtension) {
  const std::filesystem::path folder = "/d";
  const std::string a250(250, 'a');
  // "é" is two bytes, "€" three: a cut never splits one.
  std::string accents;
  for (int i = 0; i < 125; ++i) accents += "\xC3\xA9";  // 250 bytes
  std::string euros;
  for (int i = 0; i < 83; ++i) euros += "\xE2\x82\xAC";  // 249 bytes
  std::set<std::string> taken;
  auto is_taken = [&](const std::filesystem::path& p) { return taken.count(p.string()) != 0; };
  struct Case {
    std::string suggested;
    std::string name;
  } cases[] = {
      {a250 + ".txt", std::string(240, 'a') + ".txt"},  // 254 bytes, a legal name
      {std::string(240, 'a') + ".txt", std::string(240, 'a') + ".txt"},
      {accents + ".txt", accents.substr(0, 240) + ".txt"},
      {accents + ".md", accents.substr(0, 240) + ".md"},  // 241 would split an "é"
      {euros + ".pdf", euros.substr(0, 240) + ".pdf"},
      {euros + ".md", euros.substr(0, 240) + ".md"},  // 241 would split a "€"
      {a250, std::string(244, 'a')},                  // no extension
      {"a." + a250, ("a." + a250).substr(0, 244)},    // an extension with no room
  };
  for (const auto& c : cases) {
    auto destination = download_destination(folder, c.suggested, is_taken, 244);
    ASSERT_TRUE(destination) << c.suggested;
    EXPECT_EQ(destination->filename().string(), c.name) << c.suggested;
    EXPECT_LE(destination->filename().string().size(), 244u);
  }
  // Its numbered forms fit too, the number kept whole.
  taken.insert("/d/" + std::string(240, 'a') + ".txt");
  auto next = download_destination(folder, a250 + ".txt", is_taken, 244);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->filename().string(), std::string(236, 'a') + " (1).txt");
}

TEST(PortalPolicy, InsideTheFolderComparesComponents) {
  struct Case {
    const char* folder;
    const char* destination;
    bool inside;
  } cases[] = {
      {"/home/u/Downloads", "/home/u/Downloads/a", true},
      {"/home/u/Downloads/", "/home/u/Downloads/a", true},
      {"/home/u/Downloads", "/home/u/Downloads", false},
      {"/home/u/Downloads", "/home/u/Downloads/", false},
      {"/home/u/Downloads", "/home/u/Downloads/.", false},
      {"/home/u/Downloads", "/home/u/Downloads2/a", false},
      {"/home/u/Downloads", "/home/u/a", false},
      {"/home/u/Downloads", "/home/u/Downloads/../a", false},
      {"/home/u/Downloads", "/home/u/Downloads/a/../../b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(inside_folder(c.folder, c.destination), c.inside) << c.folder << " " << c.destination;
  }
}

}  // namespace
}  // namespace tessavon::shell
