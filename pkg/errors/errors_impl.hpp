// Template parts of errors.hpp.
#pragma once

#include "pkg/text/text.hpp"

namespace brisel::errors {

// The agent's structured error: an inner chain of message and wrapping links plus attributes.
class Structured final : public Error {
 public:
  // inner must not be null, since Text calls through it unchecked.
  Structured(error inner, Attrs attrs, bool sentinel) : err_(std::move(inner)), attrs_(std::move(attrs)), sentinel_(sentinel) {}
  std::string Text() const override { return err_->Text(); }
  std::vector<error> Unwrap() const override { return {err_}; }
  bool Is(const error& target) const override;
  const Attrs& attrs() const { return attrs_; }
  const error& inner() const { return err_; }
  bool sentinel() const { return sentinel_; }

 private:
  error err_;
  Attrs attrs_;
  bool sentinel_;
};

namespace detail {

error makeFormatted(std::string text, std::vector<error> wrapped);

// Being a plain function, this overload is preferred to the template for an error argument. A null
// error prints as <nil> and still goes into wrapped, where Is and As pass over it.
inline text::Arg toArg(const error& e, std::vector<error>& wrapped, std::vector<std::string>& store) {
  wrapped.push_back(e);
  store.push_back(e ? e->Text() : std::string("<nil>"));
  return text::Arg(std::string_view(store.back()));
}
template <typename T>
text::Arg toArg(const T& v, std::vector<error>&, std::vector<std::string>&) {
  return text::Arg(v);
}

std::string replaceW(std::string_view format);

}  // namespace detail

template <typename... Args>
error Errorf(std::string_view format, const Args&... args) {
  std::vector<error> wrapped;
  std::vector<std::string> store;
  store.reserve(sizeof...(Args));  // keeps views into `store` valid while the arguments are built
  // Braces evaluate the arguments left to right, so wrapped and store keep the order in which the
  // arguments were given.
  std::string msg = text::Format(detail::replaceW(format), {detail::toArg(args, wrapped, store)...});
  return detail::makeFormatted(std::move(msg), std::move(wrapped));
}

template <typename T>
std::shared_ptr<const T> As(const error& err) {
  if (!err) return nullptr;
  // The result shares ownership with err, so it stays valid after the caller drops err. Classes
  // derived from T match too.
  if (auto t = std::dynamic_pointer_cast<const T>(err)) return t;
  // Depth first, in the same order that Is uses.
  for (const auto& inner : err->Unwrap()) {
    if (auto t = As<T>(inner)) return t;
  }
  return nullptr;
}

}  // namespace brisel::errors
