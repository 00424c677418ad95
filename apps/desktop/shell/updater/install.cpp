/*
 * Runs package tools as child processes to learn what a package holds and which package owns the
 * program, and swaps an image file on disk. RunAndWait does the running; the field readers turn
 * its outcome into a value or an error text, and the Check functions compare such values without
 * touching the system. Failures travel as texts that are empty when there is none, so test the
 * error before using a value. ReplaceImageFile joins the steps: copy, ask the copy for its
 * version, check, rename.
 */
#include "apps/desktop/shell/updater/install.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/updater/version.hpp"

namespace brisel::updater {

namespace {

constexpr std::size_t kOutputLimit = 64 * 1024;

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

// One field of a package, as its tool prints it; `what` names it in the error.
PackageVersion FieldFrom(const std::vector<std::string>& argv, const std::string& what) {
  // There are three ways to fail: the tool did not start, it ended with a status other than 0, or
  // it printed nothing but line ends and spaces. Each leaves the version empty and the error set.
  RunOutcome run = RunAndWait(argv);
  if (!run.error.empty()) return {"", "cannot start " + argv[0] + ": " + run.error};
  if (run.status != 0) {
    std::string detail = Trimmed(run.stderr_text);
    return {"", "cannot read the package's " + what + ": " + argv[0] + " failed with status " +
                    std::to_string(run.status) + (detail.empty() ? "" : ": " + detail)};
  }
  std::string value = Trimmed(run.stdout_text);
  if (value.empty()) return {"", "the package declares no " + what};
  return {value, ""};
}

PackageVersion VersionFrom(const std::vector<std::string>& argv) { return FieldFrom(argv, "version"); }

// One reader per kind of package; the tools by absolute path, like the install itself.
PackageVersion DebField(const std::string& file, const std::string& field, const std::string& what) {
  return FieldFrom({"/usr/bin/dpkg-deb", "--field", file, field}, what);
}

PackageVersion RpmField(const std::string& file, const std::string& tag, const std::string& what) {
  return FieldFrom({"/usr/bin/rpm", "-qp", "--queryformat", "%{" + tag + "}", file}, what);
}

PackageVersion DebVersion(const std::string& file) { return DebField(file, "Version", "version"); }

// VERSION leaves out the release part: a package 1.2.3-1 gives "1.2.3", which can then be compared
// with the offered version.
PackageVersion RpmVersion(const std::string& file) { return RpmField(file, "VERSION", "version"); }

// This executes the file itself, so it must have its execute permission and no longer be open for
// writing.
PackageVersion ImageVersion(const std::string& file) { return VersionFrom({file, "--appimage-version"}); }

std::string Errno() { return std::strerror(errno); }

// Copies all of `from` (read from its start) to `to`.
bool CopyAll(int from, int to) {
  std::vector<char> buf(1 << 20);
  for (off_t at = 0;;) {
    // Reading at an explicit offset leaves the descriptor's own position alone, wherever earlier
    // readers left it.
    ssize_t n = pread(from, buf.data(), buf.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    at += n;
    for (ssize_t done = 0; done < n;) {
      // A write may take only part: if 400000 of 1048576 bytes go out, the next round starts at
      // 400000 with 648576 left.
      ssize_t w = write(to, buf.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return false;
      done += w;
    }
  }
}

}  // namespace

RunOutcome RunAndWait(const std::vector<std::string>& argv) {
  RunOutcome out;
  if (argv.empty()) {
    out.error = "nothing to run";
    return out;
  }
  int so[2], se[2];
  // Close-on-exec keeps these ends out of children started elsewhere in the process. A stray copy
  // of a write end would hold the pipe open and keep the drain below from finishing.
  if (pipe2(so, O_CLOEXEC) != 0) {
    out.error = std::strerror(errno);
    return out;
  }
  if (pipe2(se, O_CLOEXEC) != 0) {
    out.error = std::strerror(errno);
    close(so[0]);
    close(so[1]);
    return out;
  }
  pid_t pid = 0;
  int rc = shell::StartProcess(argv, {shell::kNullStream, so[1], se[1]}, &pid);
  // Our copies of the write ends must go before draining, or the pipes would never report their
  // end.
  close(so[1]);
  close(se[1]);
  if (rc != 0) {
    close(so[0]);
    close(se[0]);
    out.error = std::string(std::strerror(rc));
    return out;
  }
  // Draining comes before waiting: a child blocked on a full pipe would never exit. There is no
  // deadline, so this lasts until both pipes close.
  shell::DrainPipes(so[0], se[0], &out.stdout_text, &out.stderr_text, std::nullopt);
  if (out.stdout_text.size() > kOutputLimit) out.stdout_text.resize(kOutputLimit);
  if (out.stderr_text.size() > kOutputLimit) out.stderr_text.resize(kOutputLimit);
  int status = 0;
  if (shell::WaitForExit(pid, &status) < 0) {
    out.error = std::strerror(errno);
    return out;
  }
  // An exit with 3 gives 3; death by signal 9 gives 128 + 9 = 137.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return out;
}

Origin DetectOrigin(const std::string& executable) {
  if (executable.empty()) return Origin::Unpackaged;
  // A tool that is missing or does not know the file just leads to the next question. AppImage is
  // never returned from here, so the caller has to recognise an image by other means.
  RunOutcome deb = RunAndWait({"dpkg-query", "-S", executable});
  if (deb.error.empty() && deb.status == 0) return Origin::Deb;
  RunOutcome rpm = RunAndWait({"rpm", "-qf", executable});
  if (rpm.error.empty() && rpm.status == 0) return Origin::Rpm;
  return Origin::Unpackaged;
}

std::vector<std::string> InstallCommand(Origin origin, const std::string& package_file, const std::string& pkexec) {
  // The package tools by absolute path: the caller's PATH does not choose what runs as root.
  switch (origin) {
    case Origin::Deb:
      return {pkexec, "/usr/bin/dpkg", "-i", package_file};
    case Origin::Rpm:
      return {pkexec, "/usr/bin/rpm", "-U", package_file};
    case Origin::AppImage:  // replaced in place, without a package tool
    case Origin::Unpackaged:
      break;
  }
  // Given to RunAndWait, the empty command yields the error "nothing to run".
  return {};
}

PackageVersion ReadPackageVersion(Origin origin, const std::string& package_file) {
  switch (origin) {
    case Origin::Deb:
      return DebVersion(package_file);
    case Origin::Rpm:
      return RpmVersion(package_file);
    case Origin::AppImage:
      return ImageVersion(package_file);
    case Origin::Unpackaged:
      break;
  }
  return {"", "no package tool reads this kind of package"};
}

PackageIdentity ReadPackageIdentity(Origin origin, const std::string& package_file) {
  PackageVersion name, arch;
  switch (origin) {
    case Origin::Deb:
      name = DebField(package_file, "Package", "name");
      arch = DebField(package_file, "Architecture", "architecture");
      break;
    case Origin::Rpm:
      name = RpmField(package_file, "NAME", "name");
      arch = RpmField(package_file, "ARCH", "architecture");
      break;
    case Origin::AppImage:
    case Origin::Unpackaged:
      return {"", "", "no package tool reads this kind of package"};
  }
  // Both fields have been read by now; when both failed, the name's error is the one reported.
  if (!name.error.empty()) return {"", "", name.error};
  if (!arch.error.empty()) return {"", "", arch.error};
  return {name.version, arch.version, ""};
}

std::string MachineArchitecture(Origin origin, std::string* error) {
  // Every origin but Deb gets the kernel's name. *error is written only on failure, so the caller
  // should pass it in empty.
  if (origin == Origin::Deb) {
    PackageVersion arch = FieldFrom({"/usr/bin/dpkg", "--print-architecture"}, "architecture");
    if (!arch.error.empty()) *error = "cannot tell this system's architecture: " + arch.error;
    return arch.version;
  }
  utsname machine{};
  if (uname(&machine) != 0) {
    *error = "cannot tell this system's architecture: " + Errno();
    return "";
  }
  return machine.machine;
}

std::string CheckPackageIdentity(const PackageIdentity& found, const std::string& name, const std::string& arch) {
  if (found.name == name && found.arch == arch) return "";
  return "the package is " + found.name + " for " + found.arch + ", not " + name + " for " + arch;
}

std::string CheckPackageVersion(const std::string& declared, const std::string& offered, const std::string& running) {
  // This compares the exact text, so "1.3" does not match an offered "1.3.0". The order is checked
  // afterwards: 1.3.0 over a running 1.3.0 compares as 0 and is refused.
  if (declared != offered) return "the package holds version " + declared + ", not the offered " + offered;
  std::optional<Version> mine = ParseVersion(running);
  std::optional<Version> theirs = ParseVersion(declared);
  if (!mine || !theirs) return "the versions " + declared + " and " + running + " cannot be compared";
  if (CompareVersions(*theirs, *mine) <= 0) {
    return "the package's version " + declared + " is not newer than the running " + running;
  }
  return "";
}

std::string ReplaceImageFile(const std::string& image_file, int verified_fd, const std::string& offered,
                             const std::string& running) {
  struct stat old{};
  // lstat does not follow a symbolic link, so a link is refused below; the rename would replace
  // the link and not the file it points to.
  if (lstat(image_file.c_str(), &old) != 0) return "cannot read " + image_file + ": " + Errno();
  if (!S_ISREG(old.st_mode)) return image_file + " is not a plain file";
  const auto slash = image_file.rfind('/');
  if (slash == std::string::npos) return "the image file's path is not absolute: " + image_file;
  // Hidden, in the same folder (so that the rename replaces the file in one step), and new.
  std::string temp = image_file.substr(0, slash + 1) + "." + image_file.substr(slash + 1) + ".update-XXXXXX";
  // mkostemp writes the chosen name back into temp: for "/opt/app" something like
  // "/opt/.app.update-" and six characters. From here on, each failure has to remove that file.
  int out = mkostemp(temp.data(), O_CLOEXEC);
  if (out < 0) return "cannot write beside " + image_file + ": " + Errno();
  auto give_up = [&](const std::string& why) {
    unlink(temp.c_str());
    return why;
  };
  // mkostemp creates the file for its owner only, without execute permission, so the old mode is
  // needed before the copy can be run. The sync puts the data on disk before the rename makes it
  // visible.
  bool written = CopyAll(verified_fd, out) && fchmod(out, old.st_mode & 0777) == 0 && fsync(out) == 0;
  std::string write_error = written ? "" : Errno();
  // The close happens even after a failed write, and its own error counts only if nothing failed
  // earlier. It must precede the version query, as Linux refuses to execute a file open for
  // writing.
  if (close(out) != 0 && written) {
    written = false;
    write_error = Errno();
  }
  if (!written) return give_up("cannot write beside " + image_file + ": " + write_error);

  // Its runtime reports the version it carries: it must be the offered, newer one.
  PackageVersion declared = ImageVersion(temp);
  if (!declared.error.empty()) return give_up(declared.error);
  if (std::string refused = CheckPackageVersion(declared.version, offered, running); !refused.empty()) {
    return give_up(refused);
  }
  // The path names either the old file or the new one at every moment, and a program still running
  // from the old file keeps its contents.
  if (rename(temp.c_str(), image_file.c_str()) != 0) return give_up("cannot replace " + image_file + ": " + Errno());
  return "";
}

}  // namespace brisel::updater
