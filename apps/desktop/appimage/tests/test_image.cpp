/*
 * Builds AppImage files for tests by joining a runtime and a freshly packed squashfs, and names
 * the two runtimes the build supplies.
 */
#include "apps/desktop/appimage/tests/test_image.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/process.hpp"

namespace brisel::appimage::testimage {

const char* Runtime() { return BRISEL_APPIMAGE_RUNTIME_PATH; }
const char* NextRuntime() { return BRISEL_APPIMAGE_NEXT_RUNTIME_PATH; }

std::string Make(const std::string& runtime, const std::string& folder, const std::string& out,
                 const std::string& compressor) {
  namespace fs = std::filesystem;
  const std::string image = out + ".squashfs";
  testsupport::RunOptions slow;
  slow.timeout = std::chrono::milliseconds(60000);
  auto r = testsupport::Run({"mksquashfs", folder, image, "-all-root", "-noappend", "-no-xattrs", "-comp", compressor,
                             "-no-progress", "-processors", "2"},
                            slow);
  if (r.status != 0) return "mksquashfs failed: " + r.out + r.err;
  std::ifstream head(runtime, std::ios::binary), tail(image, std::ios::binary);
  std::ofstream file(out, std::ios::binary | std::ios::trunc);
  file << head.rdbuf() << tail.rdbuf();
  // The mark overwrites three bytes inside the runtime just written, so the length stays the same
  // and the squashfs still starts where the runtime ends.
  file.seekp(8);
  file.write("AI\x02", 3);
  file.close();
  fs::remove(image);
  // Checked after close so that a failed flush counts too; an empty or unreadable runtime also
  // ends here, since streaming no characters sets the fail bit.
  if (!file) return "cannot write " + out;
  fs::permissions(out, fs::perms(0755));
  return "";
}

}  // namespace brisel::appimage::testimage
