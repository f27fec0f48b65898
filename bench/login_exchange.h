#pragma once

// A viewer's whole login on a fresh connection, as the login benchmarks time
// it: connect, Hello, Auth, and the host's answer.

#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "app/src/protocol/framing.h"
#include "net/src/lib/identity.h"
#include "net/src/lib/quic_endpoint.h"
#include "net/src/lib/tls_config.h"

namespace vesk::bench {

// The answer's ok flag, or nothing when a step failed or no AuthResult came.
inline asio::awaitable<std::optional<bool>> exchange_login(Endpoint& from, Fingerprint pin,
                                                           asio::ip::udp::endpoint host,
                                                           std::string password) {
  auto config = client_config(pin);
  if (!config) co_return std::nullopt;
  auto connecting = from.connect(*config, host, SERVER_NAME);
  if (!connecting) co_return std::nullopt;
  auto established = connecting->established();
  auto connection = co_await std::move(established);
  if (!connection) co_return std::nullopt;
  auto opening = connection->open_bi();
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::nullopt;
  const Message hello{Message::Hello{PROTOCOL_VERSION, Role::Viewer, "ölçüm"}};
  const Message auth{Message::Auth{std::move(password)}};
  auto wrote_hello = write_frame(stream->send, hello);
  if (!co_await std::move(wrote_hello)) co_return std::nullopt;
  auto wrote_auth = write_frame(stream->send, auth);
  if (!co_await std::move(wrote_auth)) co_return std::nullopt;
  auto reading = read_frame(stream->recv);
  auto answer = co_await std::move(reading);
  connection->close(0, "");
  if (!answer) co_return std::nullopt;
  const auto* result = std::get_if<Message::AuthResult>(&answer->value);
  if (!result) co_return std::nullopt;
  co_return result->ok;
}

}  // namespace vesk::bench
