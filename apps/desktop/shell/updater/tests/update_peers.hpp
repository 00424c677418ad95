// What the updater meets outside this program, made at test time: a certificate authority and an
// HTTPS server on 127.0.0.1 playing the update host, minisign keys and signatures from Debian's
// minisign, and a folder of stand-ins for pkexec and the package databases put first on PATH.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace brisel::updater::testpeers {

// The update address the tests configure, and the path it asks for from version 0.4.7.
inline constexpr const char* kEndpoint = "/api/v1/updates/brisel/{{target}}/{{arch}}/v{{current_version}}";
inline constexpr const char* kManifestPath = "/api/v1/updates/brisel/linux/x86_64/v0.4.7";

// A throw-away CA and a server certificate for 127.0.0.1 signed by it.
struct TestTls {
  TestTls();
  testsupport::TempDir dir{"updater-tls"};
  std::string ca_file, cert_file, key_file;
};

struct Answer {
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // Instead of `body`: this many bytes, made as they go, in pieces of `piece` bytes with `pause_ms`
  // between them; announced in Content-Length when `announce` is set, else chunked.
  std::uint64_t stream = 0;
  std::size_t piece = 1 << 16;
  int pause_ms = 0;
  bool announce = false;
};

// HTTPS on 127.0.0.1 (or plain HTTP when tls is null) answering GETs from a table of paths.
class UpdateServer {
 public:
  explicit UpdateServer(const TestTls* tls);
  ~UpdateServer();
  UpdateServer(const UpdateServer&) = delete;
  UpdateServer& operator=(const UpdateServer&) = delete;

  void Set(const std::string& path, Answer answer);
  std::string Url(const std::string& path) const;
  // The paths asked for, in order.
  std::vector<std::string> Requests() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A minisign key pair made with `minisign -G -W`.
class SigningKey {
 public:
  SigningKey();
  // Base64 of the public-key file, as the program is configured with it.
  const std::string& pubkey() const { return pubkey_; }
  // Base64 of the signature file for `content`; prehashed is minisign's default form, else legacy.
  std::string Sign(const std::string& content, const std::string& trusted_comment, bool prehashed = true) const;

 private:
  testsupport::TempDir dir_{"updater-key"};
  std::string pubkey_;
};

std::string Base64(const std::string& bytes);
std::string FromBase64(const std::string& text);

// This machine's architecture as dpkg spells it ("amd64") and as RPM does ("x86_64").
std::string DebArch();
std::string RpmArch();

// Real packages made with dpkg-deb and rpmbuild, declaring `version`, with a file of incompressible
// bytes in them; by default the desktop program's, for this machine. Made once per kind.
const std::string& DebPackage(const std::string& version, const std::string& name = "brisel-desktop",
                              const std::string& arch = DebArch());
const std::string& RpmPackage(const std::string& version, const std::string& name = "brisel-desktop",
                              const std::string& arch = RpmArch());

// Stand-ins: a pkexec at Pkexec() (not on PATH) that records its arguments and a copy of the file
// it was given and exits with `pkexec_status`; first on PATH, dpkg-query and rpm that claim the
// program for the given origin, and a decoy pkexec that only notes that it ran.
class FakeSystem {
 public:
  enum class Owner { Deb, Rpm, Nobody };
  explicit FakeSystem(Owner owner, int pkexec_status = 0, const std::string& pkexec_stderr = "");
  ~FakeSystem();
  FakeSystem(const FakeSystem&) = delete;
  FakeSystem& operator=(const FakeSystem&) = delete;

  std::string Pkexec() const { return dir_ / "sbin/pkexec"; }
  bool PkexecRan() const;
  bool DecoyRan() const;
  std::vector<std::string> PkexecArgs() const;
  std::string Installed() const;  // the bytes of the package pkexec was handed
  std::string Executable() const { return dir_ / "opt/brisel_desktop"; }

  // From now on pkexec, once it has recorded its arguments, waits until ReleasePkexec (at most
  // 20 s) before it reads the package, as the real one waits for the password.
  void HoldPkexec() const;
  bool WaitUntilPkexecWaits() const;
  void ReleasePkexec() const;

 private:
  testsupport::TempDir dir_{"updater-system"};
  std::string old_path_;
};

}  // namespace brisel::updater::testpeers
