// A copy that runs from an image file updates by replacing that file: real image files made with
// this build's runtime (and one that reports 0.5.0), a real HTTPS server on 127.0.0.1 with a
// certificate made for the test, minisign signatures, and stand-ins for pkexec and the package
// databases that must never be asked.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "apps/desktop/appimage/tests/test_image.hpp"
#include "apps/desktop/shell/updater/tests/update_peers.hpp"
#include "apps/desktop/shell/updater/updater.hpp"
#include "tests/support/process.hpp"
#include "tests/support/tempdir.hpp"

namespace brisel::updater {
namespace {

namespace fs = std::filesystem;
namespace testimage = appimage::testimage;
using nlohmann::json;
using testpeers::Answer;
using testpeers::FakeSystem;
using testing::HasSubstr;

using testpeers::kEndpoint;
using testpeers::kManifestPath;

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream buf;
  buf << in.rdbuf();
  return buf.str();
}

class AppImageUpdate : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testsupport::TempDir("appimage-update-files");
    // Two programs that say which they are, and image files of them: the running 0.4.7, the new
    // 0.5.0, and the new program in a runtime that still reports 0.4.7.
    for (const char* which : {"old", "new"}) {
      files_->Write(std::string(which) + "/AppRun", std::string("#!/bin/sh\necho ") + which + "\n");
      fs::permissions(fs::path(files_->path()) / which / "AppRun", fs::perms(0755));
    }
    const std::vector<std::tuple<const char*, const char*, const char*>> images = {
        {testimage::Runtime(), "old", "old.AppImage"},
        {testimage::NextRuntime(), "new", "new.AppImage"},
        {testimage::Runtime(), "new", "stale.AppImage"},
    };
    for (const auto& [runtime, folder, name] : images) {
      std::string error = testimage::Make(runtime, *files_ / folder, *files_ / name);
      ASSERT_EQ(error, "") << name;
    }
  }
  static void TearDownTestSuite() {
    delete files_;
    files_ = nullptr;
  }

  void SetUp() override { InstallOld(); }

  // The running copy's image file, 0.4.7, with a mode of its own.
  void InstallOld() {
    folder_ = fs::path(installed_dir_.path());
    image_ = folder_ / "Brisel.AppImage";
    fs::copy_file(*files_ / "old.AppImage", image_, fs::copy_options::overwrite_existing);
    fs::permissions(image_, fs::perms(0750));
  }

  UpdaterConfig Config() const {
    UpdaterConfig c;
    c.endpoints = {server_.Url(kEndpoint)};
    c.pubkey = key_.pubkey();
    c.current_version = "0.4.7";
    c.ca_file = tls_.ca_file;
    c.executable = system_.Executable();
    c.pkexec = system_.Pkexec();
    c.appimage = image_.string();
    return c;
  }

  static std::string Bytes(const char* name) { return ReadFile(*files_ / name); }

  // The image file as it was before any update, alone in its folder.
  void ExpectUntouched() {
    EXPECT_TRUE(ReadFile(image_) == Bytes("old.AppImage")) << "the image file changed";
    EXPECT_EQ(fs::status(image_).permissions(), fs::perms(0750));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Brisel.AppImage"});
  }

  static testsupport::TempDir* files_;
  testsupport::TempDir installed_dir_{"appimage-update-installed"};
  fs::path folder_, image_;
  testpeers::TestTls tls_;
  testpeers::UpdateServer server_{&tls_};
  testpeers::SigningKey key_;
  FakeSystem system_{FakeSystem::Owner::Deb};
};

testsupport::TempDir* AppImageUpdate::files_ = nullptr;

