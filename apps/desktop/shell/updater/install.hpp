#pragma once
// How this copy of the program was installed, and installing a verified package over it: with
// administrator rights asked through polkit, or, for a copy that runs from an image file, by
// putting the new image file in the old one's place.

#include <string>
#include <vector>

namespace brisel::updater {

enum class Origin { Deb, Rpm, AppImage, Unpackaged };

// By absolute path: the caller's PATH does not choose what asks for administrator rights.
inline constexpr const char* kPkexec = "/usr/bin/pkexec";

// Asks the system's package databases which package owns `executable` (dpkg-query, then rpm).
Origin DetectOrigin(const std::string& executable);

// The command that installs `package_file` for the origin through `pkexec`; empty for an
// unpackaged copy.
std::vector<std::string> InstallCommand(Origin origin, const std::string& package_file, const std::string& pkexec);

struct PackageVersion {
  std::string version;
  std::string error;  // set when the version could not be read
};

// The version that the package file itself declares, read with the package tool of its kind (an
// image file's runtime reports it when asked with --appimage-version).
PackageVersion ReadPackageVersion(Origin origin, const std::string& package_file);

// What a package file says it is, read with the package tool of its kind.
struct PackageIdentity {
  std::string name;
  std::string arch;
  std::string error;  // set when either could not be read
};
PackageIdentity ReadPackageIdentity(Origin origin, const std::string& package_file);

// The architecture the system's package tool installs for, in its own spelling: dpkg's ("amd64")
// for a Debian package, the kernel's ("x86_64") for RPM. Empty, with *error set, when unknown.
std::string MachineArchitecture(Origin origin, std::string* error);

// Empty when the package is `name` built for `arch`; else the text that names what it holds.
std::string CheckPackageIdentity(const PackageIdentity& found, const std::string& name, const std::string& arch);

// Whether a package that declares version `declared` may be installed when `offered` was offered
// and `running` runs: empty when it may, else why not. The manifest that names the offered version
// is not signed, so only the package's own version tells an old signed package from a new one.
std::string CheckPackageVersion(const std::string& declared, const std::string& offered, const std::string& running);

// Puts the verified image file read from `verified_fd` in the place of `image_file`: written beside
// it with its mode, checked to report the offered version (and one newer than `running`), then
// renamed over it, so that the old file stays whole until the new one is complete. Needs no
// rights beyond writing the file's folder. Empty on success; otherwise the old file is untouched.
std::string ReplaceImageFile(const std::string& image_file, int verified_fd, const std::string& offered,
                             const std::string& running);

struct RunOutcome {
  int status = -1;          // exit status, or 128 + signal
  std::string error;        // set when the program could not be started
  std::string stdout_text;  // what it wrote on standard output (the first 64 KiB)
  std::string stderr_text;  // what it wrote on standard error (the first 64 KiB)
};

// Runs argv (argv[0] looked up on PATH unless it holds a slash) with standard input closed and
// waits for it.
RunOutcome RunAndWait(const std::vector<std::string>& argv);

}  // namespace brisel::updater
