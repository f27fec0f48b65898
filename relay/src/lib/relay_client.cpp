#include "relay/src/lib/relay_client.h"

#include <chrono>
#include <utility>
#include <vector>

#include "base/length_prefixed.h"
#include "net/src/lib/tls_config.h"

namespace vesk {

std::shared_ptr<const TransportSettings> relay_transport_config() {
  using std::chrono::seconds;
  auto settings = std::make_shared<TransportSettings>();
  settings->keep_alive = seconds(3);
  settings->idle_timeout = seconds(30);
  settings->datagram_rx_buffer = 1'048'576;
  // Tunnel datagrams wait here for the relay path: room for everything the
  // inner connection may hold (2 MiB) with its packet overhead, so a keyframe
  // burst is paced out instead of losing its first chunks.
  settings->datagram_tx_buffer = 4'194'304;
  // The tunnel's inner connection sees this one's drops but not its buffer:
  // paced at the bottleneck's measured rate, it leaves a shallow router buffer
  // room for a keyframe, where a loss-based window fills that buffer until it
  // drops and each drop costs the viewer a keyframe.
  settings->congestion_control = CongestionControl::Bbr;
  return settings;
}

Result<Endpoint> relay_client_endpoint(const asio::any_io_executor& executor,
                                       const asio::ip::udp::endpoint& local) {
  return client_endpoint(executor, local);
}

asio::awaitable<Result<Connection>> zividav_relay(Endpoint& endpoint, asio::ip::udp::endpoint relay,
                                                  Fingerprint pin) {
  VESK_CO_TRY_ASSIGN(ClientConfig config, client_config(pin));
  config.transport = relay_transport_config();
  auto connecting = endpoint.connect(config, relay, SERVER_NAME);
  if (!connecting)
    co_return std::move(connecting).error().context("relay bağlantısı başlatılamadı");
  auto connection = co_await connecting->established();
  if (!connection) co_return std::move(connection).error().context("relay handshake/pin");
  co_return std::move(connection).value();
}

constexpr const char* RELAY_MESSAGE_TOO_LONG = "relay mesajı çok büyük";

asio::awaitable<Status> write_relay_message(AsyncByteWriter& stream, const RelayMessage& message) {
  VESK_CO_TRY_ASSIGN(const std::vector<std::uint8_t> body, encode_relay_message(message));
  Status written = co_await write_length_prefixed(stream, body, RELAY_MESSAGE_TOO_LONG);
  co_return written;
}

asio::awaitable<Result<RelayMessage>> read_relay_message(AsyncByteReader& stream) {
  auto body = co_await read_length_prefixed(stream, MAX_RELAY_MESSAGE_LEN, RELAY_MESSAGE_TOO_LONG);
  if (!body) co_return std::move(body).error();
  co_return decode_relay_message(*body);
}

namespace {

// One request and its one reply on a bidirectional stream of their own.
asio::awaitable<Result<RelayMessage>> exchange(Connection& relay, const RelayMessage& request) {
  auto opened = co_await relay.open_bi();
  if (!opened) co_return std::move(opened).error();
  BiStream stream = std::move(opened).value();
  Status sent = co_await write_relay_message(stream.send, request);
  if (!sent) co_return std::move(sent).error();
  // The reply still comes when the relay misses the end of our side.
  (void)stream.send.finish();
  auto reply = co_await read_relay_message(stream.recv);
  co_return reply;
}

}  // namespace

asio::awaitable<Status> register_host(Connection relay, std::uint64_t host_id, std::string token) {
  const RelayMessage request{RelayMessage::Register{host_id, std::move(token)}};
  auto reply = co_await exchange(relay, request);
  if (!reply) co_return std::move(reply).error();
  if (std::holds_alternative<RelayMessage::Registered>(reply->value)) co_return ok_status();
  if (const auto* rejected = std::get_if<RelayMessage::Rejected>(&reply->value)) {
    co_return Error("röle reddetti: " + rejected->reason);
  }
  co_return Error("beklenmeyen yanıt (register): " + relay_message_debug(*reply));
}

asio::awaitable<Result<std::uint64_t>> wait_for_session(Connection relay) {
  auto accepted = co_await relay.accept_uni();
  if (!accepted) co_return std::move(accepted).error();
  RecvStream stream = std::move(accepted).value();
  auto message = co_await read_relay_message(stream);
  if (!message) co_return std::move(message).error();
  if (const auto* ready = std::get_if<RelayMessage::SessionReady>(&message->value)) {
    co_return ready->session_id;
  }
  co_return Error("beklenmeyen (host session): " + relay_message_debug(*message));
}

asio::awaitable<Result<std::uint64_t>> request_session(Connection relay, std::uint64_t host_id,
                                                       std::string token) {
  const RelayMessage request{RelayMessage::ZividavTo{host_id, std::move(token)}};
  auto reply = co_await exchange(relay, request);
  if (!reply) co_return std::move(reply).error();
  if (const auto* ready = std::get_if<RelayMessage::SessionReady>(&reply->value)) {
    co_return ready->session_id;
  }
  if (std::holds_alternative<RelayMessage::HostNotFound>(reply->value)) {
    co_return Error("host çevrimiçi değil");
  }
  if (const auto* rejected = std::get_if<RelayMessage::Rejected>(&reply->value)) {
    co_return Error("röle reddetti: " + rejected->reason);
  }
  co_return Error("beklenmeyen (viewer session): " + relay_message_debug(*reply));
}

}  // namespace vesk