// The image file's own entry wins over the platform's, which serves when there is none; the new
// file takes the old one's place with its mode, starts, and reports the new version.
TEST_F(AppImageUpdate, ReplacesItsOwnFileWithTheVerifiedNewOne) {
  const std::string fresh = Bytes("new.AppImage");
  const std::string signature = key_.Sign(fresh, "timestamp:1764583200\tfile:Brisel.AppImage");
  server_.Set("/Brisel.AppImage", Answer{200, fresh, {}});
  server_.Set("/brisel.deb", Answer{200, "a package for the package tool", {}});
  const json image_entry = {{"url", server_.Url("/Brisel.AppImage")}, {"signature", signature}};
  const json deb_entry = {{"url", server_.Url("/brisel.deb")}, {"signature", key_.Sign("other", "x")}};
  struct Case {
    const char* name;
    json platforms;
  };
  const std::vector<Case> cases = {
      {"keyed for image files", {{"linux-x86_64-appimage", image_entry}, {"linux-x86_64", deb_entry}}},
      {"keyed for the platform only", {{"linux-x86_64", image_entry}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOld();
    server_.Set(kManifestPath, Answer{200, json{{"version", "0.5.0"}, {"platforms", c.platforms}}.dump(), {}});
    Updater updater(Config());
    EXPECT_EQ(updater.origin(), Origin::AppImage);
    auto found = updater.Check();
    ASSERT_TRUE(found.ok() && *found.value) << found.error;
    const Release& release = **found.value;
    EXPECT_EQ(release.url, server_.Url("/Brisel.AppImage"));
    EXPECT_EQ(updater.CanInstall(release), "");
    auto download = updater.Download(release, nullptr);
    ASSERT_TRUE(download.ok()) << download.error;
    ASSERT_EQ(updater.Install(release, **download.value), "");

    EXPECT_TRUE(ReadFile(image_) == fresh) << "the image file is not the new one";
    EXPECT_EQ(fs::status(image_).permissions(), fs::perms(0750));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder_)) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"Brisel.AppImage"}) << "something was left beside it";
    auto version = testsupport::Run({image_.string(), "--appimage-version"});
    EXPECT_EQ(version.out, "0.5.0\n") << version.err;
    auto started = testsupport::Run({image_.string()});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_EQ(started.out, "new\n");
    EXPECT_FALSE(system_.PkexecRan() || system_.DecoyRan()) << "administrator rights were asked for";
  }
}

// A download whose bytes were changed is refused before anything is written; a well-signed image
// file whose runtime reports another version than the offered one is written beside, found out
// and removed. Either way the running copy's file stays as it was.
TEST_F(AppImageUpdate, RefusedUpdatesLeaveTheFileAlone) {
  const std::string fresh = Bytes("new.AppImage");
  std::string tampered = fresh;
  tampered[tampered.size() / 2] ^= 0x20;
  const std::string stale = Bytes("stale.AppImage");
  struct Case {
    const char* name;
    std::string served, signed_bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"tampered on the way", tampered, fresh, "signature"},
      {"signed, but of the running version", stale, stale, "version 0.4.7, not the offered 0.5.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.Set("/Brisel.AppImage", Answer{200, c.served, {}});
    json manifest = {{"version", "0.5.0"},
                     {"platforms",
                      {{"linux-x86_64-appimage",
                        {{"url", server_.Url("/Brisel.AppImage")},
                         {"signature", key_.Sign(c.signed_bytes, "timestamp:1764583200\tfile:Brisel.AppImage")}}}}}};
    server_.Set(kManifestPath, Answer{200, manifest.dump(), {}});
    Updater updater(Config());
    auto found = updater.Check();
    ASSERT_TRUE(found.ok() && *found.value) << found.error;
    auto download = updater.Download(**found.value, nullptr);
    std::string error = download.ok() ? updater.Install(**found.value, **download.value) : download.error;
    EXPECT_THAT(error, HasSubstr(c.error));
    ExpectUntouched();
    EXPECT_FALSE(system_.PkexecRan() || system_.DecoyRan()) << "administrator rights were asked for";
  }
}

}  // namespace
}  // namespace brisel::updater
