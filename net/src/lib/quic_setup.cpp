/*
 * Prepares a connection in three steps: new_state() allocates the shared state, fill_settings()
 * turns transport settings into ngtcp2's form, and start_conn() creates the ngtcp2 connection and
 * its TLS session. The state must exist first, because ngtcp2 and the TLS session are given
 * pointers into it. It therefore has to stay at one address for as long as they use it.
 */
#include "net/src/lib/quic_setup.h"

#include <algorithm>
#include <chrono>

#include "net/src/lib/quic_callbacks.h"
#include "net/src/lib/quic_support.h"

namespace vesk::quic_detail {
namespace {

// Defaults for the values a TransportSettings leaves unset.
constexpr std::uint64_t DEFAULT_STREAM_WINDOW = 1'250'000;
// 16 << 20 is 16,777,216 bytes, room for about 13 full stream windows of 1,250,000.
constexpr std::uint64_t DEFAULT_CONNECTION_WINDOW = 16 << 20;
constexpr std::uint64_t DEFAULT_DATAGRAM_RX = 1'250'000;
constexpr std::uint64_t DEFAULT_DATAGRAM_TX = 1 << 20;
constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{30'000};
constexpr std::uint64_t MAX_DATAGRAM_FRAME = 65'535;

}  // namespace

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportSettings& t) {
  // Writes the whole struct, so it must come before the individual assignments; the same holds for
  // the parameter defaults below.
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.qlog_write = count_lost_packets;
  // Left unset, ngtcp2's own default algorithm stays in place.
  if (t.congestion_control) {
    settings.cc_algo = *t.congestion_control == CongestionControl::Bbr ? NGTCP2_CC_ALGO_BBR
                                                                        : NGTCP2_CC_ALGO_CUBIC;
  }
  // The ngtcp2 flag is inverted: unset or true gives 0, which leaves discovery on.
  settings.no_pmtud = t.path_mtu_discovery.value_or(true) ? 0 : 1;
  // The idle timeout also bounds the handshake. ngtcp2 counts in nanoseconds, so the default
  // 30,000 ms becomes 30,000,000,000.
  settings.handshake_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout.value_or(DEFAULT_IDLE_TIMEOUT)).count());

  ngtcp2_transport_params_default(&params);
  const std::uint64_t stream_window = t.stream_window.value_or(DEFAULT_STREAM_WINDOW);
  params.initial_max_stream_data_bidi_local = stream_window;
  params.initial_max_stream_data_bidi_remote = stream_window;
  params.initial_max_stream_data_uni = stream_window;
  params.initial_max_data = t.connection_window.value_or(DEFAULT_CONNECTION_WINDOW);
  params.initial_max_streams_bidi = MAX_STREAMS;
  params.initial_max_streams_uni = MAX_STREAMS;
  params.max_idle_timeout =
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(t.idle_timeout.value_or(DEFAULT_IDLE_TIMEOUT)).count());
  // Caps the advertised frame size: the default 1,250,000 becomes 65,535, while a setting of 0
  // stays 0 and tells the peer we take no datagrams.
  params.max_datagram_frame_size = std::min<std::uint64_t>(t.datagram_rx_buffer.value_or(DEFAULT_DATAGRAM_RX),
                                                           MAX_DATAGRAM_FRAME);
  params.active_connection_id_limit = 4;
}

Status start_conn(ConnectionState& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                  const ngtcp2_settings& settings, const ngtcp2_transport_params& params,
                  std::string_view server_name) {
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local_sa), c.local_len},
                   {reinterpret_cast<sockaddr*>(&c.remote_sa), c.remote_len},
                   nullptr};
  const auto callbacks = make_callbacks(c.is_server);
  ngtcp2_conn* raw = nullptr;
  const int rv = c.is_server ? ngtcp2_conn_server_new(&raw, &dcid, &scid, &path, version, &callbacks, &settings,
                                                      &params, nullptr, &c)
                             : ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, version, &callbacks, &settings,
                                                      &params, nullptr, &c);
  if (rv != 0) return Error(ngtcp2_strerror(rv));
  // Ownership passes to the state at once, so an early return from the TLS set-up below does not
  // leak the connection.
  c.conn.reset(raw);
  if (c.is_server) {
    VESK_TRY_ASSIGN(c.tls, c.server_tls->new_session(&c.conn_ref));
  } else {
    VESK_TRY_ASSIGN(c.tls, c.client_tls->new_session(&c.conn_ref, server_name, verify_server_certificate));
  }
  ngtcp2_conn_set_tls_native_handle(raw, c.tls.get());
  if (c.transport->keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        raw, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c.transport->keep_alive).count()));
  }
  return ok_status();
}

Result<std::shared_ptr<ConnectionState>> EndpointCore::new_state(
    const asio::ip::udp::endpoint& remote, std::shared_ptr<const TransportSettings> transport) {
  auto c = std::make_shared<ConnectionState>();
  c->endpoint = this;
  c->remote = remote;
  // A null transport becomes an empty settings object, so later code can dereference it unchecked.
  c->transport = transport ? std::move(transport) : std::make_shared<const TransportSettings>();
  to_sockaddr(local_, c->local_sa, c->local_len);
  to_sockaddr(remote, c->remote_sa, c->remote_len);
  c->timer = std::make_shared<asio::steady_timer>(strand_);
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  // This limit keeps the full configured value; only the advertised frame size is capped at
  // 65,535.
  c->dgram_rx_limit = c->transport->datagram_rx_buffer.value_or(DEFAULT_DATAGRAM_RX);
  c->dgram_tx_limit = c->transport->datagram_tx_buffer.value_or(DEFAULT_DATAGRAM_TX);
  return c;
}

}  // namespace vesk::quic_detail
