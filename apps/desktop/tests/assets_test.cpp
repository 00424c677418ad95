/*
 * Tests the lookup of page assets, its percent decoding and its choice of content type. The
 * fixture compresses a small set of files with Brotli, points table entries at the stored bytes
 * and asks LookupAsset for paths; the answers must carry the plain bytes back. The other tests do
 * without the fixture and call the functions directly.
 */
#include "apps/desktop/shell/assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisel::shell {
namespace {

// The size goes in as the buffer's capacity and comes out as the bytes written, so the string is
// cut to it; otherwise unused zero bytes would end up in the stored stream.
std::string Compress(const std::string& input) {
  std::string out(BrotliEncoderMaxCompressedSize(input.size()) + 64, '\0');
  size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, input.size(),
                                    reinterpret_cast<const uint8_t*>(input.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

const std::string kDocument = "<!doctype html><html lang=\"en\"><div id=\"root\"></div></html>";
// The length is given because the text holds zero bytes; without it the string would stop after
// "wOF2".
const std::string kFont = std::string("wOF2\0\1\0\0", 8) + "font bytes";
const std::string kSvg = "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>";

// A small page like the real one, plus a corrupt stream and the nested-document candidates.
class AssetTableFixture : public ::testing::Test {
 protected:
  AssetTableFixture() {
    Add("/about.html", "<p>about</p>");
    Add("/assets/Satoshi-Regular-x1.woff2", kFont);
    Add("/assets/index-a1.css", "body{margin:0}");
    Add("/assets/index-b2.js", "console.log(1)");
    stored_.push_back({"/broken.js", "not a brotli stream at all"});
    Add("/docs/index.html", "<p>docs</p>");
    Add("/favicon.svg", kSvg);
    Add("/index.html", kDocument);
    // Entries hold raw pointers into stored_, so they are built only once it is complete: a
    // further Add could move the strings and leave the pointers dangling.
    for (const auto& [key, bytes] : stored_) {
      entries_.push_back({key, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
    }
    table_.entries = entries_;
  }
  void Add(const std::string& key, const std::string& body) { stored_.push_back({key, Compress(body)}); }

  std::vector<std::pair<std::string, std::string>> stored_;
  std::vector<AssetEntry> entries_;
  AssetTable table_;
};

TEST_F(AssetTableFixture, AnswersEveryPathByTheLookupRules) {
  struct Case {
    const char* path;
    // The stored key the answer must name, which shows whether a path reached its own file or fell
    // back to the document.
    const char* key;
    const char* type;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/servers", "/index.html", "text/html"},
      {"/servers/", "/index.html", "text/html"},
      {"/assets/index-a1.css", "/assets/index-a1.css", "text/css"},
      {"/assets/index-b2.js", "/assets/index-b2.js", "text/javascript"},
      {"/assets/Satoshi-Regular-x1.woff2", "/assets/Satoshi-Regular-x1.woff2", "application/font-woff"},
      {"/favicon.svg", "/favicon.svg", "image/svg+xml"},
      {"/favicon%2Esvg", "/favicon.svg", "image/svg+xml"},
      {"/favicon%2esvg/", "/favicon.svg", "image/svg+xml"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/broken.js", "/index.html", "text/html"},   // a stream that does not decompress counts as missing
      {"/missing.js", "/index.html", "text/html"},  // the document is never typed as a script
      {"servers", "/index.html", "text/html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<AssetResponse> r = LookupAsset(table_, c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->key, c.key);
    EXPECT_EQ(r->content_type, c.type);
  }
}

// kFont carries zero bytes, so a body cut at the first one would fail here.
TEST_F(AssetTableFixture, ServesTheStoredBytesUnchanged) {
  EXPECT_EQ(LookupAsset(table_, "/")->body, kDocument);
  EXPECT_EQ(LookupAsset(table_, "/assets/Satoshi-Regular-x1.woff2")->body, kFont);
  EXPECT_EQ(LookupAsset(table_, "/favicon.svg")->body, kSvg);
}

// With no "/index.html" to fall back on, even "/" yields nothing.
TEST(AssetLookup, TableWithoutDocumentAnswersNothingForUnknownPaths) {
  AssetTable empty;
  EXPECT_FALSE(LookupAsset(empty, "/").has_value());
}

// Malformed escapes such as "%zz" and a cut-off "%4" stay as written. "%ff" is a proper escape but
// not valid UTF-8, so it becomes the three bytes of U+FFFD.
TEST(AssetLookup, DecodesPercentEscapesAndReplacesInvalidUtf8) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"/favicon%2Esvg", "/favicon.svg"}, {"%41%62", "Ab"},       {"%E2%9C%93", "\xE2\x9C\x93"},
      {"%ff", "\xEF\xBF\xBD"},            {"%zz%4", "%zz%4"},     {"100%", "100%"},
      {"a%20b", "a b"},                   {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(DecodePercent(c.in), c.out) << c.in;
}

// The cases set the rules against each other: an .svg name wins over PNG bytes, and a wOF2
// signature wins over .js. An extension without a rule of its own, such as .json, falls to
// text/html.
TEST(AssetLookup, ContentTypesPreferSvgNameThenSignatureThenExtension) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* type;
  };
  const Case cases[] = {
      {"/favicon.svg", "<svg>", "image/svg+xml"},
      {"/favicon.svg", "\x89PNG\r\n\x1a\n", "image/svg+xml"},
      {"/a.woff2", "wOF2rest", "application/font-woff"},
      {"/a.woff", "wOFFrest", "application/font-woff"},
      {"/a.js", "wOF2rest", "application/font-woff"},
      {"/logo.png", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/index.html", "<!doctype html>", "text/html"},
      {"/a.js", "export {}", "text/javascript"},
      {"/a.css", "body{}", "text/css"},
      {"/data.json", "{}", "text/html"},
      {"/servers", "", "text/html"},
  };
  for (const Case& c : cases) EXPECT_EQ(ContentTypeFor(c.name, c.bytes), c.type) << c.name;
}

}  // namespace
}  // namespace brisel::shell
