// The updater against a real HTTPS server on 127.0.0.1 with a certificate made for the test, keys
// and signatures from minisign, and stand-ins for pkexec and the package databases.
#include "apps/desktop/shell/updater/updater.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "apps/desktop/shell/updater/tests/update_peers.hpp"
#include "tests/support/process.hpp"

#if defined(__SANITIZE_ADDRESS__)
// Freed memory waits in the address checker's quarantine (256 MiB by default), which would hide
// what a download keeps behind what passed through.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }
#endif

namespace brisel::updater {
namespace {

using nlohmann::json;
using testpeers::Answer;
using testpeers::FakeSystem;
using testing::HasSubstr;

using testpeers::kEndpoint;
using testpeers::kManifestPath;

// Holds the update host and the signing key, while each test makes its own FakeSystem, because the
// owner of the program decides which package kind is wanted. A test publishes a release, builds an
// Updater from Config and then goes through Check, Download and Install.
class UpdaterTest : public testing::Test {
 protected:
  UpdaterConfig Config(const FakeSystem& system) const {
    UpdaterConfig c;
    c.endpoints = {server.Url(kEndpoint)};
    c.pubkey = key.pubkey();
    c.current_version = "0.4.7";
    c.ca_file = tls.ca_file;
    c.executable = system.Executable();
    c.pkexec = system.Pkexec();
    return c;
  }

  // A release keyed by platform, its package served at /brisel.deb.
  void ServeRelease(const std::string& signature, const std::string& served, const std::string& version = "0.5.0") {
    server.Set("/brisel.deb", Answer{200, served, {}});
    json manifest = {{"version", version},
                     {"notes", "Faster scans"},
                     {"pub_date", "2026-12-01T10:00:00Z"},
                     {"platforms", {{"linux-x86_64", {{"url", server.Url("/brisel.deb")}, {"signature", signature}}}}}};
    server.Set(kManifestPath, Answer{200, manifest.dump(), {}});
  }

  Release MustFind(Updater& updater) {
    auto found = updater.Check();
    EXPECT_TRUE(found.ok()) << found.error;
    // Two things can be missing here: the check itself may have failed, or it succeeded with an
    // empty optional because nothing newer exists. Either one throws, since there is no release to
    // return.
    if (!found.ok() || !*found.value) throw std::runtime_error("no release found");
    return **found.value;
  }

  // Downloads and installs the release: with no error expected, the package reaches the system;
  // otherwise the install fails with that text and pkexec never runs.
  void ExpectInstall(Updater& updater, const Release& release, FakeSystem& system, const std::string& package,
                     const std::string& error) {
    // The download must succeed in both cases, so the errors expected here come from Install,
    // after the signature has been accepted.
    auto download = updater.Download(release, nullptr);
    ASSERT_TRUE(download.ok()) << download.error;
    std::string got = updater.Install(release, **download.value);
    if (error.empty()) {
      EXPECT_EQ(got, "");
      EXPECT_TRUE(system.Installed() == package);
    } else {
      EXPECT_THAT(got, HasSubstr(error));
      EXPECT_FALSE(system.PkexecRan());
    }
  }

