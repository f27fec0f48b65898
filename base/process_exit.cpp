/*
 * Flushes the registered loggers and C streams, then ends the process through std::_Exit, which
 * runs no static destructors or atexit handlers.
 */
#include "base/process_exit.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace vesk {

void exit_leaving_workers(int code) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  __lsan_do_leak_check();
#endif
  std::_Exit(code);
}

}  // namespace vesk
