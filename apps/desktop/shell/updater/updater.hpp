#pragma once
// Signed self-updates: the release check, the download with its signature check, and the install
// through the system's package tool, or in place of the image file this copy runs from.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/desktop/shell/updater/install.hpp"
#include "apps/desktop/shell/updater/manifest.hpp"

namespace brisel::updater {

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // with {{target}}, {{arch}}, {{current_version}}
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;
  std::string product_name = "Brisel";
  std::string target;  // defaults to the build's
  std::string arch;    // defaults to the build's
  std::string ca_file;  // certificates trusted instead of the system's; for tests
  std::string executable;  // the file whose package decides the install; defaults to our own
  std::string appimage;    // the image file this copy runs from; defaults to the running one's, if any
  std::string pkexec = kPkexec;  // what asks for administrator rights; tests put a stand-in here
  std::string package_name = "brisel-desktop";  // what our Debian and RPM packages are called
  std::chrono::seconds download_deadline = std::chrono::minutes(30);  // for the whole download
};

// A larger download is refused.
inline constexpr std::int64_t kMaxDownloadBytes = std::int64_t{256} << 20;

// Removes what a run ended before it could clean up left in `tmp_dir`: "brisel-update-*" folders
// of this user and the plain files in them. Links and other users' entries stay.
void RemoveLeftoverDownloads(const std::string& tmp_dir);

template <typename T>
struct Outcome {
  std::optional<T> value;
  std::string error;
  bool ok() const { return error.empty(); }
};

// A downloaded update whose signature held, in a memory file of this process sealed against any
// change: another process of this user can neither write it nor put other bytes in its place, so
// the package tool reads what was verified. It goes with the object.
class DownloadedUpdate {
 public:
  explicit DownloadedUpdate(int fd);
  ~DownloadedUpdate();
  DownloadedUpdate(const DownloadedUpdate&) = delete;
  DownloadedUpdate& operator=(const DownloadedUpdate&) = delete;
  int fd() const { return fd_; }
  // "/proc/<pid>/fd/<n>": the name other programs open it by while the object lives.
  const std::string& file() const { return file_; }

 private:
  int fd_;
  std::string file_;
};

struct DownloadProgress {
  enum class Kind { Started, Chunk, Finished } kind = Kind::Started;
  std::int64_t content_length = -1;  // Started: the announced size, -1 when unknown
  std::size_t chunk_length = 0;      // Chunk: bytes in this piece
};

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  // The newer release, nothing when there is none (status 204, or not newer), or an error text.
  Outcome<std::optional<Release>> Check();

  // Downloads the release's package (at most kMaxDownloadBytes, within the download deadline) and
  // checks its signature; a download that fails or whose signature does not hold is dropped and
  // never returned.
  Outcome<std::shared_ptr<DownloadedUpdate>> Download(const Release& release,
                                                      const std::function<void(const DownloadProgress&)>& progress);

  // Checks the signature again, the package's own name and architecture against ours and its
  // version against the offered and the running ones, then installs the package; an empty text on
  // success.
  std::string Install(const Release& release, const DownloadedUpdate& download);

  // Whether an install can happen on this system at all; otherwise the text that says why not.
  std::string CanInstall(const Release& release);

  Origin origin();

 private:
  std::vector<std::string> PlatformKeys();

  UpdaterConfig config_;
  std::once_flag origin_once_;
  Origin origin_ = Origin::Unpackaged;
};

}  // namespace brisel::updater
