#pragma once
// Image files made at test time, as the packaging makes them: a folder packed by mksquashfs,
// appended to a runtime, with the type's mark "AI" 2 at offset 8.

#include <string>

namespace brisel::appimage::testimage {

// The runtime of this build, which reports the packages' version.
const char* Runtime();
// A runtime that reports version 0.5.0: a newer release.
const char* NextRuntime();

// Makes `out` (mode 0755) from `runtime` and `folder`; empty on success, else what failed.
std::string Make(const std::string& runtime, const std::string& folder, const std::string& out,
                 const std::string& compressor = "zstd");

}  // namespace brisel::appimage::testimage
