// An HTTP/1.1 message as Beast reads it, kept in our own types: a field may be as large as the
// head's allowance (Beast's own field store stops at 64 KiB), body bytes are kept as they are
// parsed (a declared length reserves nothing), and the trailers of a chunked body are dropped
// (they come after the head was judged, and would add fields that nothing checked).
//
// Beast waits for a whole chunk-size line, and for the whole trailer section, before it takes any
// of it; without a bound a peer that never ends either would grow the buffer without end. Here a
// chunk-size line (with its extensions) may be 4 KiB long and a trailer section 64 KiB: a line or
// section past that fails the message whether it is still arriving or came whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/system/error_code.hpp>

#include "pkg/httpx/httpx.hpp"

namespace quorix::proxy {

// How the Transfer-Encoding of a message frames its body.
enum class TransferCoding {
  kNone,          // no Transfer-Encoding field
  kChunked,       // exactly one coding: chunked
  kCodedChunked,  // other codings, then chunked last (such as "gzip, chunked")
  kCoded,         // codings whose last is not chunked: the body ends with the connection
  kMalformed,     // not a list of codings, an empty list, or chunked applied more than once
};

// Reads every Transfer-Encoding value of a message, joined with commas. Names are compared without
// regard to case; whitespace around the items and empty items are allowed.
inline TransferCoding readTransferCoding(std::string_view codings) {
  auto tchar = [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  auto ows = [](std::string_view s, std::size_t i) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    return i;
  };
  auto token = [&](std::string_view s, std::size_t i) {
    while (i < s.size() && tchar(s[i])) ++i;
    return i;
  };
  int items = 0, chunked = 0;
  bool lastChunked = false;
  std::size_t i = 0;
  for (;;) {
    i = ows(codings, i);
    if (i < codings.size() && codings[i] != ',') {
      // transfer-coding = token *( OWS ";" OWS token "=" ( token / quoted-string ) )
      std::size_t end = token(codings, i);
      if (end == i) return TransferCoding::kMalformed;
      std::string_view name = codings.substr(i, end - i);
      i = ows(codings, end);
      bool params = false;
      while (i < codings.size() && codings[i] == ';') {
        params = true;
        i = ows(codings, i + 1);
        end = token(codings, i);
        if (end == i || end >= codings.size() || codings[end] != '=') return TransferCoding::kMalformed;
        i = end + 1;
        if (i < codings.size() && codings[i] == '"') {
          for (++i; i < codings.size() && codings[i] != '"'; ++i) {
            if (codings[i] == '\\') ++i;
          }
          if (i >= codings.size()) return TransferCoding::kMalformed;
          ++i;
        } else {
          end = token(codings, i);
          if (end == i) return TransferCoding::kMalformed;
          i = end;
        }
        i = ows(codings, i);
      }
      ++items;
      lastChunked = boost::beast::iequals(boost::beast::string_view(name.data(), name.size()), "chunked");
      // chunked takes no parameters; one with them is not the coding this proxy can read
      if (lastChunked && params) return TransferCoding::kMalformed;
      if (lastChunked) ++chunked;
    }
    if (i >= codings.size()) break;
    if (codings[i] != ',') return TransferCoding::kMalformed;
    ++i;
  }
  if (items == 0 || chunked > 1) return TransferCoding::kMalformed;
  if (!lastChunked) return TransferCoding::kCoded;
  return items == 1 ? TransferCoding::kChunked : TransferCoding::kCodedChunked;
}

// The ways a chunked body can outgrow what the proxy holds for its framing.
enum class FramingError {
  kChunkLineTooLong = 1,
  kTrailersTooLong,
};

// Boost's categories have a protected destructor without virtual, by design: nothing deletes one.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
inline const boost::system::error_category& framingCategory() {
  struct Category final : boost::system::error_category {
    const char* name() const noexcept override { return "quorix.framing"; }
    std::string message(int ev) const override {
      switch (static_cast<FramingError>(ev)) {
        case FramingError::kChunkLineTooLong:
          return "a chunk-size line longer than the 4 KiB this proxy takes";
        case FramingError::kTrailersTooLong:
          return "a trailer section larger than the 64 KiB this proxy takes";
      }
      return "framing error";
    }
  };
  static const Category category;
  return category;
}
#pragma GCC diagnostic pop

constexpr std::size_t kMaxChunkLine = 4 << 10;
constexpr std::size_t kMaxTrailers = 64 << 10;

template <bool isRequest>
class MessageParser final : public boost::beast::http::basic_parser<isRequest> {
  using string_view = boost::beast::string_view;
  using error_code = boost::system::error_code;

