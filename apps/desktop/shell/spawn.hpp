#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace brisel::shell {

// Where one of a started program's standard streams goes: ours, /dev/null, or a descriptor of
// ours (a pipe's write end, say) put in its place.
inline constexpr int kInheritStream = -1;
inline constexpr int kNullStream = -2;
struct StdStreams {
  int in = kInheritStream;
  int out = kInheritStream;
  int err = kInheritStream;
};

// The environment a started program gets from ours (env): the one the user started the program
// with. When it runs from the self-mounting image, whose start script records what it set or
// changed (BRISEL_APPIMAGE_SET, BRISEL_APPIMAGE_WAS_<name>), those variables are removed or get the
// user's values back, and the records go; one of the image's own programs (image_program: the
// agent) keeps the certificate bundle the script found. Without the records, env as it is.
std::vector<std::string> ChildEnvironment(const char* const* env, bool image_program);

// Sets a variable of the image for this program and what it runs from the image, recorded as the
// start script records its own, so the programs it starts get the user's value back (or none).
void SetImageVariable(const std::string& name, const std::string& value);

// Starts argv[0] (a name without a slash is looked up on PATH) with signals at their defaults,
// nothing blocked and no descriptor of ours but the three standard streams. It gets the
// ChildEnvironment of ours (as one of the image's programs when argv[0] lies inside APPDIR) with
// extra_env ("NAME=value" each) put in, replacing variables of the same names.
// Returns 0 and sets *pid, or returns the errno of the failure (EINVAL for an empty argv).
int StartProcess(const std::vector<std::string>& argv, const StdStreams& streams, pid_t* pid,
                 const std::vector<std::string>& extra_env = {});

// Waits for the child, retrying on EINTR. Returns waitpid's result: pid, or -1 with errno set.
pid_t WaitForExit(pid_t pid, int* status);

// Reads a child's output and error pipes side by side until both close, so a child that fills one
// pipe never waits on us, then closes them. False when the deadline came first.
bool DrainPipes(int out_fd, int err_fd, std::string* out, std::string* err,
                std::optional<std::chrono::steady_clock::time_point> deadline);

// Leaves a background waiter to reap the child, so it never stays behind as a zombie.
void ReapInBackground(pid_t pid);

// Starts argv[0] (looked up on PATH) with only the standard streams inherited and without waiting
// for it; a background waiter reaps it. Returns an empty text on success, else the system error.
std::string SpawnDetached(const std::vector<std::string>& argv);

// The program's own file as it was named when the process started (the first call records it).
// After an upgrade replaced the file, /proc/self/exe reads "... (deleted)"; this stays the path.
std::string StartupExecutable();

// The self-mounting image file this program runs from: APPIMAGE, when it names a regular file and
// the program's own file lies inside APPDIR (the image's folder). Empty otherwise: a variable
// inherited from some other image file's program names a file that is not ours.
std::string AppImageFile();

// What starts this program again: its image file when it runs from one (the folder it runs in
// goes away when it ends), else the file recorded at start-up.
std::string RestartExecutable();

// "No such file or directory (os error 2)"
std::string SystemErrorText(int err);

}  // namespace brisel::shell
