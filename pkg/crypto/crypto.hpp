// Small helpers over OpenSSL shared by the packages that hash and sign.
#pragma once

#include <string>
#include <string_view>

#include "pkg/errors/errors.hpp"

namespace brisel::crypto {

// SHA-256 of the data as 64 lower-case hexadecimal digits.
std::string SHA256Hex(std::string_view data);

// The oldest queued OpenSSL failure as an error, or `fallback` when none is queued; the queue is emptied.
errors::error LastError(const char* fallback);

}  // namespace brisel::crypto