 public:
  std::string method, target;  // a request's
  int version = 11;
  int status = 0;  // a reply's
  std::string reason;
  brisel::httpx::Header header;
  std::string body;      // parsed body bytes: all of a request's, a reply's not yet taken
  int hosts = 0;         // Host fields received
  bool coded = false;    // a Transfer-Encoding field was received
  std::string codings;   // their values, joined with commas

  // The framing that the Transfer-Encoding fields give the body.
  TransferCoding transferCoding() const { return coded ? readTransferCoding(codings) : TransferCoding::kNone; }

  // Beast's put, with the bounds on a chunk-size line and a trailer section: a whole line or
  // section past its bound, or bytes waiting for the rest of one that are, fail the message with a
  // FramingError. (The callers hold the parser by its own type, so this one is the put they call.)
  std::size_t put(boost::asio::const_buffer buffer, error_code& ec) {
    input_ = static_cast<const char*>(buffer.data());
    trailers_ = nullptr;
    std::size_t n = boost::beast::http::basic_parser<isRequest>::put(buffer, ec);
    // The last chunk's line and the trailer section after it are taken in one piece, which ends
    // the message.
    if (!ec && trailers_ != nullptr && this->is_done() && input_ + n - trailers_ > std::ptrdiff_t(kMaxTrailers + 2)) {
      ec = error_code(static_cast<int>(FramingError::kTrailersTooLong), framingCategory());
    }
    if (ec == boost::beast::http::error::need_more && this->is_header_done() && this->chunked() &&
        buffer.size() - n > kMaxChunkLine + 4) {
      std::string_view rest(static_cast<const char*>(buffer.data()) + n, buffer.size() - n);
      // What waits is the line ending the previous chunk's data, the chunk-size line, and for the
      // last chunk the trailer section. A whole line of a chunk that is not the last would have
      // been taken.
      std::size_t eol = rest.substr(0, kMaxChunkLine + 4).find("\r\n", rest.starts_with("\r\n") ? 2 : 0);
      if (eol == std::string_view::npos) {
        ec = error_code(static_cast<int>(FramingError::kChunkLineTooLong), framingCategory());
      } else if (rest.size() - eol > kMaxTrailers + 2) {
        ec = error_code(static_cast<int>(FramingError::kTrailersTooLong), framingCategory());
      }
    }
    return n;
  }

 private:
  void on_request_impl(boost::beast::http::verb, string_view m, string_view t, int v, error_code&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int code, string_view r, int v, error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
    version = v;
  }
  void on_field_impl(boost::beast::http::field f, string_view name, string_view value, error_code&) override {
    if (headDone_) return;  // a trailer
    if (f == boost::beast::http::field::host) ++hosts;
    if (f == boost::beast::http::field::transfer_encoding) {
      if (coded) codings += ',';
      codings.append(value.data(), value.size());
      coded = true;
    }
    header.Add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(error_code&) override { headDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
  std::size_t on_body_impl(string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  // `ext` lies in the buffer being put, right after the size's digits, which follow the buffer's
  // start or a line end.
  void on_chunk_header_impl(std::uint64_t size, string_view ext, error_code& ec) override {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); };
    const char* line = ext.data();
    while (line > input_ && hex(line[-1])) --line;
    if (ext.data() + ext.size() - line > std::ptrdiff_t(kMaxChunkLine)) {
      ec = error_code(static_cast<int>(FramingError::kChunkLineTooLong), framingCategory());
    } else if (size == 0) {
      trailers_ = ext.data() + ext.size() + 2;
    }
  }
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  bool headDone_ = false;
  const char* input_ = nullptr;     // the buffer of the put in progress
  const char* trailers_ = nullptr;  // where the trailer section starts in it, once the last chunk came
};

using RequestParser = MessageParser<true>;
using ReplyParser = MessageParser<false>;

}  // namespace quorix::proxy
