#include "apps/desktop/shell/url_rule.hpp"

#include <gtest/gtest.h>

namespace brisel::shell {
namespace {

TEST(UrlRule, OpensOnlyMailTelAndWebAddressesWithAWordCharacterAndMore) {
  struct Case {
    const char* url;
    bool ok;
  };
  const Case cases[] = {
      {"https://ab", true},
      {"https://example.com/docs", true},
      {"http://localhost:1420/", true},
      {"mailto:ab", true},
      {"mailto:someone@example.com", true},
      {"tel:12", true},
      {"https://\xC3\xA9x", true},  // a non-ASCII letter is a word character
      {"https://_x", true},
      {"https://a", false},  // nothing after the word character
      {"https://", false},
      {"https:///etc", false},
      {"https://-x", false},
      {"https://a\nb", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"HTTPS://ab", false},
      {"ftp://ab", false},
      {"", false},
      {" https://ab", false},
      // A mail address may carry a subject and a body, never a file to attach.
      {"mailto:a@b?subject=Hi&body=attach%20it", true},
      {"https://example.com/?attach=x", true},
      {"mailto:a@b?attach=/home/u/.ssh/id_rsa", false},
      {"mailto:a@b?subject=x&ATTACHMENT=/etc/passwd", false},
      {"mailto:a@b?Attach", false},
      {"mailto:a@b?%61ttach=/etc/passwd", false},
      {"mailto:a@b?subject=x?attach=/etc/passwd", false},
      {"mailto:a@b%3Fattach=/etc/passwd", false},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the printed
  // address identifies the failing row.
  for (const Case& c : cases) EXPECT_EQ(IsOpenableUrl(c.url), c.ok) << c.url;
}

TEST(UrlRule, NavigationStaysOnOurOriginAndHandsWebLinksOver) {
  struct Case {
    const char* uri;
    Navigation verdict;
  };
  const Case cases[] = {
      {"brisel://localhost/", Navigation::Allow},
      {"brisel://localhost", Navigation::Allow},
      {"brisel://localhost/servers?x=1", Navigation::Allow},
      {"brisel://localhost.evil/", Navigation::Refuse},
      {"brisel://localhost@evil/", Navigation::Refuse},
      {"brisel://other/", Navigation::Refuse},
      {"https://example.com/", Navigation::OpenExternally},
      {"http://example.com/", Navigation::OpenExternally},
      {"mailto:someone@example.com", Navigation::OpenExternally},
      {"tel:123", Navigation::OpenExternally},
      {"mailto:a@b?attach=/etc/passwd", Navigation::Refuse},
      {"https://a", Navigation::Refuse},
      {"file:///etc/passwd", Navigation::Refuse},
      {"about:blank", Navigation::Refuse},
      {"data:text/html,hi", Navigation::Refuse},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyNavigation(c.uri, "brisel://localhost"), c.verdict) << c.uri;
}

}  // namespace
}  // namespace brisel::shell
