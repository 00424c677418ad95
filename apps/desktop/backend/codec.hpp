#pragma once
// One strict reader and one compact writer for every record the backend reads or sends.
// Reading: keys in any order, unknown keys skipped, a key twice fails, the first absent required
// key (in table order) fails by name, null is a wrong type everywhere, integers in their range.
// Errors read like "missing field `summary` at line 3 column 1".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "apps/desktop/backend/records.hpp"
#include "apps/desktop/backend/settings.hpp"

namespace brisel::desktop {

template <typename R>
using ReadResult = std::variant<R, std::string>;

enum class Positions { Appended, Omitted };

// The whole text must be one object of R, white space around it allowed.
template <typename R>
ReadResult<R> ReadRecord(std::string_view text, Positions positions = Positions::Appended);

template <typename R>
std::string WriteRecord(const R& record);

// The record names used in "expected struct ..." messages.
template <typename R>
const char* RecordName();

// The whole text must be one JSON value of any kind; the reader's message when it is not.
std::optional<std::string> CheckJsonDocument(std::string_view text);

// One page argument given as JSON text, read by the same rules; messages carry no position.
struct TextValue {
  std::string text;
};
ReadResult<TextValue> ReadTextArgument(std::string_view json);
ReadResult<std::uint16_t> ReadPortArgument(std::string_view json);

// Pretty form of the settings file.
std::string WriteSettingsPretty(const AppSettings& settings);

}  // namespace brisel::desktop
