// Flag definitions, value conversion and the flag parser.
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/cli/cli.hpp"
#include "pkg/cli/cli_internal.hpp"
#include "pkg/text/text.hpp"

namespace brisel::cli {

namespace internal {

namespace {

// Defines flags, converts their text values and parses command lines against them. Each definition
// method writes the default into the caller's variable, has Add record a Flag, and gives it a
// `set` closure that converts later values into that same variable, which must therefore outlive
// the flag. ParseFlags walks the words, finds flags through the command, calls `set` and marks the
// flag as changed. Conversion errors travel as text, with an empty string for success, and
// ParseFlags wraps them with the flag's name.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Gives, for example, strconv.ParseInt: parsing "12a": invalid syntax.
std::string SyntaxError(std::string_view fn, std::string_view num) {
  return "strconv." + std::string(fn) + ": parsing " + text::Quote(num) + ": invalid syntax";
}

std::string RangeError(std::string_view fn, std::string_view num) {
  return "strconv." + std::string(fn) + ": parsing " + text::Quote(num) + ": value out of range";
}

// Underscores may only separate digits (or follow a base prefix).
bool UnderscoreOK(std::string_view s) {
  // Remembers the kind of the previous character: '^' for the start, '0' for a digit or base
  // prefix, '_' for an underscore, '!' for anything else.
  char saw = '^';
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, so "0x_1f" passes.
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses "_1" and "1__0", where no digit stands before the underscore.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // A trailing underscore, as in "1_", is refused here.
  return saw != '_';
}

// Unsigned part of a base-0 integer (prefixes 0x, 0o, 0b and a leading 0 for octal; underscores).
// Returns "" on success, "syntax" or "range".
std::string ParseUnsigned(std::string_view s, int bits, std::uint64_t* out) {
  // Reached for a lone "+" or "-", whose sign the caller has already removed.
  if (s.empty()) return "syntax";
  std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. "0x" alone falls through to octal, where 'x'
    // is no digit, and ends as a syntax error.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // "017" gives 15 and "08" is a syntax error. A single "0" leaves no digits for the loop, and
      // n stays 0, which is the right value.
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
  // The smallest n whose product with the base no longer fits in 64 bits; for base 10 it is
  // 1844674407370955162.
  const std::uint64_t cutoff = max_u64 / static_cast<std::uint64_t>(base) + 1;
  // Shifting a 64-bit value by 64 is undefined, hence the separate case.
  const std::uint64_t max_val = bits >= 64 ? max_u64 : (std::uint64_t{1} << bits) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = Lower(c) - 'a' + 10;
    } else {
      return "syntax";
    }
    // Letters map to 10 through 35, so this one test refuses 'a' in decimal, '8' in octal and 'g'
    // in hex.
    if (d >= base) return "syntax";
    // Must come before the multiplication, which would wrap silently. Returning at once also means
    // that the rest of the text is not looked at: twenty nines followed by "x" is a range error,
    // not a syntax error.
    if (n >= cutoff) {
      *out = max_val;
      return "range";
    }
    n *= static_cast<std::uint64_t>(base);
    std::uint64_t n1 = n + static_cast<std::uint64_t>(d);
    // The sum can still wrap after the product fitted: 18446744073709551610 + 6 becomes 0, which
    // is less than n.
    if (n1 < n || n1 > max_val) {
      *out = max_val;
      return "range";
    }
    n = n1;
  }
  // Checks the text with its prefix still on, because an underscore right after the prefix is
  // allowed.
  if (underscores && !UnderscoreOK(s0)) return "syntax";
  *out = n;
  return "";
}

}  // namespace

std::string ParseBoolValue(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    *out = true;
    return "";
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    *out = false;
    return "";
  }
  // Spellings are matched exactly, so "yes" and "tRUE" end here and *out keeps its value.
  return SyntaxError("ParseBool", s);
}

