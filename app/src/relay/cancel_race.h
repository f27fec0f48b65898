#pragma once

// Racing a relay step against the user's cancel signal. A cancel counts as
// fired when the signal arrives and also when its sender is dropped without
// one (the window let go of the attempt). When both sides are ready at once
// either may win; the losing step is cancelled and released unfinished.

#include <asio/awaitable.hpp>

#include <optional>
#include <utility>
#include <variant>

#include "base/oneshot.h"
#include "base/runtime.h"

namespace vesk {

using CancelReceiver = OneshotReceiver<Unit>;
using CancelSender = OneshotSender<Unit>;

// The step's result, or none when the cancel came first. `cancel_rx` stays
// usable for the next step: a lost race leaves the signal in place.
template <typename T>
asio::awaitable<std::optional<T>> unless_cancelled(asio::awaitable<T> step,
                                                   CancelReceiver& cancel_rx) {
  auto outcome = co_await first_of(std::move(step), cancel_rx.receive());
  if (outcome.index() == 0) co_return std::optional<T>(std::move(std::get<0>(outcome)));
  co_return std::nullopt;
}

}  // namespace vesk
