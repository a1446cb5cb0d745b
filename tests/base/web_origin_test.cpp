#include "base/web_origin.hpp"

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