// `bits` must be from 1 to 64, as the shift below is undefined otherwise. *out is written on
// success alone.
std::string ParseIntValue(std::string_view s, int bits, std::int64_t* out) {
  if (s.empty()) return SyntaxError("ParseInt", s);
  // Keeps the sign for the error texts.
  std::string_view s0 = s;
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  std::uint64_t un = 0;
  std::string e = ParseUnsigned(s, bits, &un);
  if (e == "syntax") return SyntaxError("ParseInt", s0);
  // The magnitude of the most negative value. A negative number may reach it, a positive one must
  // stay below: with 64 bits, -9223372036854775808 is accepted and 9223372036854775808 is out of
  // range.
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (e == "range" || (!neg && un >= cutoff) || (neg && un > cutoff)) return RangeError("ParseInt", s0);
  if (neg) {
    *out = -static_cast<std::int64_t>(un - 1) - 1;  // also right for the most negative value
  } else {
    *out = static_cast<std::int64_t>(un);
  }
  return "";
}

// A byte as Go's %q prints a rune: 'x', '\n', '\x00', '\u0085', or the Latin-1 letter.
std::string QuoteByte(unsigned char c) {
  // The named escapes are handled first; otherwise a newline would come out of the control range
  // below as '\x0a'.
  switch (c) {
    case '\a': return "'\\a'";
    case '\b': return "'\\b'";
    case '\f': return "'\\f'";
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\v': return "'\\v'";
    case '\\': return "'\\\\'";
    case '\'': return "'\\''";
    default: break;
  }
  static const char* hex = "0123456789abcdef";
  if (c < 0x20 || c == 0x7f) return std::string("'\\x") + hex[c >> 4] + hex[c & 15] + "'";
  if (c < 0x80) return std::string("'") + static_cast<char>(c) + "'";
  // Covers 0x80 to 0xa0 and the soft hyphen 0xad, which have no visible form.
  if (c < 0xa1 || c == 0xad) return std::string("'\\u00") + hex[c >> 4] + hex[c & 15] + "'";
  std::string s = "'";
  // Encodes the code point as two UTF-8 bytes: 0xe9 becomes 0xc3 0xa9, the letter é.
  s += static_cast<char>(0xc0 | (c >> 6));
  s += static_cast<char>(0x80 | (c & 0x3f));
  return s + "'";
}

namespace {

// One comma-separated record; double quotes protect commas, "" is a quote inside quotes.
std::string ReadCSV(std::string_view s, std::vector<std::string>* out) {
  out->clear();
  // An empty value means no items rather than one empty item, so "--tag=" leaves an empty list,
  // even in place of a default.
  if (s.empty()) return "";
  std::size_t i = 0;
  while (true) {
    std::string field;
    // A quote opens a quoted field just at the field's start: "a,b",c gives the two items a,b and
    // c.
    if (i < s.size() && s[i] == '"') {
      std::size_t start = i;
      ++i;
      bool closed = false;
      while (i < s.size()) {
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          closed = true;
          ++i;
          break;
        }
        field += s[i++];
      }
      // Column numbers count bytes from 1. For "a"b the error points at b, column 4; for a quote
      // left open it points at the opening one.
      if (!closed || (i < s.size() && s[i] != ',')) {
        return "parse error on line 1, column " + std::to_string((closed ? i : start) + 1) +
               ": extraneous or missing \" in quoted-field";
      }
    } else {
      while (i < s.size() && s[i] != ',') {
        if (s[i] == '"') {
          return "parse error on line 1, column " + std::to_string(i + 1) + ": bare \" in non-quoted-field";
        }
        field += s[i++];
      }
    }
    out->push_back(std::move(field));
    if (i >= s.size()) break;
    ++i;  // the comma
    // A trailing comma stands for one more empty item, so "a," gives "a" and "".
    if (i == s.size()) {
      out->emplace_back();
      break;
    }
  }
  return "";
}

// Builds the default shown in the help, "[a,b]" or "[]". Items are not quoted, so the text is not
// meant to be read back.
std::string JoinSlice(const std::vector<std::string>& v) {
  std::string s = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) s += ",";
    s += v[i];
  }
  return s + "]";
}

}  // namespace

