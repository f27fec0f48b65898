#pragma once

namespace vesk {

// Ends the process without tearing down static objects. Host, viewer and
// media threads are detached and may still be running when the window or a
// test ends; destroying the loggers and the runtime's statics under them
// would crash the exit. Standard streams are flushed first, and under
// AddressSanitizer the leak check still runs.
[[noreturn]] void exit_leaving_workers(int code);

}  // namespace vesk
