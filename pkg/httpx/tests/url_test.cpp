#include <gtest/gtest.h>

#include "pkg/httpx/url.hpp"

namespace brisel::httpx {
namespace {

TEST(HttpxParseURL, Parts) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
  };
  const Case cases[] = {
      {"https://Example.COM:8443/Mixed/Path?q=1&b=2#frag", "https", "Example.COM:8443", "/Mixed/Path", "q=1&b=2", "frag"},
      {"http://127.0.0.1:7777", "http", "127.0.0.1:7777", "", "", ""},
      {"http://h/a%20b/%2Fc", "http", "h", "/a b//c", "", ""},
      {"http://user:pw@h/x", "http", "h", "/x", "", ""},
      {"http://[::1]:80/x", "http", "[::1]:80", "/x", "", ""},
      {"/just/a/path?x=1", "", "", "/just/a/path", "x=1", ""},
      {"relative", "", "", "relative", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u.ok()) << c.in << ": " << errors::Text(u.err());
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->Fragment, c.fragment) << c.in;
  }
}

TEST(HttpxParseURL, Failures) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4", R"(parse "http://h/%4": invalid URL escape "%4")"},
      {"http://h:port/x", R"(parse "http://h:port/x": invalid port ":port" after host)"},
      {"://x", R"(parse "://x": missing protocol scheme)"},
      {"a:b/c", "" /* a scheme "a" with an opaque part: no error */},
      {"1a:b", R"(parse "1a:b": first path segment in URL cannot contain colon)"},
      {"http://h/\x01", R"(parse "http://h/\x01": net/url: invalid control character in URL)"},
      // Hosts and user information.
      {"http://[::1", R"(parse "http://[::1": missing ']' in host)"},
      {"http://[::1]x:80/", R"(parse "http://[::1]x:80/": invalid port "x:80" after host)"},
      {"http://a b.com/", R"(parse "http://a b.com/": invalid character " " in host name)"},
      {"http://a{b}/", R"(parse "http://a{b}/": invalid character "{" in host name)"},
      {"http://%zz/", R"(parse "http://%zz/": invalid URL escape "%zz")"},
      {"http://%41.com/", R"(parse "http://%41.com/": invalid URL escape "%41")"},
      {"http://h%/", R"(parse "http://h%/": invalid URL escape "%")"},
      {"http://us er@h/", R"(parse "http://us er@h/": net/url: invalid userinfo)"},
      {"http://u%zz@h/", R"(parse "http://u%zz@h/": invalid URL escape "%zz")"},
      {"http://[fe80::1%25en%200]:80/", "" /* a zone may escape anything */},
      {"http://%C3%A9.example/", "" /* escapes of bytes beyond ASCII */},
      {"http://u:p%40ss@h:/", "" /* an empty port */},
      // A password never shows in the message.
      {"http://u:s3cret@h:bad/", R"(parse "http://u:xxxxx@h:bad/": invalid port ":bad" after host)"},
      {"http://u:s3%zzcret@h/", R"(parse "http://u:xxxxx@h/": invalid URL escape "%zz")"},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.in);
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(u.ok()) << c.in;
      continue;
    }
    ASSERT_FALSE(u.ok()) << c.in;
    EXPECT_EQ(errors::Text(u.err()), c.want);
  }
}

TEST(HttpxURL, RedactedHidesOnlyThePassword) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://user:pa55word@127.0.0.1:1/x?q=1", "http://user:xxxxx@127.0.0.1:1/x?q=1"},
      {"https://ann:@h/", "https://ann:xxxxx@h/"},
      {"http://u:p@ss@h/", "http://u:xxxxx@h/"},      // the last "@" ends the user information
      {"http://u:p?s#s@h:x/", "http://u:xxxxx@h:x/"},  // unparsable: still no password
      {"//u:p@h/x", "//u:xxxxx@h/x"},
      {"https://ann@h/x", "https://ann@h/x"},  // a user without a password
      {"http://h:80/a:b@c", "http://h:80/a:b@c"},  // "@" in the path
      {"/v1/a:b@c//d", "/v1/a:b@c//d"},
      {"mailto:a:b@c", "mailto:a:b@c"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Redacted(in), want) << in;
}

TEST(HttpxParseURL, HostAndPortAndString) {
  auto u = ParseURL("http://[::1]:8080/a%2Fb?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->Hostname(), "::1");
  EXPECT_EQ(u->Port(), "8080");
  // An escaped slash stays escaped on the wire.
  EXPECT_EQ(u->EscapedPath(), "/a%2Fb");
  EXPECT_EQ(u->String(), "http://[::1]:8080/a%2Fb?x=1");

  auto plain = ParseURL("https://gw.example/base/srv/mcp");
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Port(), "");
  EXPECT_EQ(plain->Hostname(), "gw.example");
  EXPECT_EQ(plain->String(), "https://gw.example/base/srv/mcp");
}

}  // namespace
}  // namespace brisel::httpx
