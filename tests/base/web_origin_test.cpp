#include "base/web_origin.hpp"

#include <utility>

#include <gtest/gtest.h>

namespace tessavon {
namespace {

TEST(WebOrigin, NormalisesAsABrowserDoes) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"https://app.example", "https://app.example"},
      {"https://app.example/", "https://app.example"},
      {"HTTPS://App.Example:443/some/path?q=1#f", "https://app.example"},
      {"https://app.example:8443/x", "https://app.example:8443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"http://127.0.0.1:0443/", "http://127.0.0.1:443"},
      {"http://127.0.0.1:38211/portal", "http://127.0.0.1:38211"},
      {"https://user:pw@app.example/", "https://app.example"},
      {"http://[::1]:9000/", "http://[::1]:9000"},
      // An IPv6 address as a browser writes it: lower case, no leading
      // zeros, the first longest run of two or more zero groups as "::".
      {"http://[0:0:0:0:0:0:0:1]:9000/", "http://[::1]:9000"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]"},
      {"https://[2001:db8:0:1:1:1:1:1]/", "https://[2001:db8:0:1:1:1:1:1]"},
      {"https://[1:0:0:0:0:0:0:0]/", "https://[1::]"},
      {"https://[0::]/", "https://[::]"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]"},
      {"tsv-app://localhost/status.html", "tsv-app://localhost"},
      {"TSV-APP://LOCALHOST/x", "tsv-app://localhost"},
      {"about:blank", std::nullopt},
      {"data:text/html,hi", std::nullopt},
      {"/status.html", std::nullopt},
      {"", std::nullopt},
      {"https://", std::nullopt},
      {"https://ap%70.example/", std::nullopt},
      {"https://app.example:99999/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_origin(c.url), c.origin) << c.url;
  }
}

// An IPv4 address at the start of a longer name is not the host: the whole
// name is, as a browser reads it; where no name reads it right the address
// is refused, never cut after the address.
TEST(WebOrigin, AHostIsReadToItsEndNotToTheEndOfAnAddressInIt) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
    const char* path;  // of the parsed address, when it parses
  };
  const Case cases[] = {
      {"https://203.0.113.5.attacker.example/steal", "https://203.0.113.5.attacker.example",
       "/steal"},
      {"http://127.0.0.1.nip.io:48202", "http://127.0.0.1.nip.io:48202", ""},
      {"http://127.0.0.1.nip.io:80/", "http://127.0.0.1.nip.io", "/"},
      {"https://u:p@203.0.113.5.example?q#f", "https://203.0.113.5.example", ""},
      {"HTTPS://10.0.0.1.Example./x", "https://10.0.0.1.example.", "/x"},
      {"https://10.0.0.1-x.example/", "https://10.0.0.1-x.example", "/"},
      {"https://10.0.0.1x/", "https://10.0.0.1x", "/"},
      // Addresses themselves as before.
      {"https://203.0.113.5/steal", "https://203.0.113.5", "/steal"},
      {"http://127.0.0.1:48202/", "http://127.0.0.1:48202", "/"},
      // No name reads these: a last part that is a number, something after
      // an address in brackets or after a port, an escape.
      {"https://1.2.3.4.5/", std::nullopt, nullptr},
      {"https://1.2.3.4.0x1f/", std::nullopt, nullptr},
      {"https://1.2.3.4.example.5/", std::nullopt, nullptr},
      {"http://[::1]x/", std::nullopt, nullptr},
      {"http://[::1]:80x/", std::nullopt, nullptr},
      {"http://1.2.3.4:80.example/", std::nullopt, nullptr},
      {"http://1.2.3.4.ex%61mple/", std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(web_origin(c.url), c.origin) << c.url;
    const auto parsed = parse_web_address(c.url);
    ASSERT_EQ(parsed.has_value(), c.path != nullptr) << c.url;
    if (parsed) {
      EXPECT_EQ(parsed->encoded_path(), c.path) << c.url;
    }
  }
  EXPECT_FALSE(same_origin("https://203.0.113.5.attacker.example/steal", "https://203.0.113.5"));
  EXPECT_FALSE(same_origin("https://203.0.113.5:443.attacker.example/", "https://203.0.113.5"));
}

// A reference (a redirect's Location, a link's target) that names a host
// has it read the same way; a path or a query resolves against the base.
TEST(WebOrigin, AReferenceResolvesWithItsHostReadWhole) {
  const auto base = parse_web_address("https://portal.example/a/b");
  ASSERT_TRUE(base);
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"//203.0.113.5.attacker.example/steal", "https://203.0.113.5.attacker.example/steal"},
      {"http://1.2.3.4.example/x/../y", "http://1.2.3.4.example/y"},
      {"//203.0.113.5:8443/x", "https://203.0.113.5:8443/x"},
      {"../c?q=1", "https://portal.example/c?q=1"},
      {"?q=1", "https://portal.example/a/b?q=1"},
      {"//1.2.3.4.5/", std::nullopt},
      {"http://1.2.3.4:80.example/", std::nullopt},
  };
  for (const auto& [reference, resolved] : cases) {
    const auto out = resolve_web_reference(*base, reference);
    EXPECT_EQ(out ? std::optional<std::string>(out->buffer()) : std::nullopt, resolved)
        << reference;
  }
}

TEST(WebOrigin, SameOriginNeedsSchemeHostAndPort) {
  EXPECT_TRUE(same_origin("https://App.example/a", "https://app.example:443/b"));
  EXPECT_TRUE(same_origin("http://[::1]:9000/", "http://[0:0::1]:9000/x"));
  EXPECT_FALSE(same_origin("http://app.example/", "https://app.example/"));
  EXPECT_FALSE(same_origin("https://app.example/", "https://app.example:444/"));
  EXPECT_FALSE(same_origin("https://app.example.evil/", "https://app.example/"));
  EXPECT_FALSE(same_origin("about:blank", "about:blank"));
}

}  // namespace
}  // namespace tessavon
