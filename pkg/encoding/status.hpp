// Success or a failure message, for the field readers of the JSON and YAML helpers.
#pragma once

#include <string>
#include <utility>

namespace brisel::encoding {

class [[nodiscard]] Status {
 public:
  Status() = default;  // success
  static Status Error(std::string message) {
    Status s;
    s.failed_ = true;
    s.message_ = std::move(message);
    return s;
  }
  bool ok() const noexcept { return !failed_; }
  // The failure's text; empty on success.
  const std::string& message() const noexcept { return message_; }

 private:
  bool failed_ = false;
  std::string message_;
};

}  // namespace brisel::encoding
