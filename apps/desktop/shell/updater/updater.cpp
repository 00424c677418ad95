#include "apps/desktop/shell/updater/updater.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/desktop/shell/spawn.hpp"
#include "apps/desktop/shell/updater/endpoint.hpp"
#include "apps/desktop/shell/updater/https.hpp"
#include "apps/desktop/shell/updater/minisign.hpp"

namespace brisel::updater {

namespace {

constexpr std::size_t kManifestLimit = 1 << 20;

// The last segment of the download address, kept to characters that are safe in a file name.
std::string FileNameFor(const std::string& url) {
  std::string path = url.substr(0, url.find_first_of("?#"));
  std::string last = path.substr(path.find_last_of('/') + 1);
  std::string name;
  for (char c : last) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '_' ||
        c == '-' || c == '+') {
      name += c;
    }
  }
  while (!name.empty() && name.front() == '.') name.erase(0, 1);
  return name.empty() ? "update" : name;
}

std::string WithStderr(std::string text, const std::string& stderr_text) {
  std::string detail = stderr_text;
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

DownloadedUpdate::~DownloadedUpdate() {
  if (!file_.empty()) unlink(file_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

Updater::Updater(UpdaterConfig config) : config_(std::move(config)) {
  if (config_.target.empty()) config_.target = BuildTarget();
  if (config_.arch.empty()) config_.arch = BuildArch();
  if (config_.executable.empty()) config_.executable = shell::StartupExecutable();
}

Origin Updater::origin() {
  std::call_once(origin_once_, [this] { origin_ = DetectOrigin(config_.executable); });
  return origin_;
}

std::vector<std::string> Updater::PlatformKeys() {
  std::string platform = config_.target + "-" + config_.arch;
  switch (origin()) {
    case Origin::Deb:
      return {platform + "-deb", platform};
    case Origin::Rpm:
      return {platform + "-rpm", platform};
    case Origin::Unpackaged:
      break;
  }
  return {platform};
}

Outcome<std::optional<Release>> Updater::Check() {
  if (config_.endpoints.empty()) return {std::nullopt, "no update address is configured"};
  FetchOptions options{config_.product_name + "/" + config_.current_version, "application/json", config_.ca_file};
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
                                          return h.status == 200;
                                        },
                                        [&](std::string_view data) {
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
  std::optional<PublicKey> key = ParsePublicKey(config_.pubkey, &error);
  if (!key) return Result{std::nullopt, error};
  if (!IsHttpsUrl(release.url)) return Result{std::nullopt, "the update's download address is not HTTPS: " + release.url};

  std::string dir = std::string(g_get_tmp_dir()) + "/brisel-update-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) {
    return Result{std::nullopt, "cannot make a folder for the update: " + std::string(std::strerror(errno))};
  }
  auto download = std::make_shared<DownloadedUpdate>(dir, dir + "/" + FileNameFor(release.url));
  int fd = open(download->file().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return Result{std::nullopt, "cannot write the update: " + std::string(std::strerror(errno))};

  FetchOptions options{config_.product_name + "/" + config_.current_version, "application/octet-stream",
                       config_.ca_file};
  std::string failure;
  error = Fetch(release.url, options,
                FetchSink{[&](const FetchHead& head) {
                            if (head.status != 200) {
                              failure = "the update download answered " + std::to_string(head.status) +
                                        (head.reason.empty() ? "" : " " + head.reason) + " for " + head.url;
                              return false;
                            }
                            if (progress) progress({DownloadProgress::Kind::Started, head.content_length, 0});
                            return true;
                          },
                          [&](std::string_view data) {
                            for (std::size_t done = 0; done < data.size();) {
                              ssize_t n = write(fd, data.data() + done, data.size() - done);
                              if (n < 0 && errno == EINTR) continue;
                              if (n < 0) {
                                failure = "cannot write the update: " + std::string(std::strerror(errno));
                                return false;
                              }
                              done += static_cast<std::size_t>(n);
                            }
                            if (progress) progress({DownloadProgress::Kind::Chunk, -1, data.size()});
                            return true;
                          }});
  if (close(fd) != 0 && failure.empty() && error.empty()) {
    failure = "cannot write the update: " + std::string(std::strerror(errno));
  }
  if (!error.empty()) return Result{std::nullopt, error};
  if (!failure.empty()) return Result{std::nullopt, failure};
  if (progress) progress({DownloadProgress::Kind::Finished, -1, 0});

  if (std::string refused = VerifyFile(*key, release.signature, download->file()); !refused.empty()) {
    return Result{std::nullopt, refused};
  }
  return Result{download, ""};
}

std::string Updater::CanInstall(const Release& release) {
  if (origin() != Origin::Unpackaged) return "";
  return "This copy of " + config_.product_name +
         " was not installed from a Debian or RPM package, so it cannot install updates itself. Get version " +
         release.version + " from " + release.url;
}

std::string Updater::Install(const Release& release, const DownloadedUpdate& download) {
  if (std::string refused = CanInstall(release); !refused.empty()) return refused;
  std::string error;
  std::optional<PublicKey> key = ParsePublicKey(config_.pubkey, &error);
  if (!key) return error;
  // Again right before the package tool reads it, so a file changed since the download is refused.
  if (std::string refused = VerifyFile(*key, release.signature, download.file()); !refused.empty()) return refused;

  std::vector<std::string> command = InstallCommand(origin(), download.file());
  RunOutcome run = RunAndWait(command);
  if (!run.error.empty()) return "cannot start pkexec to install the update: " + run.error;
  if (run.status == 0) return "";
  // pkexec's own statuses: the authentication was dismissed, or refused.
  if (run.status == 126 || run.status == 127) {
    return WithStderr("the update was not installed: administrator rights were not granted", run.stderr_text);
  }
  return WithStderr("the update was not installed: " + command[1] + " " + command[2] + " failed with status " +
                        std::to_string(run.status),
                    run.stderr_text);
}

}  // namespace brisel::updater