  // Refers to the package cache in the peers, so the package is built once and not again for each
  // test.
  const std::string& kPackage = testpeers::DebPackage("0.5.0");
  testpeers::TestTls tls;
  // Has to follow `tls`, whose address and certificate files the server uses in its constructor.
  testpeers::UpdateServer server{&tls};
  testpeers::SigningKey key;
};

TEST_F(UpdaterTest, CheckOffersOnlyNewerReleases) {
  FakeSystem system(FakeSystem::Owner::Nobody);
  const std::string url = server.Url("/brisel.deb");
  auto keyed = [&](const std::string& version) {
    // "c2ln" is valid Base64 but no real signature. That is enough here, because a check does not
    // verify the package signature.
    return json{{"version", version}, {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", "c2ln"}}}}}}.dump();
  };
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string offered;  // the offered version, or empty
    std::string error;    // part of the failure text, or empty
  };
  // Build metadata does not count in version order, so 0.4.7+rebuild.2 is not newer than 0.4.7. A
  // pre-release sorts before its release but after the previous version, so 0.4.8-rc.1 is offered
  // to 0.4.7. The oversized manifest has 1100000 bytes against a limit of 1048576.
  const std::vector<Case> cases = {
      {"no content", 204, "", "", ""},
      {"same version", 200, keyed("0.4.7"), "", ""},
      {"older", 200, keyed("0.4.6"), "", ""},
      {"same version, other build", 200, keyed("0.4.7+rebuild.2"), "", ""},
      {"pre-release of the next", 200, keyed("0.4.8-rc.1"), "0.4.8-rc.1", ""},
      {"newer, keyed by platform", 200, keyed("0.5.0"), "0.5.0", ""},
      {"newer, for this platform alone", 200,
       json{{"version", "0.5.0"}, {"url", url}, {"signature", "c2ln"}}.dump(), "0.5.0", ""},
      {"loose version", 200, keyed("v0.5.0"), "", "not a semantic version: v0.5.0"},
      {"server error", 500, "", "", "answered 500"},
      {"not found", 404, "", "", "answered 404"},
      {"not JSON", 200, "<html>", "", "not a JSON object"},
      {"no entry for this platform", 200,
       json{{"version", "0.5.0"}, {"platforms", {{"darwin-aarch64", {{"url", url}, {"signature", "c2ln"}}}}}}.dump(),
       "", "offers nothing for linux-x86_64"},
      {"download over http", 200,
       json{{"version", "0.5.0"}, {"url", "http://127.0.0.1/brisel.deb"}, {"signature", "c2ln"}}.dump(), "",
       "download address is not HTTPS: http://127.0.0.1/brisel.deb"},
      {"no signature", 200, json{{"version", "0.5.0"}, {"url", url}}.dump(), "", "has no \"signature\""},
      {"endless manifest", 200, std::string(1100000, ' '), "", "larger than 1 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Set(kManifestPath, Answer{c.status, c.body, {}});
    Updater updater(Config(system));
    auto found = updater.Check();
    if (!c.error.empty()) {
      EXPECT_THAT(found.error, HasSubstr(c.error));
      continue;
    }
    ASSERT_TRUE(found.ok()) << found.error;
    if (c.offered.empty()) {
      // The check succeeded and the optional inside is empty: nothing newer is not an error.
      EXPECT_FALSE(*found.value);
    } else {
      ASSERT_TRUE(*found.value);
      EXPECT_EQ((*found.value)->version, c.offered);
      EXPECT_EQ((*found.value)->current_version, "0.4.7");
    }
  }
}

TEST_F(UpdaterTest, PlaceholdersAreFilledInBothForms) {
  FakeSystem system(FakeSystem::Owner::Nobody);
  server.Set(kManifestPath, Answer{204, "", {}});
  // The second address has its braces percent-encoded, with hex digits in upper and in lower case,
  // as they may look after passing through a URL library.
  for (const char* endpoint : {"/api/v1/updates/brisel/{{target}}/{{arch}}/v{{current_version}}",
                               "/api/v1/updates/brisel/%7B%7Btarget%7D%7D/%7b%7barch%7d%7d/v%7B%7Bcurrent_version%7D%7D"}) {
    UpdaterConfig config = Config(system);
    config.endpoints = {server.Url(endpoint)};
    auto found = Updater(config).Check();
    EXPECT_TRUE(found.ok()) << endpoint << ": " << found.error;
  }
  // Both spellings must lead to the same path, with one request for each check.
  EXPECT_EQ(server.Requests(), std::vector<std::string>(2, kManifestPath));
}

TEST_F(UpdaterTest, LaterAddressesAnswerWhenEarlierOnesFail) {
  FakeSystem system(FakeSystem::Owner::Nobody);
  ServeRelease("c2ln", kPackage);
  server.Set("/broken/linux/x86_64/0.4.7", Answer{503, "", {}});
  UpdaterConfig config = Config(system);
  // The addresses are tried in order: the first answers 503, so the release has to come from the
  // second.
  config.endpoints = {server.Url("/broken/{{target}}/{{arch}}/{{current_version}}"), server.Url(kEndpoint)};
  Updater updater(config);
  EXPECT_EQ(MustFind(updater).version, "0.5.0");
  // With the broken address left alone, its failure must be reported and not taken for "no
  // update".
  config.endpoints.pop_back();
  EXPECT_THAT(Updater(config).Check().error, HasSubstr("answered 503"));
}

TEST_F(UpdaterTest, PlainHttpIsNeverAsked) {
  FakeSystem system(FakeSystem::Owner::Deb);
  // Would answer properly if asked, so its empty request list at the end proves that no plain HTTP
  // request was sent.
  testpeers::UpdateServer plain(nullptr);
  plain.Set(kManifestPath, Answer{204, "", {}});
  plain.Set("/brisel.deb", Answer{200, kPackage, {}});

  UpdaterConfig config = Config(system);
  config.endpoints = {plain.Url(kEndpoint)};
  EXPECT_THAT(Updater(config).Check().error, HasSubstr("the update address is not HTTPS: http://127.0.0.1:"));

  // An HTTPS address that redirects to plain HTTP, for the manifest and for the package.
  server.Set(kManifestPath, Answer{302, "", {{"Location", plain.Url(kManifestPath)}}});
  EXPECT_THAT(Updater(Config(system)).Check().error, HasSubstr("refusing an address that is not HTTPS"));

  ServeRelease(key.Sign(kPackage, "brisel 0.5.0"), kPackage);
  // Set after ServeRelease, which would otherwise put the package itself back at this path.
  server.Set("/brisel.deb", Answer{301, "", {{"Location", plain.Url("/brisel.deb")}}});
  Updater updater(Config(system));
  Release release = MustFind(updater);
  auto download = updater.Download(release, nullptr);
  EXPECT_THAT(download.error, HasSubstr("refusing an address that is not HTTPS"));
  // Changed by hand after the check, to show that Download tests the address itself and does not
  // rely on Check having done so.
  release.url = plain.Url("/brisel.deb");
  EXPECT_THAT(updater.Download(release, nullptr).error, HasSubstr("download address is not HTTPS"));

  EXPECT_TRUE(plain.Requests().empty());
  EXPECT_FALSE(system.PkexecRan());
}

TEST_F(UpdaterTest, RedirectsThatStayOnHttpsAreFollowed) {
  FakeSystem system(FakeSystem::Owner::Deb);
  ServeRelease(key.Sign(kPackage, "brisel 0.5.0"), kPackage);
  server.Set("/moved.deb", Answer{200, kPackage, {}});
  // The Location is a bare path, which has to be resolved against the HTTPS host that sent it.
  server.Set("/brisel.deb", Answer{302, "", {{"Location", "/moved.deb"}}});
  Updater updater(Config(system));
  auto download = updater.Download(MustFind(updater), nullptr);
  ASSERT_TRUE(download.ok()) << download.error;
}

TEST_F(UpdaterTest, OnlyTheGivenCertificatesAreTrusted) {
  FakeSystem system(FakeSystem::Owner::Nobody);
  server.Set(kManifestPath, Answer{204, "", {}});
  UpdaterConfig config = Config(system);
  config.ca_file.clear();  // the system's authorities do not know the test's
  auto found = Updater(config).Check();
  EXPECT_FALSE(found.ok());
  // The server would have answered 204, so the failure comes from the connection; the error must
  // name the address that was tried.
  EXPECT_THAT(found.error, HasSubstr("GET https://127.0.0.1:"));
}

// Without certificates of its own the check trusts the bundle SSL_CERT_FILE names (the image's
// start script names the one it found on the host); one it cannot read is reported.
TEST_F(UpdaterTest, TheBundleTheEnvironmentNamesIsTrusted) {
  FakeSystem system(FakeSystem::Owner::Nobody);
  server.Set(kManifestPath, Answer{204, "", {}});
  UpdaterConfig config = Config(system);
  config.ca_file.clear();
  struct Case {
    const char* name;
    std::string bundle;
    std::string error;  // empty: the check succeeds
  };
  // The second case must fail naming the file, not fall back silently to other certificates.
  const Case cases[] = {
      {"the test's authority", tls.ca_file, ""},
      {"a missing file", tls.ca_file + ".missing", "cannot read the certificates in " + tls.ca_file + ".missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set just for the duration of the check and removed straight after, because the environment
    // is shared with the tests that run later in this process.
    setenv("SSL_CERT_FILE", c.bundle.c_str(), 1);
    auto found = Updater(config).Check();
    unsetenv("SSL_CERT_FILE");
    if (c.error.empty()) {
      EXPECT_TRUE(found.ok()) << found.error;
    } else {
      EXPECT_THAT(found.error, HasSubstr(c.error));
    }
  }
}

TEST_F(UpdaterTest, VerifiedPackageIsInstalledWithThePackageTool) {
  struct Case {
    const char* name;
    FakeSystem::Owner owner;
    bool prehashed;
    std::vector<std::string> command;  // what pkexec is asked to run, before the file
    std::string package;
  };
  // Both signature forms are tried with the deb. The rpm case shows that the owner of the program
  // selects the tool and its flag.
  const Case cases[] = {
      {"deb, prehashed signature", FakeSystem::Owner::Deb, true, {"/usr/bin/dpkg", "-i"}, kPackage},
      {"deb, legacy signature", FakeSystem::Owner::Deb, false, {"/usr/bin/dpkg", "-i"}, kPackage},
      {"rpm", FakeSystem::Owner::Rpm, true, {"/usr/bin/rpm", "-U"}, testpeers::RpmPackage("0.5.0")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(c.owner);
    // The trusted comment contains a tab, so it also has to survive the parser unchanged for its
    // signature to match.
    ServeRelease(key.Sign(c.package, "timestamp:1764583200\tfile:brisel.deb", c.prehashed), c.package);
    Updater updater(Config(system));
    Release release = MustFind(updater);
    EXPECT_EQ(release.notes, "Faster scans");
    EXPECT_EQ(release.date, "2026-12-01T10:00:00Z");

    std::vector<DownloadProgress> seen;
    auto download = updater.Download(release, [&](const DownloadProgress& p) { seen.push_back(p); });
    ASSERT_TRUE(download.ok()) << download.error;
    // At least Started, one chunk and Finished.
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front().kind, DownloadProgress::Kind::Started);
    EXPECT_EQ(seen.front().content_length, static_cast<std::int64_t>(c.package.size()));
    EXPECT_EQ(seen.back().kind, DownloadProgress::Kind::Finished);
    std::size_t received = 0;
    // The sum runs over all events, so Started and Finished must report a chunk length of 0 for it
    // to equal the package size.
    for (const DownloadProgress& p : seen) received += p.chunk_length;
    EXPECT_EQ(received, c.package.size());

    EXPECT_EQ(updater.Install(release, **download.value), "");
    std::vector<std::string> want = c.command;
    // pkexec must be given the very path that the download object names, as the last argument
    // after the tool and its flag.
    want.push_back((*download.value)->file());
    EXPECT_EQ(system.PkexecArgs(), want);
    EXPECT_TRUE(system.Installed() == c.package) << "pkexec was handed other bytes";
    EXPECT_FALSE(system.DecoyRan()) << "pkexec was looked up on PATH";
  }
}

TEST_F(UpdaterTest, PackageKeyedByInstallKindIsPreferred) {
  server.Set("/brisel.deb", Answer{200, "deb package", {}});
  server.Set("/brisel.rpm", Answer{200, "rpm package", {}});
  server.Set("/brisel.AppImage", Answer{200, "appimage", {}});
  // Short texts stand in for packages, since this test stops at the check and never downloads
  // them.
  auto entry = [&](const std::string& path, const std::string& content) {
    return json{{"url", server.Url(path)}, {"signature", key.Sign(content, "c")}};
  };
  json manifest = {{"version", "0.5.0"},
                   {"platforms",
                    {{"linux-x86_64-deb", entry("/brisel.deb", "deb package")},
                     {"linux-x86_64-rpm", entry("/brisel.rpm", "rpm package")},
                     {"linux-x86_64", entry("/brisel.AppImage", "appimage")}}}};
  server.Set(kManifestPath, Answer{200, manifest.dump(), {}});
  const std::pair<FakeSystem::Owner, std::string> cases[] = {
      {FakeSystem::Owner::Deb, "/brisel.deb"},
      {FakeSystem::Owner::Rpm, "/brisel.rpm"},
      {FakeSystem::Owner::Nobody, "/brisel.AppImage"},
  };
  // A deb or rpm installation takes the entry with its own suffix, while a copy owned by no
  // package falls back to plain "linux-x86_64".
  for (const auto& [owner, path] : cases) {
    FakeSystem system(owner);
    Updater updater(Config(system));
    EXPECT_EQ(MustFind(updater).url, server.Url(path));
  }
}

TEST_F(UpdaterTest, BadSignaturesAreRefusedAndNothingIsInstalled) {
  testpeers::SigningKey other;
  // Edits the signature file behind minisign's back. The signature over the package stays valid;
  // what no longer fits is the second signature, which also covers the trusted comment.
  auto changed_comment = [&]() {
    std::string file = testpeers::FromBase64(key.Sign(kPackage, "timestamp:1 file:brisel.deb"));
    std::string from = "timestamp:1 file:brisel.deb";
    file.replace(file.find(from), from.size(), "timestamp:1 file:brisel.deb trusted");
    return testpeers::Base64(file);
  };
  std::string tampered = kPackage;
  // Flips a single bit, so the size stays the same and the signature is left to notice the change.
  tampered[100] ^= 1;
  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tampered file", key.Sign(kPackage, "c"), tampered, "signature does not match the downloaded file"},
      {"tampered file, legacy signature", key.Sign(kPackage, "c", false), tampered,
       "signature does not match the downloaded file"},
      {"another key", other.Sign(kPackage, "c"), kPackage, "signed with another key"},
      {"changed trusted comment", changed_comment(), kPackage, "trusted comment"},
      {"not a signature", testpeers::Base64("hello"), kPackage, "not a minisign signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(FakeSystem::Owner::Deb);
    ServeRelease(c.signature, c.served);
    Updater updater(Config(system));
    auto download = updater.Download(MustFind(updater), nullptr);
    EXPECT_THAT(download.error, HasSubstr(c.error));
    // A refused package must not be returned at all, so a caller has nothing it could pass to
    // Install.
    EXPECT_FALSE(download.value);
    EXPECT_FALSE(system.PkexecRan());
  }
}

// pkexec waits for the password while the package lies ready: whatever another process of this
// user does to files meanwhile, the package tool reads the bytes that were verified.
TEST_F(UpdaterTest, PackageToolReadsTheVerifiedBytesWhateverHappensMeanwhile) {
  FakeSystem system(FakeSystem::Owner::Deb);
  ServeRelease(key.Sign(kPackage, "c"), kPackage);
  Updater updater(Config(system));
  Release release = MustFind(updater);
  auto download = updater.Download(release, nullptr);
  ASSERT_TRUE(download.ok()) << download.error;

  // Must come before Install: the script looks for the hold file once, right after recording its
  // arguments, and would otherwise copy the package at once.
  system.HoldPkexec();
  // Install blocks until pkexec ends, so it runs on another thread while this one interferes. The
  // future is declared after the objects the call uses; on an early exit its destructor waits for
  // the call before they are destroyed.
  std::future<std::string> installed =
      std::async(std::launch::async, [&] { return updater.Install(release, **download.value); });
  // From here on the arguments are recorded and the package has not yet been read, which is the
  // moment a password prompt would be open.
  ASSERT_TRUE(system.WaitUntilPkexecWaits());
  const std::vector<std::string> args = system.PkexecArgs();
  ASSERT_EQ(args.size(), 3u);
  const std::string handed = args[2];
  // Another signed package renamed over the name, then the bytes behind the name rewritten.
  testsupport::TempDir scratch("updater-swap");
  const std::string& old = testpeers::DebPackage("0.4.0");
  scratch.Write("old.deb", old);
  int renamed = rename((scratch / "old.deb").c_str(), handed.c_str());
  // Opening with O_TRUNC would empty the file even if the write after it failed, so the open
  // itself counts as an attempt to change the bytes.
  int fd = open(handed.c_str(), O_WRONLY | O_TRUNC);
  // A refused open is recorded as -1, the same as a refused write, so one check below covers both.
  ssize_t written = fd >= 0 ? write(fd, old.data(), old.size()) : -1;
  if (fd >= 0) close(fd);
  // The results are checked after the release, so a failed expectation does not leave the script
  // waiting.
  system.ReleasePkexec();

  // The interference must not merely be survived: the install still has to report success.
  EXPECT_EQ(installed.get(), "");
  EXPECT_NE(renamed, 0);
  EXPECT_LT(written, 0);
  EXPECT_TRUE(system.Installed() == kPackage) << "the package tool read other bytes than were verified";
  EXPECT_FALSE(system.DecoyRan());
}

// The manifest is not signed: only the package's own version tells an old signed release from the
// one offered.
TEST_F(UpdaterTest, OnlyThePackageOfTheOfferedNewerVersionIsInstalled) {
  struct Case {
    const char* name;
    FakeSystem::Owner owner;
    std::string package;
    std::string offered;
    std::string error;  // empty: installed
  };
  // Each file is signed with the configured key, so the signature cannot be the reason for a
  // refusal. The old 0.4.0 package offered as 9.9.9 passes the check and the download, and is
  // stopped when the version inside the package is compared with the offer.
  const std::vector<Case> cases = {
      {"old deb behind a newer version", FakeSystem::Owner::Deb, testpeers::DebPackage("0.4.0"), "9.9.9",
       "the update was not installed: the package holds version 0.4.0, not the offered 9.9.9"},
      {"old rpm behind a newer version", FakeSystem::Owner::Rpm, testpeers::RpmPackage("0.4.0"), "9.9.9",
       "the update was not installed: the package holds version 0.4.0, not the offered 9.9.9"},
      {"newer deb than offered", FakeSystem::Owner::Deb, testpeers::DebPackage("0.6.0"), "0.5.0",
       "the package holds version 0.6.0, not the offered 0.5.0"},
      {"the running version again", FakeSystem::Owner::Deb, testpeers::DebPackage("0.4.7"), "0.4.7",
       "the package's version 0.4.7 is not newer than the running 0.4.7"},
      {"not a package", FakeSystem::Owner::Deb, "signed, but no package", "0.5.0",
       "cannot read the package's version: /usr/bin/dpkg-deb failed with status 2"},
      {"newer deb as offered", FakeSystem::Owner::Deb, testpeers::DebPackage("0.5.0"), "0.5.0", ""},
      {"newer rpm as offered", FakeSystem::Owner::Rpm, testpeers::RpmPackage("0.5.0"), "0.5.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(c.owner);
    ServeRelease(key.Sign(c.package, "c"), c.package, c.offered);
    Updater updater(Config(system));
    auto found = updater.Check();
    ASSERT_TRUE(found.ok()) << found.error;
    Release release;
    // Empty for the 0.4.7 case, so that release is put together below. This exercises the
    // comparison with the running version inside Install, which the check would otherwise keep
    // from being reached.
    if (*found.value) {
      release = **found.value;
    } else {  // a check offers only newer versions: the running one comes by hand
      release.version = c.offered;
      release.url = server.Url("/brisel.deb");
      release.signature = key.Sign(c.package, "c");
    }
    ExpectInstall(updater, release, system, c.package, c.error);
  }
}

// The manifest is not signed either: only the package's own name and architecture tell another
// package signed with the same key from ours.
TEST_F(UpdaterTest, OnlyOurOwnPackageForThisMachineIsInstalled) {
  const std::string deb = testpeers::DebArch(), rpm = testpeers::RpmArch();
  // Picks an architecture that differs from this machine's, so the test also holds on s390x
  // itself. The second choice is spelled ppc64el for dpkg and ppc64le for RPM.
  const std::string other_deb = deb == "s390x" ? "ppc64el" : "s390x";
  const std::string other_rpm = rpm == "s390x" ? "ppc64le" : "s390x";
  struct Case {
    const char* name;
    FakeSystem::Owner owner;
    std::string package;
    std::string error;  // empty: installed
  };
  // The packages carry the offered version 0.5.0, so name, architecture or format decides. A deb
  // for "all" is refused as well, although dpkg could install it here: the architecture must be
  // equal, not just compatible.
  const std::vector<Case> cases = {
      {"another deb", FakeSystem::Owner::Deb, testpeers::DebPackage("0.5.0", "some-other-package"),
       "the update was not installed: the package is some-other-package for " + deb + ", not brisel-desktop for " + deb},
      {"our deb for another machine", FakeSystem::Owner::Deb, testpeers::DebPackage("0.5.0", "brisel-desktop", other_deb),
       "the update was not installed: the package is brisel-desktop for " + other_deb + ", not brisel-desktop for " + deb},
      {"our deb for any machine", FakeSystem::Owner::Deb, testpeers::DebPackage("0.5.0", "brisel-desktop", "all"),
       "the package is brisel-desktop for all, not brisel-desktop for " + deb},
      {"another rpm", FakeSystem::Owner::Rpm, testpeers::RpmPackage("0.5.0", "some-other-package"),
       "the update was not installed: the package is some-other-package for " + rpm + ", not brisel-desktop for " + rpm},
      {"our rpm for another machine", FakeSystem::Owner::Rpm, testpeers::RpmPackage("0.5.0", "brisel-desktop", other_rpm),
       "the update was not installed: the package is brisel-desktop for " + other_rpm + ", not brisel-desktop for " + rpm},
      {"a deb where an rpm belongs", FakeSystem::Owner::Rpm, testpeers::DebPackage("0.5.0"),
       "cannot read the package's version: /usr/bin/rpm failed with status 1"},
      {"our deb", FakeSystem::Owner::Deb, testpeers::DebPackage("0.5.0"), ""},
      {"our rpm", FakeSystem::Owner::Rpm, testpeers::RpmPackage("0.5.0"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(c.owner);
    ServeRelease(key.Sign(c.package, "c"), c.package);
    Updater updater(Config(system));
    Release release = MustFind(updater);
    // Refusals come from Install, because the signature fits in each case and the download
    // therefore succeeds.
    ExpectInstall(updater, release, system, c.package, c.error);
  }
}

std::size_t PeakMemoryBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB. It is a high-water mark that does not fall when memory is freed,
  // so callers compare it before and after a step to see how far the step pushed it up.
  return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// The files our descriptors name in the file system, leaving out sockets, pipes, memory files and
// /proc (the listing's own descriptor).
std::set<std::string> OpenFiles() {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    // A descriptor may be closed between listing and reading its link; the error code lets such an
    // entry be skipped instead of ending the test with an exception.
    std::error_code ec;
    std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    // Sockets and pipes have targets such as "socket:[123]" that do not begin with a slash. Memory
    // files do begin with one, as "/memfd:name", so they need a test of their own.
    if (!ec && target.rfind('/', 0) == 0 && target.rfind("/memfd:", 0) != 0 && target.rfind("/proc/", 0) != 0) {
      names.insert(target);
    }
  }
  return names;
}

TEST_F(UpdaterTest, EndlessDownloadIsCutAtTheCap) {
  struct Case {
    const char* name;
    Answer answer;
    bool prehashed;
  };
  // The first answer is chunked, so the excess shows only as bytes are counted. The second
  // declares 300 MiB in Content-Length, above the 256 MiB cap from the start.
  const Case cases[] = {
      // Ed25519 over the whole file, which once had the whole file read onto the heap.
      {"1 GiB without a length, legacy signature", Answer{200, "", {}, std::uint64_t{1} << 30}, false},
      {"300 MiB announced", Answer{200, "", {}, std::uint64_t{300} << 20, 1 << 16, 0, true}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(FakeSystem::Owner::Deb);
    ServeRelease(key.Sign(kPackage, "c", c.prehashed), kPackage);
    // Replaces the package that ServeRelease has just put there, while the manifest and its
    // signature stay. The signature does not fit these bytes, but the size error has to come
    // first.
    server.Set("/brisel.deb", c.answer);
    Updater updater(Config(system));
    Release release = MustFind(updater);
    const std::set<std::string> files_before = OpenFiles();
    std::set<std::string> files_during;
    std::size_t received = 0;
    // Taken after the setup, so memory used for building and signing the package is not charged to
    // the download.
    const std::size_t peak_before = PeakMemoryBytes();
    auto download = updater.Download(release, [&](const DownloadProgress& p) {
      received += p.chunk_length;
      // Samples the open files while the download is running; afterwards a temporary file could
      // already be closed. It may stay empty if the download is refused before any progress is
      // reported, and the comparison below allows for that.
      if (files_during.empty()) files_during = OpenFiles();
    });
    EXPECT_THAT(download.error, HasSubstr("the update is larger than 256 MiB"));
    EXPECT_FALSE(download.value);
    // The callback may never have reported more than the cap of 268435456 bytes, so the excess is
    // not passed on as progress.
    EXPECT_LE(received, std::size_t{256} << 20);
    // A quarter of the cap: holding the received data in memory would exceed it, while ordinary
    // buffers stay well below.
    EXPECT_LT(PeakMemoryBytes() - peak_before, std::size_t{64} << 20) << "the download was kept in the heap";
    // Nothing is written where a killed run would leave it behind.
    EXPECT_EQ(files_during.empty() ? files_before : files_during, files_before);
    EXPECT_FALSE(system.PkexecRan());
  }
}

TEST_F(UpdaterTest, DownloadEndsAtItsDeadlineHoweverSlowlyBytesCome) {
  FakeSystem system(FakeSystem::Owner::Deb);
  ServeRelease(key.Sign(kPackage, "c"), kPackage);
  // A byte every 300 ms: never idle long enough for the read timeout.
  server.Set("/brisel.deb", Answer{200, "", {}, 100, 1, 300});
  UpdaterConfig config = Config(system);
  // The whole body would take about 30 seconds (100 bytes, 300 ms apart), so a deadline of 2
  // seconds passes in the middle of the transfer.
  config.download_deadline = std::chrono::seconds(2);
  Updater updater(config);
  Release release = MustFind(updater);
  auto start = std::chrono::steady_clock::now();
  auto download = updater.Download(release, nullptr);
  EXPECT_THAT(download.error, HasSubstr("not finished within 2 seconds"));
  // Generous for a slow machine, yet far below the 30 seconds that waiting for the whole body
  // would take.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(UpdaterLeftovers, FoldersOfAKilledRunGoAtTheNextStart) {
  testsupport::TempDir tmp("updater-leftovers");
  testsupport::TempDir elsewhere("updater-elsewhere");
  tmp.Write("brisel-update-Ab12Cd/brisel-desktop_0.5.0_amd64.deb", "partial");
  tmp.Write("brisel-update-Xy34Zw/brisel.rpm", "partial");
  // Has the right prefix but contains a folder, which the other two do not; it must be left alone
  // together with its contents.
  tmp.Write("brisel-update-nested/inner/file", "not ours");
  tmp.Write("other/file", "kept");
  elsewhere.Write("file", "kept");
  // A link with a matching name that leads to another folder. Following it would delete files
  // outside the temporary directory, so both the link and its target must remain.
  ASSERT_EQ(symlink(elsewhere.path().c_str(), (tmp / "brisel-update-link").c_str()), 0);

  RemoveLeftoverDownloads(tmp.path());

  auto exists = [](const std::string& path) {
    struct stat st{};
    // Uses lstat so that the link itself is looked for, not the folder it points to.
    return lstat(path.c_str(), &st) == 0;
  };
  EXPECT_FALSE(exists(tmp / "brisel-update-Ab12Cd"));
  EXPECT_FALSE(exists(tmp / "brisel-update-Xy34Zw"));
  EXPECT_TRUE(exists(tmp / "brisel-update-nested/inner/file"));
  EXPECT_TRUE(exists(tmp / "other/file"));
  EXPECT_TRUE(exists(tmp / "brisel-update-link"));
  EXPECT_EQ(elsewhere.Read("file"), "kept");
}

TEST_F(UpdaterTest, InstallFailuresSayWhy) {
  struct Case {
    const char* name;
    FakeSystem::Owner owner;
    int pkexec_status;
    std::string pkexec_stderr;
    std::string error;
  };
  // Status 126 is what pkexec returns when the user dismisses the password dialog, so it gets its
  // own wording. For other failures the message carries the command, its status and what the tool
  // printed to stderr.
  const Case cases[] = {
      {"not from a package", FakeSystem::Owner::Nobody, 0, "",
       "This copy of Brisel was not installed from a Debian or RPM package, so it cannot install updates itself. "
       "Get version 0.5.0 from https://127.0.0.1:"},
      {"authorisation dismissed", FakeSystem::Owner::Deb, 126, "", "administrator rights were not granted"},
      {"package tool failed", FakeSystem::Owner::Deb, 1, "dpkg: error processing archive\n",
       "/usr/bin/dpkg -i failed with status 1: dpkg: error processing archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSystem system(c.owner, c.pkexec_status, c.pkexec_stderr);
    ServeRelease(key.Sign(kPackage, "c"), kPackage);
    Updater updater(Config(system));
    Release release = MustFind(updater);
    auto download = updater.Download(release, nullptr);
    // Even the unpackaged copy can download and verify; it is Install that refuses, and its
    // message tells the user where to get the package.
    ASSERT_TRUE(download.ok()) << download.error;
    EXPECT_THAT(updater.Install(release, **download.value), HasSubstr(c.error));
    // A dismissed prompt still means that pkexec was started, whereas a copy owned by no package
    // must not get that far.
    EXPECT_EQ(system.PkexecRan(), c.owner != FakeSystem::Owner::Nobody);
  }
}

TEST(UpdaterOrigin, RealPackageDatabasesDoNotClaimAStrayFile) {
  testsupport::TempDir dir("updater-origin");
  dir.Write("brisel_desktop", "");
  // No FakeSystem exists here, so the question goes to the package tools actually installed on the
  // machine.
  EXPECT_EQ(DetectOrigin(dir / "brisel_desktop"), Origin::Unpackaged);
  // This machine's dpkg owns its own tools.
  EXPECT_EQ(DetectOrigin("/usr/bin/dpkg"), Origin::Deb);
}

// The restart after an install starts the upgraded file, which the running process no longer maps.
TEST(UpdaterRestart, PathRecordedAtStartSurvivesTheUpgrade) {
  testsupport::TempDir dir("updater-restart");
  const std::string program = dir / "brisel_desktop";
  // The probe deletes and rewrites its own file, so it runs from a copy and the built one stays
  // intact.
  ASSERT_EQ(testsupport::Run({"cp", UPDATER_SELF_PROBE, program}).status, 0);
  testsupport::RunResult r = testsupport::Run({program});
  ASSERT_EQ(r.status, 0) << r.err;
  // The first line is the path remembered at startup, which is still usable. The second is the
  // kernel's answer for the replaced file, with " (deleted)" added, which could not be started
  // again.
  EXPECT_EQ(r.out, program + "\n" + program + " (deleted)\n");
  // The remembered path now leads to the replacement, so a restart from it would run the new file.
  EXPECT_EQ(dir.Read("brisel_desktop"), "the new version");
}

}  // namespace
}  // namespace brisel::updater
