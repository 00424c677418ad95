// A user without root, for tests that run as root: root hides what an ordinary user meets (FUSE's
// auto_unmount works for root only, say).
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/tempdir.hpp"

namespace brisel::testsupport {

// A mount namespace of its own in which a throw-away system user (`name`, made when missing and kept
// for later runs) can use FUSE, as on a desktop system where /dev/fuse is 0666: there a private node
// of the FUSE device lies over /dev/fuse. Needs root; ready() says whether it is. Tests that may run
// at the same time and look at all of their user's processes take a user each. The namespace, with
// whatever is mounted in it, goes once its holder and the programs started in it have ended.
class PlainUserSession {
 public:
  explicit PlainUserSession(const std::string& name = "brisel-plain");
  ~PlainUserSession();
  PlainUserSession(const PlainUserSession&) = delete;
  PlainUserSession& operator=(const PlainUserSession&) = delete;

  bool ready() const { return holder_ > 0; }
  const std::string& error() const { return error_; }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }

  // `argv` (a full path first) run in the namespace as the user. nsenter and setpriv replace
  // themselves with it, so the process started is `argv`'s own.
  std::vector<std::string> Command(const std::vector<std::string>& argv) const;
  // The namespace's mount table, as /proc/<pid>/mountinfo writes it.
  std::string MountInfo() const;

 private:
  std::unique_ptr<TempDir> device_dir_;
  pid_t holder_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string error_;
};

}  // namespace brisel::testsupport
