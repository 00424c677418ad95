// Helpers shared by the files of this package.
#pragma once

#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <utility>

#include "cmd/quorix/internal/auth/auth.hpp"
#include "pkg/encoding/json.hpp"
#include "pkg/httpx/httpx.hpp"

namespace quorix::auth::internal {

// The stages of a JSON POST that can fail, each with the text that wraps its error.
struct PostSteps {
  const char* create;  // the request cannot be built ("create refresh request")
  const char* send;    // no reply ("refresh token")
};

// POSTs `body` as compact JSON with Content-Type application/json (and X-Product-Slug: brisel
// when `product`) through the process-wide client. Errors are wrapped with the step's text.
Result<brisel::httpx::Response> postJSON(const Context& ctx, const std::string& url, const brisel::json::Object& body,
                                         bool product, const PostSteps& steps);

// Parses a reply body as JSON; a syntax error reads as the JSON reader words it.
error decodeJSON(const std::string& body, nlohmann::json& out);

// "the platform's reply carries a line break or NUL in <key>" for the first value that could not
// travel in a request header; null when all can.
error refuseHeaderBreaks(std::initializer_list<std::pair<const char*, const std::string*>> fields);

// Writes the credentials file without taking the lock: for callers that hold it.
error saveUnlocked(const Credentials& c);

// Upper bound on expires_in so that adding it to a time cannot overflow.
std::int64_t clampSeconds(std::int64_t s);

}  // namespace quorix::auth::internal
