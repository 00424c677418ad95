// An HTTP/1.1 message as Beast reads it, kept in our own types: a field may be as large as the
// head's allowance (Beast's own field store stops at 64 KiB), body bytes are kept as they are
// parsed (a declared length reserves nothing), and the trailers of a chunked body are dropped
// (they come after the head was judged, and would add fields that nothing checked).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "pkg/httpx/httpx.hpp"

namespace quorix::proxy {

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
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view s, error_code&) override {
    body.append(s.data(), s.size());
    return s.size();
  }
  void on_finish_impl(error_code&) override {}

  bool headDone_ = false;
};

using RequestParser = MessageParser<true>;
using ReplyParser = MessageParser<false>;

}  // namespace quorix::proxy
