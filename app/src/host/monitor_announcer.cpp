/*
 * Sends the monitor list again on request while the requester waits. Each request is the sending
 * end of a fresh channel: the coroutine holds it while it lists and writes, and dropping it closes
 * the channel, which wakes the thread blocked on the other end.
 */
#include "app/src/host/monitor_announcer.h"

#include <spdlog/logger.h>

#include "app/src/protocol/framing.h"
#include "base/log.h"

namespace vesk {

Message monitor_list_message(const std::vector<DesktopMonitor>& monitors) {
  Message::MonitorList list;
  for (const DesktopMonitor& m : monitors) list.monitors.push_back(m.info);
  return Message{std::move(list)};
}

asio::awaitable<void> announce_monitor_changes(SendStream stream, Receiver<AnnounceRequest> requests,
                                               std::function<Result<std::vector<DesktopMonitor>>()> list_monitors) {
  while (auto done = co_await requests.receive()) {
    auto listed = list_monitors();
    if (!listed) {
      log::net().warn("{}", listed.error().message());
      // Moving on drops `done` too, so the requester does not sit out the full wait.
      continue;
    }
    const Message announcement = monitor_list_message(*listed);
    if (!co_await write_frame(stream, announcement)) co_return;
  }
}

std::function<void()> announce_and_wait(Sender<AnnounceRequest> requests) {
  return [requests = std::move(requests)]() mutable {
    auto [done, written] = bounded_channel<std::monostate>(1);
    // When the request cannot be queued at once, there is nothing to wait for.
    if (requests.try_send(std::move(done)) != TrySend::Sent) return;
    std::optional<std::monostate> nothing;
    (void)written.blocking_receive_for(nothing, ANNOUNCE_WAIT);
  };
}

}  // namespace vesk
