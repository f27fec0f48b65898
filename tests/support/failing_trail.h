#pragma once

// Trail calls that fail as a full disk or a file system without locks does,
// while the test says so.

#include <sys/file.h>

#include <atomic>
#include <cerrno>
#include <memory>

#include "audit/src/audit_log.h"

namespace vesk::test {

enum class TrailFault { DiskFull, LockRefused };

inline TrailSystem failing_trail_system(std::shared_ptr<std::atomic<bool>> failing, TrailFault fault) {
  TrailSystem system = TrailSystem::real();
  if (fault == TrailFault::DiskFull) {
    system.write = [failing, write = system.write](int fd, const void* data, std::size_t size) -> ssize_t {
      if (failing->load()) {
        errno = ENOSPC;
        return -1;
      }
      return write(fd, data, size);
    };
  } else {
    system.flock = [failing, flock = system.flock](int fd, int operation) {
      if (failing->load() && (operation & LOCK_EX) != 0) {
        errno = ENOLCK;
        return -1;
      }
      return flock(fd, operation);
    };
  }
  return system;
}

}  // namespace vesk::test