ParseOutcome ParseFlags(Command& cmd, const Args& args, bool lenient) {
  ParseOutcome po;
  // Keeps the first error; later ones in lenient mode are dropped.
  auto fail = [&](std::string msg) {
    if (po.error.empty()) po.error = std::move(msg);
  };
  auto set = [&](Flag* f, std::string_view value) -> bool {
    std::string e = f->set(value);
    if (!e.empty()) {
      // Names the flag with both forms when it has a shorthand, as in "-n, --count".
      std::string name = f->shorthand.empty() ? "--" + f->name : "-" + f->shorthand + ", --" + f->name;
      fail("invalid argument " + text::Quote(value) + " for " + text::Quote(name) + " flag: " + e);
      return false;
    }
    // Has to follow f->set: the slice setter reads `changed` to tell the first value from later
    // ones, and would keep the default if it were set earlier.
    f->changed = true;
    return true;
  };
  std::size_t i = 0;
  const std::size_t n = args.size();
  while (i < n) {
    if (!po.error.empty() && !lenient) break;
    const std::string& s = args[i++];
    // A lone "-" and an empty word are positional. Flags may still follow positional words.
    if (s.size() < 2 || s[0] != '-') {
      po.positional.push_back(s);
      continue;
    }
    if (s == "--") {
      po.dash_seen = true;
      po.positional.insert(po.positional.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (s[1] == '-') {
      std::string_view body = std::string_view(s).substr(2);
      // The body has at least one character, because "--" alone was handled above.
      if (body[0] == '-' || body[0] == '=') {
        fail("bad flag syntax: " + s);
        continue;
      }
      std::size_t eq = body.find('=');
      std::string name(body.substr(0, eq));
      Flag* f = cmd.LookupFlag(name);
      if (!f) {
        fail("unknown flag: --" + name);
        continue;
      }
      std::string value;
      // Splits at the first '=', so "--set=a=b" gives "a=b" and "--set=" an empty value.
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (f->IsBool()) {
        value = "true";
      } else if (i < n) {
        // Takes the next word whatever it looks like, so "--count -5" works.
        value = args[i++];
      } else {
        fail("flag needs an argument: " + s);
        po.pending = f;
        continue;
      }
      set(f, value);
      continue;
    }
    std::string_view shorthands = std::string_view(s).substr(1);
    // Bools are peeled off one by one until a flag takes the rest as its value: in "-vn5", with v
    // a bool, n gets "5".
    while (!shorthands.empty()) {
      unsigned char c = static_cast<unsigned char>(shorthands[0]);
      Flag* f = cmd.LookupShorthand(static_cast<char>(c));
      // Drops the rest of this word; in lenient mode parsing goes on with the next one.
      if (!f) {
        fail("unknown shorthand flag: " + QuoteByte(c) + " in -" + std::string(shorthands));
        break;
      }
      std::string value;
      // Needs something after the '=': "-n=5" gives "5", while for "-n=" the value is "=" itself
      // when n is not a bool.
      if (shorthands.size() > 2 && shorthands[1] == '=') {
        value = shorthands.substr(2);
        shorthands = {};
      } else if (f->IsBool()) {
        value = "true";
        shorthands.remove_prefix(1);
      } else if (shorthands.size() > 1) {
        value = shorthands.substr(1);
        shorthands = {};
      } else if (i < n) {
        value = args[i++];
        shorthands = {};
      } else {
        fail("flag needs an argument: " + QuoteByte(c) + " in -" + std::string(shorthands));
        po.pending = f;
        break;
      }
      if (!set(f, value)) break;
    }
  }
  return po;
}

}  // namespace internal

// Checks everything before it appends, so a definition that throws leaves the set as it was. The
// definition methods have already written their default into the target by then.
Flag& FlagSet::Add(std::string name, std::string shorthand, std::string usage, std::string type, std::string def) {
  if (name.empty()) throw std::logic_error("flag without a name");
  if (shorthand.size() > 1) throw std::logic_error("flag shorthand longer than one character: " + shorthand);
  for (const auto& f : flags_) {
    if (f->name == name) throw std::logic_error("flag redefined: " + name);
  }
  // The other set of the same command shares the name space.
  if (owner_) {
    // Compares with this command's other set but not with its ancestors, so a subcommand may
    // define a name that a parent also has.
    const FlagSet& other = (this == &owner_->Flags()) ? owner_->PersistentFlags() : owner_->Flags();
    if (other.Lookup(name)) throw std::logic_error("flag redefined: " + name);
    if (!shorthand.empty()) {
      for (const FlagSet* set : {static_cast<const FlagSet*>(this), &other}) {
        for (const auto& f : set->flags_) {
          if (f->shorthand == shorthand) {
            throw std::logic_error("shorthand " + shorthand + " of " + name + " already used by " + f->name);
          }
        }
      }
    }
  }
  auto f = std::make_unique<Flag>();
  f->name = std::move(name);
  f->shorthand = std::move(shorthand);
  f->usage = std::move(usage);
  f->type = std::move(type);
  f->def_value = std::move(def);
  flags_.push_back(std::move(f));
  // The reference stays valid as more flags are added, because the vector holds pointers and not
  // the flags themselves; the slice setter depends on that.
  return *flags_.back();
}

void FlagSet::Bool(bool* target, std::string name, std::string shorthand, bool def, std::string usage) {
  *target = def;
  Flag& f = Add(std::move(name), std::move(shorthand), std::move(usage), "bool", def ? "true" : "false");
  f.set = [target](std::string_view v) {
    bool b = false;
    std::string e = internal::ParseBoolValue(v, &b);
    // A refused value leaves the target as it was.
    if (e.empty()) *target = b;
    return e;
  };
}

void FlagSet::String(std::string* target, std::string name, std::string shorthand, std::string def,
                     std::string usage) {
  *target = def;
  Flag& f = Add(std::move(name), std::move(shorthand), std::move(usage), "string", std::move(def));
  f.set = [target](std::string_view v) {
    *target = std::string(v);
    return std::string();
  };
}

void FlagSet::Int(std::int64_t* target, std::string name, std::string shorthand, std::int64_t def, std::string usage) {
  *target = def;
  Flag& f = Add(std::move(name), std::move(shorthand), std::move(usage), "int", std::to_string(def));
  f.set = [target](std::string_view v) {
    std::int64_t n = 0;
    // Base prefixes count here: "0x10" stores 16 and "010" stores 8.
    std::string e = internal::ParseIntValue(v, 64, &n);
    if (e.empty()) *target = n;
    return e;
  };
}

void FlagSet::Int64(std::int64_t* target, std::string name, std::string shorthand, std::int64_t def,
                    std::string usage) {
  *target = def;
  Flag& f = Add(std::move(name), std::move(shorthand), std::move(usage), "int64", std::to_string(def));
  f.set = [target](std::string_view v) {
    std::int64_t n = 0;
    std::string e = internal::ParseIntValue(v, 64, &n);
    if (e.empty()) *target = n;
    return e;
  };
}

void FlagSet::StringSlice(std::vector<std::string>* target, std::string name, std::string shorthand,
                          std::vector<std::string> def, std::string usage) {
  *target = def;
  Flag& f = Add(std::move(name), std::move(shorthand), std::move(usage), "stringSlice", internal::JoinSlice(def));
  Flag* self = &f;
  f.set = [target, self](std::string_view v) {
    std::vector<std::string> items;
    // Parses into a temporary list, so a malformed value changes nothing in the target.
    std::string e = internal::ReadCSV(v, &items);
    if (!e.empty()) return e;
    // With default {a}, "--tag b,c --tag d" ends as b, c, d: the first value clears the default
    // and later ones append.
    if (!self->changed) target->clear();
    target->insert(target->end(), items.begin(), items.end());
    return std::string();
  };
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (const auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  // Going through the owner also covers the command's other set. A name found nowhere counts as
  // not changed.
  if (!f && owner_) f = owner_->LookupFlag(name);
  return f && f->changed;
}

void FlagSet::MarkHidden(std::string_view name) {
  Flag* f = Lookup(name);
  // Looks in this set alone, so an inherited flag has to be hidden on the set that defines it.
  if (!f) throw std::logic_error("no flag to hide: " + std::string(name));
  f->hidden = true;
}

}  // namespace brisel::cli
