#pragma once
// The compact JSON the page receives: keys in the record's order, strings escaped only as JSON
// requires (non-ASCII stays UTF-8), floating-point values in their shortest exact form.

#include <cstdint>
#include <string>
#include <string_view>

namespace brisel::desktop {

void AppendJsonString(std::string& out, std::string_view text);
// 100 -> "100.0", 1e16 -> "1e+16", 1.5e-7 -> "1.5e-7", 2e-5 -> "0.00002".
void AppendJsonDouble(std::string& out, double value);

}  // namespace brisel::desktop
