/*
 * Finds, downloads and installs a release of the running program. Check asks the configured
 * endpoints in turn for a manifest; Download collects the chosen release in a memory file, seals
 * it and verifies its signature; Install verifies that signature again, then either replaces the
 * AppImage file or runs a package tool through pkexec. How this copy was installed is detected
 * once and shared, and it selects both the manifest keys and the install path. Failures come back
 * as text, and an empty text means there was none.
 */
#include "apps/desktop/shell/updater/updater.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/updater/endpoint.hpp"
#include "apps/desktop/shell/updater/https.hpp"
#include "apps/desktop/shell/updater/minisign.hpp"

namespace brisel::updater {

namespace {

// 1 << 20 is 1,048,576 bytes, the 1 MiB named in Check's error.
constexpr std::size_t kManifestLimit = 1 << 20;

// Handed to Fetch anew for each endpoint, so it does not bound a whole Check over several
// endpoints.
constexpr std::chrono::seconds kManifestDeadline{120};
constexpr std::string_view kLeftoverPrefix = "brisel-update-";

std::string TooLarge() { return "the update is larger than " + std::to_string(kMaxDownloadBytes >> 20) + " MiB"; }

// Trailing newlines and spaces are dropped, so "failed" with "disk full\n" gives "failed: disk
// full"; with nothing left, the text stays without a colon.
std::string WithStderr(std::string text, const std::string& stderr_text) {
  std::string detail = stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

// Takes ownership of fd. The path names this process by its pid because /proc/self would mean the
// package tool itself once that tool opens it. It is valid only while this object keeps the
// descriptor open.
DownloadedUpdate::DownloadedUpdate(int fd)
    : fd_(fd), file_("/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fd)) {}

DownloadedUpdate::~DownloadedUpdate() {
  if (fd_ >= 0) close(fd_);
}

// Best effort: an entry that cannot be opened, is not a folder or belongs to another user is
// skipped, and no failure is reported.
void RemoveLeftoverDownloads(const std::string& tmp_dir) {
  DIR* top = opendir(tmp_dir.c_str());
  if (top == nullptr) return;
  while (dirent* entry = readdir(top)) {
    const std::string name = entry->d_name;
    if (name.compare(0, kLeftoverPrefix.size(), kLeftoverPrefix) != 0) continue;
    // Never through a link, and only our own: anyone may put a name into the temporary folder.
    int fd = openat(dirfd(top), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st{};
    // The owner is read from the opened descriptor, not from the name, so the folder checked is
    // the very one emptied below even if the name is changed meanwhile.
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
      close(fd);
      continue;
    }
    // On success the stream owns fd and closedir releases it; only when this fails must fd be
    // closed by hand.
    DIR* inner = fdopendir(fd);
    if (inner == nullptr) {
      close(fd);
      continue;
    }
    while (dirent* file = readdir(inner)) {
      // A folder inside fails here and keeps its parent; an update download never made one.
      if (std::strcmp(file->d_name, ".") != 0 && std::strcmp(file->d_name, "..") != 0) {
        // Flag 0 removes files and links but not folders, and a link goes without its target being
        // touched.
        unlinkat(dirfd(inner), file->d_name, 0);
      }
    }
    closedir(inner);
    unlinkat(dirfd(top), name.c_str(), AT_REMOVEDIR);
  }
  closedir(top);
}

// Only fields left empty are filled in, so a caller can preset any of them. If appimage is still
// empty afterwards, origin() falls back to detection.
Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (config_.target.empty()) config_.target = BuildTarget();
  if (config_.arch.empty()) config_.arch = BuildArch();
  if (config_.executable.empty()) config_.executable = shell::StartupExecutable();
  if (config_.appimage.empty()) config_.appimage = shell::AppImageFile();
}

// Detection is put off until first needed, and call_once makes concurrent callers wait for the one
// result. A known AppImage path settles the matter without looking at the executable.
Origin Updater::origin() {
  std::call_once(origin_once_, [this] {
    origin_ = config_.appimage.empty() ? DetectOrigin(config_.executable) : Origin::AppImage;
  });
  return origin_;
}

// The key for the package format comes before the plain one: target "linux" and arch "x86_64" on a
// Deb install give "linux-x86_64-deb", then "linux-x86_64".
std::vector<std::string> Updater::PlatformKeys() {
  std::string platform = config_.target + "-" + config_.arch;
  switch (origin()) {
    case Origin::Deb:
      return {platform + "-deb", platform};
    case Origin::Rpm:
      return {platform + "-rpm", platform};
    case Origin::AppImage:
      return {platform + "-appimage", platform};
    case Origin::Unpackaged:
      break;
  }
  return {platform};
}

// The first endpoint with a usable answer ends the search, even if that answer is that there is no
// update. Any failure moves on to the next endpoint, and only the last failure is returned.
Outcome<std::optional<Release>> Updater::Check() {
  if (config_.endpoints.empty()) return {std::nullopt, "no update address is configured"};
  FetchOptions options{config_.product_name + "/" + config_.current_version, "application/json", config_.ca_file,
                       kManifestDeadline};
  std::string last_error;
  for (const std::string& endpoint : config_.endpoints) {
    std::string url = FillEndpoint(endpoint, config_.current_version, config_.target, config_.arch);
    if (!IsHttpsUrl(url)) {
      last_error = "the update address is not HTTPS: " + url;
      continue;
    }
    FetchHead head;
    std::string body;
    bool too_big = false;
    std::string error = Fetch(url, options,
                              FetchSink{[&](const FetchHead& h) {
                                          head = h;
                                          // Refusing the body of any other status still leaves the
                                          // head stored, and the status checks after Fetch need
                                          // it.
                                          return h.status == 200;
                                        },
                                        [&](std::string_view data) {
                                          // Tested before appending, so body never grows past the
                                          // limit; exactly 1 MiB is still accepted.
                                          if (body.size() + data.size() > kManifestLimit) {
                                            too_big = true;
                                            return false;
                                          }
                                          body.append(data);
                                          return true;
                                        }});
    if (!error.empty()) {
      last_error = error;
      continue;
    }
    // A typed empty optional, unlike the bare nullopt of the failure returns: the check succeeded
    // and there is no update.
    if (head.status == 204) return {std::optional<Release>(), ""};
    if (head.status != 200) {
      last_error = "the update server answered " + std::to_string(head.status) +
                   (head.reason.empty() ? "" : " " + head.reason) + " for " + url;
      continue;
    }
    if (too_big) {
      last_error = "the update manifest at " + url + " is larger than 1 MiB";
      continue;
    }
    ManifestOutcome read = ReadManifest(body, config_.current_version, PlatformKeys());
    if (!read.error.empty()) {
      last_error = read.error;
      continue;
    }
    return {std::move(read.release), ""};
  }
  return {std::nullopt, last_error};
}

Outcome<std::shared_ptr<DownloadedUpdate>> Updater::Download(
    const Release& release, const std::function<void(const DownloadProgress&)>& progress) {
  using Result = Outcome<std::shared_ptr<DownloadedUpdate>>;
  std::string error;
  // The key and the address are checked first, so a bad configuration fails before anything is
  // fetched.
  std::optional<PublicKey> key = ParsePublicKey(config_.pubkey, &error);
  if (!key) return Result{std::nullopt, error};
  if (!IsHttpsUrl(release.url)) return Result{std::nullopt, "the update's download address is not HTTPS: " + release.url};

  // Held in memory rather than in a folder, so that it can be sealed once complete; it goes away
  // with the object on every failure.
  int fd = memfd_create("brisel-update", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return Result{std::nullopt, "cannot hold the update: " + std::string(std::strerror(errno))};
  // From here on the object owns fd, so every early return closes it.
  auto download = std::make_shared<DownloadedUpdate>(fd);

  FetchOptions options{config_.product_name + "/" + config_.current_version, "application/octet-stream",
                       config_.ca_file, config_.download_deadline};
  // Set by the callbacks when they stop the transfer. It is looked at after Fetch's own error,
  // which takes precedence.
  std::string failure;
  std::int64_t received = 0;
  error = Fetch(release.url, options,
                FetchSink{[&](const FetchHead& head) {
                            if (head.status != 200) {
                              failure = "the update download answered " + std::to_string(head.status) +
                                        (head.reason.empty() ? "" : " " + head.reason) + " for " + head.url;
                              return false;
                            }
                            // Turns away an announced oversize before any data is stored; the
                            // running count below catches a body that is longer than announced.
                            if (head.content_length > kMaxDownloadBytes) {
                              failure = TooLarge();
                              return false;
                            }
                            if (progress) progress({DownloadProgress::Kind::Started, head.content_length, 0});
                            return true;
                          },
                          [&](std::string_view data) {
                            received += static_cast<std::int64_t>(data.size());
                            if (received > kMaxDownloadBytes) {
                              failure = TooLarge();
                              return false;
                            }
                            // write may take only part of the data: if 1000 of 4096 bytes are
                            // taken, the next round writes the remaining 3096 from offset 1000. An
                            // interrupted call is repeated with done unchanged.
                            for (std::size_t done = 0; done < data.size();) {
                              ssize_t n = write(fd, data.data() + done, data.size() - done);
                              if (n < 0 && errno == EINTR) continue;
                              if (n < 0) {
                                failure = "cannot hold the update: " + std::string(std::strerror(errno));
                                return false;
                              }
                              done += static_cast<std::size_t>(n);
                            }
                            if (progress) progress({DownloadProgress::Kind::Chunk, -1, data.size()});
                            return true;
                          }});
  if (!error.empty()) return Result{std::nullopt, error};
  if (!failure.empty()) return Result{std::nullopt, failure};
  // Sealing comes before verification, so the bytes that pass the signature check can no longer be
  // changed or resized; F_SEAL_SEAL fixes the set of seals as well.
  if (fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
    return Result{std::nullopt, "cannot seal the update: " + std::string(std::strerror(errno))};
  }
  // Finished marks the end of the transfer, not acceptance: the signature check below can still
  // refuse the update.
  if (progress) progress({DownloadProgress::Kind::Finished, -1, 0});

  if (std::string refused = VerifySealedFile(*key, release.signature, fd); !refused.empty()) {
    return Result{std::nullopt, refused};
  }
  return Result{download, ""};
}

// Returns an empty text if installing can be attempted, otherwise a message telling the user where
// to get the release by hand.
std::string Updater::CanInstall(const Release& release) {
  if (origin() == Origin::AppImage) {
    // Replaced by writing beside it: its folder must take a new file.
    const std::string& file = config_.appimage;
    // Keeps the slash: "/opt/app/x.AppImage" gives "/opt/app/". Without any slash, npos + 1 wraps
    // to 0, dir is empty, access fails and the update is refused.
    const std::string dir = file.substr(0, file.rfind('/') + 1);
    // Creating a file in a folder takes both write and search permission on it.
    if (access(dir.c_str(), W_OK | X_OK) == 0) return "";
    return "This copy of " + config_.product_name + " runs from " + file +
           ", whose folder this user cannot write, so it cannot replace itself. Get version " + release.version +
           " from " + release.url;
  }
  if (origin() != Origin::Unpackaged) return "";
  return "This copy of " + config_.product_name +
         " was not installed from a Debian or RPM package, so it cannot install updates itself. Get version " +
         release.version + " from " + release.url;
}

// The checks run from signature to version to package identity, and the package tool starts only
// after all of them pass. The download must stay alive throughout, since the tool reads it through
// its path.
std::string Updater::Install(const Release& release, const DownloadedUpdate& download) {
  if (std::string refused = CanInstall(release); !refused.empty()) return refused;
  std::string error;
  std::optional<PublicKey> key = ParsePublicKey(config_.pubkey, &error);
  if (!key) return error;
  // The bytes are sealed; checked again all the same, right before the package tool reads them.
  if (std::string refused = VerifySealedFile(*key, release.signature, download.fd()); !refused.empty()) {
    return refused;
  }
  if (origin() == Origin::AppImage) {
    // An AppImage is replaced with the user's own rights, so this branch returns before the
    // package checks and pkexec.
    std::string refused = ReplaceImageFile(config_.appimage, download.fd(), release.version, config_.current_version);
    return refused.empty() ? "" : "the update was not installed: " + refused;
  }
  // Nothing runs for a package that is not the offered, newer version, however well signed.
  PackageVersion declared = ReadPackageVersion(origin(), download.file());
  if (!declared.error.empty()) return "the update was not installed: " + declared.error;
  if (std::string refused = CheckPackageVersion(declared.version, release.version, config_.current_version);
      !refused.empty()) {
    return "the update was not installed: " + refused;
  }
  // Whoever controls the manifest must not pick some other package signed with the same key.
  PackageIdentity identity = ReadPackageIdentity(origin(), download.file());
  if (!identity.error.empty()) return "the update was not installed: " + identity.error;
  std::string arch_error;
  std::string arch = MachineArchitecture(origin(), &arch_error);
  if (!arch_error.empty()) return "the update was not installed: " + arch_error;
  if (std::string refused = CheckPackageIdentity(identity, config_.package_name, arch); !refused.empty()) {
    return "the update was not installed: " + refused;
  }

  std::vector<std::string> command = InstallCommand(origin(), download.file(), config_.pkexec);
  RunOutcome run = RunAndWait(command);
  // Being unable to start the command is reported apart from a command that ran and ended with a
  // nonzero status.
  if (!run.error.empty()) return "cannot start pkexec to install the update: " + run.error;
  if (run.status == 0) return "";
  // pkexec's own statuses: the authentication was dismissed, or refused.
  if (run.status == 126 || run.status == 127) {
    return WithStderr("the update was not installed: administrator rights were not granted", run.stderr_text);
  }
  // Relies on InstallCommand returning at least three elements, as the second and third are quoted
  // in the message.
  return WithStderr("the update was not installed: " + command[1] + " " + command[2] + " failed with status " +
                        std::to_string(run.status),
                    run.stderr_text);
}

}  // namespace brisel::updater
