#pragma once

// Another process holding a trail's lock, as a backup tool or a second copy
// of the program does, until the test lets go.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace vesk::test {

class TrailLockHolder {
 public:
  // Returns once the child holds the lock on `path`; aborts when it cannot.
  explicit TrailLockHolder(const std::filesystem::path& path) {
    int ready[2];
    int release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    child_ = ::fork();
    if (child_ < 0) std::abort();
    if (child_ == 0) {
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
      const char held = 1;
      if (::write(ready[1], &held, 1) != 1) ::_exit(1);
      char byte;
      // Held until the test writes or goes away.
      (void)!::read(release[0], &byte, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    char held = 0;
    const bool holding = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    if (!holding) std::abort();
  }
  ~TrailLockHolder() { let_go(); }
  TrailLockHolder(const TrailLockHolder&) = delete;
  TrailLockHolder& operator=(const TrailLockHolder&) = delete;

  // Ends the child, and with it its lock.
  void let_go() {
    if (child_ <= 0) return;
    ::close(release_);
    int status = 0;
    ::waitpid(child_, &status, 0);
    child_ = -1;
  }

 private:
  pid_t child_ = -1;
  int release_ = -1;
};

}  // namespace vesk::test
