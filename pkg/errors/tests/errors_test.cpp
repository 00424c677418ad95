/*
 * Checks how error chains print, compare, carry attributes and record stacks, and how Result tells
 * a value from an error. The identity rules are run from one table of chains and targets. A small
 * error class with its own WrapSelf covers the case where Wrap hands over. The null case of Wrap
 * runs as a death test because it aborts the process.
 */
#include "pkg/errors/errors.hpp"

#include <gtest/gtest.h>

namespace brisel::errors {
namespace {

// any_cast throws if an attribute is not exactly a std::string, so the tests pass std::string("a")
// and not a bare literal.
std::vector<std::string> attrTexts(const error& e) {
  std::vector<std::string> out;
  for (const auto& a : AttrsOf(e)) out.push_back(std::any_cast<std::string>(a));
  return out;
}

TEST(Errors, TextOfAChain) {
  auto cause = Plain("no such file or directory");
  auto e = Wrap(Wrap(cause, "inner"), "outer");
  EXPECT_EQ(e->Text(), "outer: inner: no such file or directory");
  EXPECT_EQ(Errorf("fetch servers: %w", cause)->Text(), "fetch servers: no such file or directory");
  EXPECT_EQ(Text(nullptr), "");
}

TEST(Errors, IdentityThroughTheChain) {
  auto sentinel = Sentinel("keychain did not respond");
  auto other = Sentinel("keychain did not respond");
  auto plain = Plain("boom");
  auto wrapped = Wrap(plain, "x");
  // A second Structured object that shares the inner link pointer, so only the comparison in
  // Structured::Is can make it match.
  error copy = std::make_shared<Structured>(*As<Structured>(wrapped));
  struct Case {
    const char* name;
    error err, target;
    bool want;
  };
  const Case cases[] = {
      {"sentinel itself", sentinel, sentinel, true},
      {"one wrap", Wrap(sentinel, "save"), sentinel, true},
      {"two wraps", Wrap(Wrap(sentinel, "a"), "b"), sentinel, true},
      {"formatted %w", Errorf("load: %w", Wrap(sentinel, "a")), sentinel, true},
      {"same text, other sentinel", Wrap(sentinel, "a"), other, false},
      {"two inner errors, first", Errorf("%w: %w", sentinel, plain), sentinel, true},
      {"two inner errors, second", Errorf("%w: %w", sentinel, plain), plain, true},
      {"unrelated", Wrap(plain, "x"), sentinel, false},
      {"structured inside", Wrap(wrapped, "outer"), wrapped, true},
      // two structured errors around one inner link count as the same, though they are two objects
      {"copy of a structured error", copy, wrapped, true},
      {"same text, other link", Wrap(plain, "x"), Wrap(plain, "x"), false},
      {"nil target", Wrap(plain, "x"), nullptr, false},
  };
  // The name tells which row failed, and EXPECT lets the remaining rows run.
  for (const auto& c : cases) EXPECT_EQ(Is(c.err, c.target), c.want) << c.name;
  EXPECT_TRUE(Is(nullptr, nullptr));
}

TEST(Errors, TwoInnerErrorsText) {
  EXPECT_EQ(Errorf("%w: %w", Plain("a"), Plain("b"))->Text(), "a: b");
}

TEST(Errors, AttributesNewFirstThenInner) {
  auto inner = New("cause", {std::string("a"), std::string("b")});
  auto outer = Wrap(inner, "step", {std::string("c")});
  EXPECT_EQ(attrTexts(outer), (std::vector<std::string>{"c", "a", "b"}));
  // A wrap without attributes passes the merged list on unchanged.
  EXPECT_EQ(attrTexts(Wrap(outer, "again")), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(AttrsOf(Plain("x")).empty());
}

class SelfWrapping final : public Error {
 public:
  std::string Text() const override { return "self"; }
  error WrapSelf(std::string_view message, const Attrs&) const override {
    return Plain("custom " + std::string(message));
  }
};

TEST(Errors, WrapHandsOverToTheErrorsOwnWrap) {
  auto e = Wrap(std::make_shared<SelfWrapping>(), "m");
  EXPECT_EQ(e->Text(), "custom m");
}

TEST(Errors, AsFindsTheKind) {
  // The outermost error here is not structured, so As has to step inwards to find one.
  auto e = Errorf("x: %w", Wrap(Plain("p"), "w"));
  EXPECT_NE(As<Structured>(e), nullptr);
  EXPECT_EQ(As<SelfWrapping>(e), nullptr);
}

TEST(Errors, StackTraceIsRecorded) {
  auto e = New("x");
  // New must yield at least three recorded frames, as StackTrace cuts one from each end.
  EXPECT_FALSE(StackTrace(e).empty());
  EXPECT_TRUE(StackTrace(Plain("p")).empty());
}

TEST(ErrorsDeath, WrapNilStops) {
  EXPECT_DEATH(Wrap(nullptr, "m"), "wrap nil error");
}

TEST(Result, HoldsValueOrError) {
  // Relies on the implicit constructors: an int selects the value, an error pointer the error.
  Result<int> ok = 3;
  Result<int> bad = Plain("nope");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 3);
  EXPECT_EQ(ok.err(), nullptr);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.err()->Text(), "nope");
}

}  // namespace
}  // namespace brisel::errors
