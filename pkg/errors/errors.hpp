// Error values of the agent: a chain of messages, the call stack where each link was made,
// and an ordered list of attributes. A null `error` means success.
#pragma once

#include <any>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace brisel::errors {

class Error;
using error = std::shared_ptr<const Error>;

// One attribute value carried along with an error (callers usually pass key, value pairs).
using Attr = std::any;
using Attrs = std::vector<Attr>;

struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};

class Error {
 public:
  virtual ~Error() = default;
  // The full text of this error, inner errors included.
  virtual std::string Text() const = 0;
  // The next errors of the chain: none, one, or several for a join of errors.
  virtual std::vector<error> Unwrap() const { return {}; }
  // An extra identity test beyond pointer identity.
  virtual bool Is(const error& /*target*/) const { return false; }
  // An error may take over Wrap for itself; nullptr means "use the ordinary wrap".
  virtual error WrapSelf(std::string_view /*message*/, const Attrs& /*attrs*/) const { return nullptr; }
  // Call stack recorded when this link was made, when it has one.
  virtual std::optional<std::vector<Frame>> Stack() const { return std::nullopt; }
};

// A plain error with a fixed text and no chain.
error Plain(std::string message);

// A structured error around a fresh message link (stack recorded here).
error New(std::string message, Attrs attrs = {});

// A shared error made once and compared by identity.
error Sentinel(std::string message);

// A structured error around `err` whose text is "message: <inner text>". `err` must not be null.
error Wrap(const error& err, std::string_view message, Attrs attrs = {});

// A formatted error: "%w" prints an inner error's text and keeps it reachable through the chain.
// Used as Errorf("fetch servers: %w", err) or Errorf("%w: %w", a, b). Other verbs as text::Sprintf;
// every error argument, whatever its verb, stays reachable.
template <typename... Args>
error Errorf(std::string_view format, const Args&... args);

// True when `target` is `err` or is found along its chain (identity, or an error's own Is).
bool Is(const error& err, const error& target);

// The first error along the chain whose dynamic type is T.
template <typename T>
std::shared_ptr<const T> As(const error& err);

// Text of an error, or "" for success.
inline std::string Text(const error& err) { return err ? err->Text() : std::string(); }

// The attributes of the first structured error along the chain.
Attrs AttrsOf(const error& err);

// The call stack of a structured error, without the constructor's own frame and the outermost one.
std::vector<Frame> StackTrace(const error& err);

// Either a value or an error.
template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(error err) : v_(std::move(err)) {}  // NOLINT
  bool ok() const { return std::holds_alternative<T>(v_); }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  error err() const { return ok() ? nullptr : std::get<error>(v_); }

 private:
  std::variant<T, error> v_;
};

}  // namespace brisel::errors

#include "pkg/errors/errors_impl.hpp"
