#include "pkg/iputil/iputil.hpp"

#include <gtest/gtest.h>

namespace brisel::iputil {
namespace {

TEST(ForwardedScheme, FirstValueOfTheHeaderOrTheConnection) {
  struct Case {
    const char* header;
    bool tls;
    const char* want;
  } cases[] = {
      {"", false, "http"},
      {"", true, "https"},
      {"https", false, "https"},
      {"HTTPS, http", false, "https"},
      {"  Http ,https", true, "http"},
      {"ftp", false, "http"},
      {"ftp", true, "https"},
      {",https", false, "http"},
      {"https http", false, "http"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ForwardedScheme(c.header, c.tls), c.want) << "header " << c.header << " tls " << c.tls;
  }
}

TEST(SplitHostPort, HostsAndFailures) {
  auto a = SplitHostPort("127.0.0.1:5000");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, "5000");
  auto b = SplitHostPort("[::1]:80");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->host, "::1");
  EXPECT_EQ(b->port, "80");
  EXPECT_EQ(errors::Text(SplitHostPort("localhost").err()), "address localhost: missing port in address");
  EXPECT_EQ(errors::Text(SplitHostPort("::1:80").err()), "address ::1:80: too many colons in address");
  EXPECT_EQ(errors::Text(SplitHostPort("[::1]").err()), "address [::1]: missing port in address");
  EXPECT_FALSE(SplitHostPort("[::1:80").ok());
}

TEST(Loopback, HostHeaders) {
  for (const char* ok : {"127.0.0.1", "127.0.0.1:7777", "localhost", "LocalHost:80", "[::1]", "[::1]:7777", "localhost:"}) {
    EXPECT_TRUE(IsLoopbackHost(ok)) << ok;
  }
  for (const char* bad : {"", "evil.example", "evil.example:7777", "localhost.evil.example", "127.0.0.1.nip.io",
                          "127.0.0.1:77x", "localhost.", "0.0.0.0:7777", "[::2]:1", "[::1]x", "::1", "127.0.0.2"}) {
    EXPECT_FALSE(IsLoopbackHost(bad)) << bad;
  }
}

TEST(Loopback, Origins) {
  for (const char* ok : {"http://127.0.0.1:3000", "https://localhost", "HTTP://LOCALHOST:8080", "http://[::1]:5173"}) {
    EXPECT_TRUE(IsLoopbackOrigin(ok)) << ok;
  }
  for (const char* bad : {"null", "", "http://evil.example", "https://localhost.evil.example", "http://127.0.0.1.evil:80",
                          "file://", "chrome-extension://abc", "http://localhost/path", "http://user@localhost",
                          "ws://localhost", "http://"}) {
    EXPECT_FALSE(IsLoopbackOrigin(bad)) << bad;
  }
}

}  // namespace
}  // namespace brisel::iputil
