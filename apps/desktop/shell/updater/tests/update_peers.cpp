#include "apps/desktop/shell/updater/tests/update_peers.hpp"

#include <httplib.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "tests/support/process.hpp"

namespace brisel::updater::testpeers {

namespace {

// Throws when the script fails, quoting it with what it printed, so a missing tool shows up at the
// step that needed it.
void MustRun(const std::string& script, const std::string& cwd) {
  testsupport::RunOptions opts;
  opts.cwd = cwd;
  testsupport::RunResult r = testsupport::Shell(script, opts);
  if (r.status != 0) throw std::runtime_error("`" + script + "` failed: " + r.err + r.out);
}

std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // A quote cannot be escaped inside single quotes, so the string is closed, an escaped quote
    // added and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

std::string Base64(const std::string& bytes) {
  static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap round to a huge number for inputs
  // shorter than two bytes.
  for (; i + 2 < bytes.size(); i += 3) {
    // Without the casts a byte above 127 could be negative, and its sign bits would overwrite the
    // neighbouring bytes.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += table[(n >> s) & 63];
  }
  // One or two bytes are left over, and '=' pads the group to four characters. For "hi", n is
  // 0x686900, which gives a, G, k and one '=': "aGk=".
  if (i < bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? table[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string FromBase64(const std::string& text) {
  testsupport::RunOptions opts;
  opts.input = text;
  testsupport::RunResult r = testsupport::Run({"base64", "-d"}, opts);
  if (r.status != 0) throw std::runtime_error("base64 -d failed");
  return r.out;
}

TestTls::TestTls() {
  ca_file = dir / "ca.pem";
  cert_file = dir / "server.pem";
  key_file = dir / "server.key";
  MustRun(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem "
      "-days 2 -subj /CN=updater-test-ca -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr "
      "-subj /CN=127.0.0.1 2>/dev/null && "
      "printf 'subjectAltName=IP:127.0.0.1\\nbasicConstraints=CA:FALSE\\nextendedKeyUsage=serverAuth\\n' > ext && "
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 -extfile ext "
      "-out server.pem 2>/dev/null",
      dir.path());
}

// Shared by the test's thread and the server's threads; `mutex` guards `answers` and `requests`.
struct UpdateServer::Impl {
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  int port = 0;
  bool tls = false;
  mutable std::mutex mutex;
  std::map<std::string, Answer> answers;
  std::vector<std::string> requests;
};

UpdateServer::UpdateServer(const TestTls* tls) : impl_(std::make_unique<Impl>()) {
  impl_->tls = tls != nullptr;
  if (tls != nullptr) {
    impl_->server = std::make_unique<httplib::SSLServer>(tls->cert_file.c_str(), tls->key_file.c_str());
  } else {
    impl_->server = std::make_unique<httplib::Server>();
  }
  // Here an unreadable certificate or key shows up, before any client tries to connect.
  if (!impl_->server->is_valid()) throw std::runtime_error("the test server could not start");
  // One handler serves all GET paths. It keeps a plain pointer to Impl, which is valid because the
  // destructor joins the server thread before Impl is freed.
  impl_->server->Get(".*", [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(impl->mutex);
    // Logged before the lookup, so requests answered with 404 are in the list too.
    impl->requests.push_back(req.path);
    auto it = impl->answers.find(req.path);
    if (it == impl->answers.end()) {
      res.status = 404;
      return;
    }
    const Answer& a = it->second;
    res.status = a.status;
    for (const auto& [k, v] : a.headers) res.set_header(k, v);
    if (!a.body.empty()) res.set_content(a.body, "application/octet-stream");
    if (a.stream == 0) return;
    // The library calls this after the handler has returned and released the lock. It therefore
    // owns a copy of the answer, which Set may replace meanwhile.
    auto provide = [a, piece = std::string(a.piece, 'x')](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= a.stream) {
        sink.done();
        return true;
      }
      // No pause before the first piece: 100 bytes in pieces of 1 with 300 ms between them take 99
      // pauses, about 30 seconds.
      if (offset > 0 && a.pause_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(a.pause_ms));
      // The last piece is cut to what remains: 150000 bytes in pieces of 65536 go out as 65536,
      // 65536 and 18928.
      return sink.write(piece.data(), std::min<std::uint64_t>(piece.size(), a.stream - offset));
    };
    if (a.announce) {
      res.set_content_provider(a.stream, "application/octet-stream",
                               [provide](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider("application/octet-stream", provide);
    }
  });
  // The port is bound before the thread starts, so Url can name it as soon as the constructor
  // returns.
  impl_->port = impl_->server->bind_to_any_port("127.0.0.1");
  impl_->thread = std::thread([s = impl_->server.get()] { s->listen_after_bind(); });
}

UpdateServer::~UpdateServer() {
  // Stopping ends the listening loop; without it the join would wait for ever.
  impl_->server->stop();
  impl_->thread.join();
}

void UpdateServer::Set(const std::string& path, Answer answer) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->answers[path] = std::move(answer);
}

std::string UpdateServer::Url(const std::string& path) const {
  return std::string(impl_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port) + path;
}

std::vector<std::string> UpdateServer::Requests() const {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  return impl_->requests;
}

SigningKey::SigningKey() {
  // With -W the secret key has no password, so neither this nor a later signing stops to ask for
  // one.
  MustRun("minisign -G -W -p key.pub -s key.sec >/dev/null", dir_.path());
  pubkey_ = Base64(dir_.Read("key.pub"));
}

std::string SigningKey::Sign(const std::string& content, const std::string& trusted_comment, bool prehashed) const {
  dir_.Write("payload", content);
  // The old signature file is removed first, so the one read back belongs to this content. Calls
  // on one key reuse the same file names and must not overlap.
  MustRun(std::string("rm -f payload.minisig && minisign -S ") + (prehashed ? "" : "-l ") +
              "-s key.sec -m payload -t " + ShellQuote(trusted_comment) + " >/dev/null",
          dir_.path());
  return Base64(dir_.Read("payload.minisig"));
}

namespace {

// Bytes that no compressor shrinks, the same in every run.
std::string Filler(std::size_t size) {
  std::string out(size, '\0');
  // The xorshift steps below need a nonzero start, since zero would only ever produce zero.
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  for (char& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

const std::string& MadeOnce(const std::string& kind, const std::string& version,
                            const std::function<std::string(const testsupport::TempDir&)>& make) {
  // The lock is held while a package is being built, so two callers cannot build the same one. The
  // map lives until the program ends and does not move its entries, so the returned references
  // stay valid as more are added.
  static std::mutex mutex;
  static std::map<std::string, std::string> made;
  std::lock_guard<std::mutex> lock(mutex);
  // The key joins kind, name, architecture and version, for example "deb brisel-desktop amd64
  // 0.5.0".
  auto [it, fresh] = made.emplace(kind + " " + version, "");
  if (fresh) {
    testsupport::TempDir dir("updater-package");
    dir.Write("payload", Filler(200000));
    it->second = make(dir);
  }
  return it->second;
}

}  // namespace

std::string DebArch() {
  testsupport::RunResult r = testsupport::Run({"dpkg", "--print-architecture"}, {});
  if (r.status != 0) throw std::runtime_error("dpkg --print-architecture failed");
  return r.out.substr(0, r.out.find('\n'));
}

std::string RpmArch() {
  testsupport::RunResult r = testsupport::Run({"uname", "-m"}, {});
  if (r.status != 0) throw std::runtime_error("uname -m failed");
  return r.out.substr(0, r.out.find('\n'));
}

const std::string& DebPackage(const std::string& version, const std::string& name, const std::string& arch) {
  return MadeOnce("deb " + name + " " + arch, version, [&](const testsupport::TempDir& dir) {
    dir.Write("root/DEBIAN/control", "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
                                         "\nMaintainer: Brisel <support@brisel.app>\n"
                                         "Description: Brisel test package\n");
    // With --root-owner-group the packed files belong to root although an ordinary user builds
    // them.
    MustRun("mkdir -p root/usr/share/brisel-desktop && mv payload root/usr/share/brisel-desktop/ && "
            "dpkg-deb --build --root-owner-group -Zgzip root package >/dev/null",
            dir.path());
    return dir.Read("package");
  });
}

const std::string& RpmPackage(const std::string& version, const std::string& name, const std::string& arch) {
  return MadeOnce("rpm " + name + " " + arch, version, [&](const testsupport::TempDir& dir) {
    // The payload is named by its full path because rpmbuild runs the install step in a build
    // folder of its own.
    dir.Write("package.spec", "Name: " + name + "\nVersion: " + version +
                                  "\nRelease: 1\nSummary: Brisel test package\nLicense: Proprietary\n"
                                  "%description\nBrisel test package\n%install\n"
                                  "install -D -m 644 " + dir.path() + "/payload "
                                  "%{buildroot}/usr/share/brisel-desktop/payload\n"
                                  "%files\n/usr/share/brisel-desktop/payload\n");
    // Setting _topdir keeps the build inside the temporary folder. The wildcards pick up the
    // result without having to know the file name rpmbuild composes.
    MustRun("rpmbuild -bb --quiet --target " + ShellQuote(arch) + " --define \"_topdir $PWD/build\" package.spec "
            ">/dev/null 2>&1 && mv build/RPMS/*/*.rpm package",
            dir.path());
    return dir.Read("package");
  });
}

FakeSystem::FakeSystem(Owner owner, int pkexec_status, const std::string& pkexec_stderr) {
  const std::string record = dir_ / "pkexec.args";
  const std::string copy = dir_ / "installed";
  // The arguments are tool, flag and file, so "$3" is the package. They are recorded first; if
  // "hold" exists, the script then creates "waiting" and polls for "go", 400 times 0.05 s or 20 s
  // at most. The copy is made after that wait, so it shows what the package path yields at that
  // late moment.
  dir_.Write("sbin/pkexec", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + ShellQuote(record) + "\n" +
                                "if [ -e " + ShellQuote(dir_ / "hold") + " ]; then\n  : > " +
                                ShellQuote(dir_ / "waiting") + "\n  i=0\n  while [ ! -e " + ShellQuote(dir_ / "go") +
                                " ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done\nfi\n" + "cp \"$3\" " +
                                ShellQuote(copy) + "\nprintf '%s' " + ShellQuote(pkexec_stderr) + " >&2\nexit " +
                                std::to_string(pkexec_status) + "\n");
  dir_.Write("bin/pkexec", "#!/bin/sh\n: > " + ShellQuote(dir_ / "decoy.ran") + "\nexit 0\n");
  // The exit status alone tells whether a database claims the program: 0 for the chosen owner, 1
  // for the other, and 1 from both for Nobody.
  dir_.Write("bin/dpkg-query", std::string("#!/bin/sh\nexit ") + (owner == Owner::Deb ? "0" : "1") + "\n");
  dir_.Write("bin/rpm", std::string("#!/bin/sh\nexit ") + (owner == Owner::Rpm ? "0" : "1") + "\n");
  dir_.Write("opt/brisel_desktop", "");
  for (const char* tool : {"sbin/pkexec", "bin/pkexec", "bin/dpkg-query", "bin/rpm"}) chmod((dir_ / tool).c_str(), 0755);
  const char* path = std::getenv("PATH");
  // Copied into a string because the pointer from getenv may become invalid once setenv changes
  // the variable.
  old_path_ = path != nullptr ? path : "";
  setenv("PATH", (dir_ / "bin" + ":" + old_path_).c_str(), 1);
}

// PATH belongs to the whole process, so objects whose lifetimes overlap must be destroyed in
// reverse order of creation, as nested locals are. Otherwise an older value would come back.
FakeSystem::~FakeSystem() { setenv("PATH", old_path_.c_str(), 1); }

bool FakeSystem::PkexecRan() const {
  struct stat st{};
  return stat((dir_ / "pkexec.args").c_str(), &st) == 0;
}

bool FakeSystem::DecoyRan() const {
  struct stat st{};
  return stat((dir_ / "decoy.ran").c_str(), &st) == 0;
}

void FakeSystem::HoldPkexec() const { dir_.Write("hold", ""); }

bool FakeSystem::WaitUntilPkexecWaits() const {
  struct stat st{};
  // 400 tries 50 ms apart give up after about 20 seconds, with false.
  for (int i = 0; i < 400; ++i) {
    if (stat((dir_ / "waiting").c_str(), &st) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void FakeSystem::ReleasePkexec() const { dir_.Write("go", ""); }

std::vector<std::string> FakeSystem::PkexecArgs() const {
  std::vector<std::string> args;
  // The script writes one argument per line, so an argument containing a newline would come back
  // as two.
  std::istringstream in(dir_.Read("pkexec.args"));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  return args;
}

std::string FakeSystem::Installed() const { return dir_.Read("installed"); }

}  // namespace brisel::updater::testpeers
