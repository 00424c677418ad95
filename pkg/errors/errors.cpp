/*
 * Builds the links of an error chain and walks them. A structured error is two objects: an inner
 * link that holds the message and records the call stack, and a Structured around it that holds
 * the attributes and the sentinel mark. Wrap puts a new pair on top of an existing error, so
 * searches that follow Unwrap from the outside inwards meet the latest addition first. Links are
 * shared through pointers to const, so one error can sit under several wraps at once.
 */
#include "pkg/errors/errors.hpp"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace brisel::errors {
namespace {

// Deeper stacks lose their outermost callers, since backtrace keeps the most recent calls.
constexpr int kMaxFrames = 32;

// Return addresses captured cheaply; symbols are looked up only when a trace is asked for.
struct Stack {
  std::array<void*, kMaxFrames> pc{};
  int n = 0;
  Stack() { n = backtrace(pc.data(), kMaxFrames); }

  // Gives one Frame per address even when no symbol is found, because StackTrace trims by
  // position.
  std::vector<Frame> frames() const {
    std::vector<Frame> out;
    for (int i = 0; i < n; ++i) {
      Frame f;
      Dl_info info{};
      if (dladdr(pc[static_cast<std::size_t>(i)], &info) != 0) {
        if (info.dli_sname != nullptr) {
          int status = 0;
          char* dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
          f.function = status == 0 && dem != nullptr ? dem : info.dli_sname;
          std::free(dem);  // NOLINT: allocated by the demangler
        }
        if (info.dli_fname != nullptr) f.file = info.dli_fname;
      }
      out.push_back(std::move(f));
    }
    return out;
  }
};

class PlainError final : public Error {
 public:
  explicit PlainError(std::string m) : msg_(std::move(m)) {}
  std::string Text() const override { return msg_; }

 private:
  std::string msg_;
};

class MessageLink final : public Error {
 public:
  explicit MessageLink(std::string m) : msg_(std::move(m)) {}
  std::string Text() const override { return msg_; }
  std::optional<std::vector<Frame>> Stack() const override { return stack_.frames(); }

 private:
  std::string msg_;
  // The struct keyword is needed: inside this class the method Stack hides the type of that name.
  struct Stack stack_;
};

class WrappingLink final : public Error {
 public:
  WrappingLink(std::string m, error inner) : msg_(std::move(m)), inner_(std::move(inner)) {}
  std::string Text() const override { return msg_ + ": " + inner_->Text(); }
  std::vector<error> Unwrap() const override { return {inner_}; }
  std::optional<std::vector<Frame>> Stack() const override { return stack_.frames(); }

 private:
  std::string msg_;
  error inner_;
  struct Stack stack_;
};

class FormattedError final : public Error {
 public:
  FormattedError(std::string text, std::vector<error> wrapped) : text_(std::move(text)), wrapped_(std::move(wrapped)) {}
  std::string Text() const override { return text_; }
  std::vector<error> Unwrap() const override { return wrapped_; }

 private:
  std::string text_;
  std::vector<error> wrapped_;
};

}  // namespace

bool Structured::Is(const error& target) const {
  auto other = As<Structured>(target);
  // A sentinel matches only by pointer, which errors::Is has already tried; other structured
  // errors match when their inner link lies on this chain.
  if (!other || other->sentinel()) return false;
  return errors::Is(err_, other->inner());
}

error Plain(std::string message) { return std::make_shared<PlainError>(std::move(message)); }

error New(std::string message, Attrs attrs) {
  return std::make_shared<Structured>(std::make_shared<MessageLink>(std::move(message)), std::move(attrs), false);
}

error Sentinel(std::string message) {
  return std::make_shared<Structured>(std::make_shared<MessageLink>(std::move(message)), Attrs{}, true);
}

error Wrap(const error& err, std::string_view message, Attrs attrs) {
  if (!err) {
    std::fputs("wrap nil error\n", stderr);
    std::abort();
  }
  // The error's own wrap comes first, and its result is returned as it is, without the attribute
  // merge below.
  if (auto own = err->WrapSelf(message, attrs)) return own;
  if (auto inner = As<Structured>(err)) {
    // One level is enough: the nearest structured error already holds the attributes merged when
    // it was made.
    attrs.insert(attrs.end(), inner->attrs().begin(), inner->attrs().end());
  }
  return std::make_shared<Structured>(std::make_shared<WrappingLink>(std::string(message), err), std::move(attrs), false);
}

bool Is(const error& err, const error& target) {
  if (!target) return !err;
  error cur = err;
  while (cur) {
    if (cur == target) return true;
    if (cur->Is(target)) return true;
    auto next = cur->Unwrap();
    if (next.empty()) return false;
    if (next.size() == 1) {
      cur = next.front();
      continue;
    }
    // A join is searched depth first in argument order; a null entry simply fails to match,
    // because target is not null here.
    for (const auto& e : next) {
      if (Is(e, target)) return true;
    }
    return false;
  }
  return false;
}

Attrs AttrsOf(const error& err) {
  auto s = As<Structured>(err);
  return s ? s->attrs() : Attrs{};
}

std::vector<Frame> StackTrace(const error& err) {
  auto s = As<Structured>(err);
  if (!s) return {};
  auto frames = s->inner()->Stack();
  // With fewer than two frames the range below would be invalid; exactly two give an empty trace.
  if (!frames || frames->size() < 2) return {};
  // drop the constructor's own frame and the outermost one
  return std::vector<Frame>(frames->begin() + 1, frames->end() - 1);
}

namespace detail {

error makeFormatted(std::string text, std::vector<error> wrapped) {
  return std::make_shared<FormattedError>(std::move(text), std::move(wrapped));
}

// Turns %w into %v, since toArg has already made the error a string: "%-5w %%w" becomes "%-5v
// %%w".
std::string replaceW(std::string_view format) {
  std::string out(format);
  for (std::size_t i = 0; i + 1 < out.size(); ++i) {
    if (out[i] != '%') continue;
    std::size_t j = i + 1;
    if (out[j] == '%') {
      // Steps over the second percent sign, so that it cannot start a verb of its own.
      i = j;
      continue;
    }
    while (j < out.size() && std::string_view("-+# 0123456789.").find(out[j]) != std::string_view::npos) ++j;
    if (j < out.size() && out[j] == 'w') out[j] = 'v';
    i = j;
  }
  return out;
}

}  // namespace detail
}  // namespace brisel::errors
