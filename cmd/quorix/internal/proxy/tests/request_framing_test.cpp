// The request side of the proxy's framing, tried the way a smuggling attempt would: raw requests
// whose framing could be read two ways, chunk lines and trailers that never end, heads that cost
// time, bodies that stall, and paths that leave the gateway's base once a server on the way
// reads them its own way. The gateway records every byte that reaches it.
#include <gtest/gtest.h>

#include "cmd/quorix/internal/proxy/parser.hpp"
#include "cmd/quorix/internal/proxy/tests/fixture.hpp"

namespace quorix::proxy::testing {
namespace {

// The one reading of Transfer-Encoding that both directions frame bodies by.
TEST(TransferCodingTest, Readings) {
  using TC = TransferCoding;
  struct Case {
    std::string value;
    TC want;
  } cases[] = {
      {"chunked", TC::kChunked},
      {"CHUNKED", TC::kChunked},
      {" \tchunked\t ", TC::kChunked},
      {",chunked,", TC::kChunked},  // empty items are allowed
      {"gzip", TC::kCoded},
      {"chunked, gzip", TC::kCoded},
      {"xchunked", TC::kCoded},
      {"gzip, chunked", TC::kCodedChunked},
      {"gzip;level=\"a,b\" ,chunked", TC::kCodedChunked},
      {"chunked, chunked", TC::kMalformed},
      {"chunked,chunked", TC::kMalformed},
      {"chunked, gzip, chunked", TC::kMalformed},
      {"chunked;x=1", TC::kMalformed},
      {"", TC::kMalformed},
      {" , ", TC::kMalformed},
      {"chunked gzip", TC::kMalformed},
      {"gzip;", TC::kMalformed},
      {"gzip;q=\"open", TC::kMalformed},
      {"chu\"nked", TC::kMalformed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readTransferCoding(c.value), c.want) << "\"" << c.value << "\"";
  }
}

}  // namespace
}  // namespace quorix::proxy::testing
