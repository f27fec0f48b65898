#include "net/src/lib/quic_endpoint.h"

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"
#include "net/src/lib/quic_core.h"
#include "net/src/lib/udp_socket.h"

namespace vesk::quic_detail {
namespace {

// Defaults for the values a TransportSettings leaves unset.
constexpr std::uint64_t DEFAULT_STREAM_WINDOW = 1'250'000;
constexpr std::uint64_t DEFAULT_CONNECTION_WINDOW = 16 << 20;
constexpr std::uint64_t DEFAULT_DATAGRAM_RX = 1'250'000;
constexpr std::uint64_t DEFAULT_DATAGRAM_TX = 1 << 20;
constexpr std::chrono::milliseconds DEFAULT_IDLE_TIMEOUT{30'000};
constexpr std::uint64_t MAX_STREAMS = 100;
// A DATAGRAM frame's type byte plus its length field for any payload we allow.
constexpr std::size_t DATAGRAM_FRAME_OVERHEAD = 1 + 2;
constexpr std::size_t AEAD_TAG_LEN = 16;
constexpr std::size_t MAX_PKT_NUM_LEN = 4;
constexpr std::size_t MAX_DATAGRAM_FRAME = 65'535;
constexpr int MAX_CLOSE_DEFERRALS = 32;

std::string cid_key(const std::uint8_t* data, std::size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

void to_sockaddr(const asio::ip::udp::endpoint& ep, sockaddr_storage& sa, socklen_t& len) {
  std::memcpy(&sa, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

asio::ip::udp::endpoint from_sockaddr(const ngtcp2_addr& addr) {
  asio::ip::udp::endpoint ep;
  std::memcpy(ep.data(), addr.addr, addr.addrlen);
  ep.resize(addr.addrlen);
  return ep;
}

ConnectionState& state_of(void* user_data) { return *static_cast<ConnectionState*>(user_data); }

void random_bytes(std::uint8_t* dest, std::size_t len) {
  (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, len);
}

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn.get();
}

std::shared_ptr<StreamState> find_stream(ConnectionState& c, std::int64_t id) {
  auto it = c.streams.find(id);
  return it == c.streams.end() ? nullptr : it->second;
}

// --- ngtcp2 callbacks: record what happened, wake waiters, never call back in.

void on_rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) { random_bytes(dest, len); }

int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* user_data) {
  auto& c = state_of(user_data);
  random_bytes(cid->data, cidlen);
  cid->datalen = cidlen;
  random_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
  c.endpoint->add_cid(c, *cid);
  return 0;
}

int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user_data) {
  state_of(user_data).endpoint->remove_cid(*cid);
  return 0;
}

int on_handshake_completed(ngtcp2_conn*, void* user_data) {
  auto& c = state_of(user_data);
  c.handshake_done = true;
  if (c.phase == Phase::Handshaking) c.phase = Phase::Established;
  c.events.notify_all();
  return 0;
}

int on_stream_open(ngtcp2_conn*, std::int64_t id, void* user_data) {
  auto& c = state_of(user_data);
  auto s = std::make_shared<StreamState>();
  s->id = id;
  bool bidi = ngtcp2_is_bidi_stream(id);
  s->has_recv = true;
  s->has_send = bidi;
  c.streams.emplace(id, s);
  auto& queue = bidi ? c.incoming_bi : c.incoming_uni;
  if (queue.size() >= INCOMING_STREAM_LIMIT) {
    // Nobody is taking them: refuse it rather than hold it. Its stream
    // credit stays spent, so a peer cannot make us refuse without end.
    s->refused = true;
    s->end_read = true;
    s->stop_request = 0;
    if (bidi) s->reset_request = 0;
    c.dirty = true;
    return 0;
  }
  queue.push_back(s);
  c.events.notify_all();
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto& c = state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  if (s->end_read || s->stop_request) {
    // Nobody will read it: give the window back at once.
    s->credit += len;
    c.connection_credit += len;
    c.dirty = true;
  } else {
    if (s->rx_head > 0 && s->rx_head * 2 >= s->rx.size()) {
      s->rx.erase(s->rx.begin(), s->rx.begin() + static_cast<std::ptrdiff_t>(s->rx_head));
      s->rx_head = 0;
    }
    s->rx.insert(s->rx.end(), data, data + len);
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
  c.events.notify_all();
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                         void* user_data, void*) {
  auto& c = state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->acked = std::max(s->acked, offset + len);
  while (!s->chunks.empty() && s->chunks.front().offset + s->chunks.front().bytes.size() <= s->acked) {
    s->chunks.pop_front();
    if (s->write_index > 0) --s->write_index;
  }
  c.events.notify_all();
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t app_error_code,
                    void* user_data, void*) {
  auto& c = state_of(user_data);
  auto s = find_stream(c, id);
  if (!s) return 0;
  s->closed = true;
  if (s->has_recv && !s->fin_received && !s->reset_by_peer) s->reset_by_peer = app_error_code;
  if (s->has_send && !s->send_stopped && s->has_unwritten()) s->send_stopped = app_error_code;
  s->chunks.clear();
  s->write_index = 0;
  c.streams.erase(id);
  c.events.notify_all();
  return 0;
}

int on_stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto s = find_stream(c, id)) {
    s->reset_by_peer = code;
    c.events.notify_all();
  }
  return 0;
}

int on_stream_stop_sending(ngtcp2_conn*, std::int64_t id, std::uint64_t code, void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto s = find_stream(c, id)) {
    if (!s->send_stopped) s->send_stopped = code;
    c.events.notify_all();
  }
  return 0;
}

int on_extend_max_streams(ngtcp2_conn*, std::uint64_t, void* user_data) {
  auto& c = state_of(user_data);
  ++c.streams_epoch;
  c.events.notify_all();
  return 0;
}

int on_extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto s = find_stream(c, id)) s->send_blocked = false;
  c.dirty = true;
  return 0;
}

int on_recv_datagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t len, void* user_data) {
  auto& c = state_of(user_data);
  c.dgram_rx.emplace_back(data, data + len);
  c.dgram_rx_bytes += len + DATAGRAM_ENTRY_COST;
  // The oldest go first: the reader wants what is newest.
  while (c.dgram_rx_bytes > c.dgram_rx_limit && !c.dgram_rx.empty()) {
    c.dgram_rx_bytes -= c.dgram_rx.front().size() + DATAGRAM_ENTRY_COST;
    c.dgram_rx.pop_front();
  }
  c.events.notify_all();
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  auto& c = state_of(user_data);
  if (!c.close_reason) c.close_reason = CloseReason{CloseReason::Kind::Reset, 0, {}};
  return 0;
}

// ngtcp2 has no running total of lost packets; its qlog reports each one.
void on_qlog(void* user_data, std::uint32_t, const void* data, std::size_t len) {
  static constexpr std::string_view marker = "recovery:packet_lost";
  std::string_view text(static_cast<const char*>(data), len);
  for (auto pos = text.find(marker); pos != std::string_view::npos; pos = text.find(marker, pos + 1)) {
    ++state_of(user_data).lost_packets;
  }
}

// GnuTLS calls this with the server's certificate chain (client side).
int verify_server_certificate(gnutls_session_t session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  auto& c = *static_cast<ConnectionState*>(ref->user_data);
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) {
    c.tls_failure = PIN_MISMATCH_TEXT;
    return -1;
  }
  auto status = c.client_tls->verifier().verify_server_certificate({chain[0].data, chain[0].size});
  if (!status) {
    c.tls_failure = status.error().message();
    return -1;
  }
  return 0;
}

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = on_rand;
  cb.get_new_connection_id = on_new_cid;
  cb.remove_connection_id = on_remove_cid;
  cb.handshake_completed = on_handshake_completed;
  cb.stream_open = on_stream_open;
  cb.recv_stream_data = on_recv_stream_data;
  cb.acked_stream_data_offset = on_acked_stream_data;
  cb.stream_close = on_stream_close;
  cb.stream_reset = on_stream_reset;
  cb.stream_stop_sending = on_stream_stop_sending;
  cb.extend_max_local_streams_bidi = on_extend_max_streams;
  cb.extend_max_local_streams_uni = on_extend_max_streams;
  cb.extend_max_stream_data = on_extend_max_stream_data;
  cb.recv_datagram = on_recv_datagram;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportSettings& t) {
  ngtcp2_settings_default(&settings);
  settings.initial_ts = timestamp();
  settings.qlog_write = on_qlog;
  settings.no_pmtud = t.path_mtu_discovery.value_or(true) ? 0 : 1;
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
  params.max_datagram_frame_size = std::min<std::uint64_t>(t.datagram_rx_buffer.value_or(DEFAULT_DATAGRAM_RX),
                                                           MAX_DATAGRAM_FRAME);
  params.active_connection_id_limit = 4;
}

}  // namespace

ngtcp2_tstamp timestamp() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

Error connection_error(const ConnectionState& state) {
  if (state.close_reason) return state.close_reason->to_error();
  return Error("bağlantı kapandı");
}

ConnectionRef::ConnectionRef(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnectionState> state)
    : core_(std::move(core)), state_(std::move(state)) {
  std::lock_guard lock(core_->mutex);
  ++state_->handles;
}

ConnectionRef::~ConnectionRef() { core_->release_connection(state_); }

EndpointCore::EndpointCore(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
                           std::optional<ServerConfig> server)
    : strand_(asio::make_strand(context_executor(executor))),
      socket_(std::move(socket)),
      local_(socket_->local_address()),
      server_(std::move(server)),
      rx_buffer_(65'536),
      tx_buffer_(2048) {
  random_bytes(retry_secret_.data(), retry_secret_.size());
}

EndpointCore::~EndpointCore() = default;

Endpoint EndpointCore::open(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket,
                            std::optional<ServerConfig> server) {
  auto core = std::make_shared<EndpointCore>(executor, std::move(socket), std::move(server));
  core->start();
  return Endpoint(std::make_shared<Endpoint::Handle>(std::move(core)));
}

void EndpointCore::start() {
  asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
}

void EndpointCore::mark_dirty(ConnectionState& state) {
  state.dirty = true;
  schedule_flush_locked();
}

void EndpointCore::schedule_flush_locked() {
  if (flush_scheduled_ || stopped_) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush_dirty(); });
}

void EndpointCore::add_cid(ConnectionState& state, const ngtcp2_cid& cid) {
  auto key = cid_key(cid.data, cid.datalen);
  for (auto& c : connections_) {
    if (c.get() == &state) {
      routes_[key] = c;
      state.cids.push_back(key);
      return;
    }
  }
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) { routes_.erase(cid_key(cid.data, cid.datalen)); }

Result<std::shared_ptr<ConnectionState>> EndpointCore::new_state(
    const asio::ip::udp::endpoint& remote, std::shared_ptr<const TransportSettings> transport) {
  auto c = std::make_shared<ConnectionState>();
  c->endpoint = this;
  c->remote = remote;
  c->transport = transport ? std::move(transport) : std::make_shared<const TransportSettings>();
  to_sockaddr(local_, c->local_sa, c->local_len);
  to_sockaddr(remote, c->remote_sa, c->remote_len);
  c->timer = std::make_shared<asio::steady_timer>(strand_);
  c->conn_ref.get_conn = get_conn;
  c->conn_ref.user_data = c.get();
  c->dgram_rx_limit = c->transport->datagram_rx_buffer.value_or(DEFAULT_DATAGRAM_RX);
  c->dgram_tx_limit = c->transport->datagram_tx_buffer.value_or(DEFAULT_DATAGRAM_TX);
  return c;
}

Result<Connecting> EndpointCore::connect(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                         std::string_view server_name) {
  if (!config.tls) return Error("istemci yapılandırması yok");
  if (remote.protocol() != local_.protocol()) return Error("adres ailesi yerel sokete uymuyor");
  std::shared_ptr<ConnectionState> c;
  {
    std::lock_guard lock(mutex);
    if (stopped_ || !user_alive_) return Error("endpoint kapalı");
    VESK_TRY_ASSIGN(c, new_state(remote, config.transport));
    c->client_tls = config.tls;

    ngtcp2_cid dcid{}, scid{};
    dcid.datalen = CID_LEN;
    random_bytes(dcid.data, CID_LEN);
    scid.datalen = CID_LEN;
    random_bytes(scid.data, CID_LEN);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, *c->transport);
    ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local_sa), c->local_len},
                     {reinterpret_cast<sockaddr*>(&c->remote_sa), c->remote_len},
                     nullptr};
    auto callbacks = make_callbacks(false);
    ngtcp2_conn* raw = nullptr;
    if (int rv = ngtcp2_conn_client_new(&raw, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings,
                                        &params, nullptr, c.get());
        rv != 0) {
      return Error(ngtcp2_strerror(rv));
    }
    c->conn.reset(raw);
    VESK_TRY_ASSIGN(c->tls, c->client_tls->new_session(&c->conn_ref, server_name, verify_server_certificate));
    ngtcp2_conn_set_tls_native_handle(raw, c->tls.get());
    if (c->transport->keep_alive) {
      ngtcp2_conn_set_keep_alive_timeout(
          raw, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c->transport->keep_alive).count()));
    }
    connections_.push_back(c);
    routes_[cid_key(scid.data, scid.datalen)] = c;
    c->cids.push_back(cid_key(scid.data, scid.datalen));
    mark_dirty(*c);
  }
  auto ref = std::make_shared<ConnectionRef>(shared_from_this(), c);
  return Connecting(Connection(std::move(ref)));
}

asio::awaitable<Result<Connection>> EndpointCore::accept() {
  auto self = shared_from_this();
  // Handshakes complete inside the endpoint whether or not anyone is
  // accepting. This hands out the first attempt, in arrival order, whose
  // handshake has ended, so a slow or silent client holds up nobody behind
  // it and an abandoned accept abandons no handshake.
  const auto ready = [&] {
    return !accepting_ || stopped_ || std::ranges::any_of(accept_queue_, [](const auto& c) {
             return c->phase != Phase::Handshaking;
           });
  };
  for (;;) {
    std::shared_ptr<ConnectionState> next;
    {
      std::lock_guard lock(mutex);
      for (auto it = accept_queue_.begin(); it != accept_queue_.end();) {
        if ((*it)->phase == Phase::Handshaking) {
          ++it;
          continue;
        }
        // A client that got in and then went away before we looked: skip it.
        if ((*it)->phase != Phase::Established && (*it)->handshake_done) {
          it = accept_queue_.erase(it);
          continue;
        }
        next = *it;
        accept_queue_.erase(it);
        break;
      }
      if (!next && (!accepting_ || stopped_)) co_return Error("gelen bağlantı yok");
    }
    if (!next) {
      co_await accept_waiters_.wait(mutex, ready);
      continue;
    }
    if (next->phase == Phase::Established) co_return Connection(std::make_shared<ConnectionRef>(self, next));
    co_return connection_error(*next).context("handshake başarısız");
  }
}

void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(mutex);
  accepting_ = false;
  for (auto& c : connections_) {
    if (!c->close_request && !c->close_reason) {
      c->close_request.emplace(code, std::string(reason));
      mark_dirty(*c);
    }
  }
  accept_waiters_.notify_all();
}

asio::awaitable<void> EndpointCore::closes_sent() {
  auto self = shared_from_this();
  const auto done = [&] {
    return stopped_ || std::ranges::all_of(connections_, [](const auto& c) {
             return c->phase == Phase::Closing || c->phase == Phase::Gone;
           });
  };
  for (;;) {
    {
      std::lock_guard lock(mutex);
      if (done()) co_return;
    }
    co_await accept_waiters_.wait(mutex, done);
  }
}

void EndpointCore::release_user() {
  std::lock_guard lock(mutex);
  user_alive_ = false;
  accepting_ = false;
  // Connections nobody accepted have no one left to take them.
  for (auto& c : accept_queue_) {
    if (!c->close_request && !c->close_reason) {
      c->close_request.emplace(0, std::string());
      mark_dirty(*c);
    }
  }
  accept_queue_.clear();
  accept_waiters_.notify_all();
  if (!stopped_) {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex);
      self->maybe_shutdown();
    });
  }
}

void EndpointCore::release_connection(const std::shared_ptr<ConnectionState>& state) {
  std::lock_guard lock(mutex);
  if (--state->handles > 0) return;
  if (!state->close_request && !state->close_reason) {
    state->close_request.emplace(0, std::string());
    mark_dirty(*state);
  }
}

// --- Strand side -----------------------------------------------------------

void EndpointCore::on_readable() {
  std::lock_guard lock(mutex);
  if (stopped_ || !socket_) return;
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto wake = [weak, strand = strand_] {
    if (auto self = weak.lock()) asio::post(strand, [self] { self->on_readable(); });
  };
  for (int i = 0; i < PACKETS_PER_FLUSH; ++i) {
    if (stopped_ || !socket_) return;  // the last connection went with that packet
    auto received = socket_->receive_packet(rx_buffer_, wake);
    if (!received) {
      // The socket is gone for good (the tunnel's pump ended, ...).
      CloseReason reason{CloseReason::Kind::EndpointGone, 0, received.error().message()};
      auto all = connections_;
      for (auto& c : all) remove(c, reason);
      stopped_ = true;
      accept_waiters_.notify_all();
      return;
    }
    if (!*received) {
      for (auto& c : std::vector(connections_)) {
        if (c->dirty) write_connection(c);
      }
      return;
    }
    handle_packet({rx_buffer_.data(), (*received)->size}, (*received)->from);
  }
  // More may be waiting: let other work in first.
  for (auto& c : std::vector(connections_)) {
    if (c->dirty) write_connection(c);
  }
  asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
}

void EndpointCore::handle_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from) {
  if (packet.empty()) return;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc{};
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), CID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_ || !accepting_) return;
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    auto n = ngtcp2_pkt_write_version_negotiation(tx_buffer_.data(), tx_buffer_.size(), unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      sockaddr_storage sa{};
      socklen_t len = 0;
      to_sockaddr(from, sa, len);
      sockaddr_storage la{};
      socklen_t llen = 0;
      to_sockaddr(local_, la, llen);
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&la), llen}, {reinterpret_cast<sockaddr*>(&sa), len}, nullptr};
      send({tx_buffer_.data(), static_cast<std::size_t>(n)}, path);
    }
    return;
  }
  if (rv != 0) return;  // not QUIC: dropped
  auto it = routes_.find(cid_key(vc.dcid, vc.dcidlen));
  if (it != routes_.end()) {
    auto target = it->second;  // a close below may drop the route
    read_into(target, packet, from);
    return;
  }
  if (!server_) return;
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, packet.data(), packet.size()) != 0) return;
  accept_initial(packet, from, hd);
}

void EndpointCore::accept_initial(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from,
                                  const ngtcp2_pkt_hd& hd) {
  std::erase_if(accept_queue_, [](const auto& c) { return c->phase == Phase::Gone; });
  if (!accepting_ || from.protocol() != local_.protocol()) return;
  const auto handshaking = static_cast<std::size_t>(
      std::ranges::count_if(accept_queue_, [](const auto& c) { return c->phase == Phase::Handshaking; }));
  // Further attempts wait outside until the application takes some.
  if (accept_queue_.size() - handshaking >= ACCEPT_QUEUE_LIMIT || handshaking >= HANDSHAKE_LIMIT) return;

  sockaddr_storage from_sa{};
  socklen_t from_len = 0;
  to_sockaddr(from, from_sa, from_len);
  std::optional<ngtcp2_cid> original_dcid;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(RETRY_TOKEN_LIFETIME);
    if (ngtcp2_crypto_verify_retry_token(&odcid, hd.token, hd.tokenlen, retry_secret_.data(), retry_secret_.size(),
                                         hd.version, reinterpret_cast<const sockaddr*>(&from_sa), from_len,
                                         &hd.dcid, static_cast<ngtcp2_duration>(lifetime.count()),
                                         timestamp()) != 0) {
      return;  // forged, stale or from another address
    }
    original_dcid = odcid;
  } else if (handshaking >= RETRY_THRESHOLD) {
    send_retry(from, hd);
    return;
  }

  auto made = new_state(from, server_->transport);
  if (!made) return;
  auto c = std::move(made).value();
  c->is_server = true;
  c->server_tls = server_->tls;

  ngtcp2_cid scid{};
  scid.datalen = CID_LEN;
  random_bytes(scid.data, CID_LEN);
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  fill_settings(settings, params, *c->transport);
  settings.handshake_timeout = std::min<ngtcp2_duration>(
      settings.handshake_timeout,
      static_cast<ngtcp2_duration>(std::chrono::nanoseconds(SERVER_HANDSHAKE_TIMEOUT).count()));
  settings.token = hd.token;
  settings.tokenlen = hd.tokenlen;
  params.original_dcid_present = 1;
  if (original_dcid) {
    settings.token_type = NGTCP2_TOKEN_TYPE_RETRY;
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
  } else {
    params.original_dcid = hd.dcid;
  }
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c->local_sa), c->local_len},
                   {reinterpret_cast<sockaddr*>(&c->remote_sa), c->remote_len},
                   nullptr};
  auto callbacks = make_callbacks(true);
  ngtcp2_conn* raw = nullptr;
  if (ngtcp2_conn_server_new(&raw, &hd.scid, &scid, &path, hd.version, &callbacks, &settings, &params, nullptr,
                             c.get()) != 0) {
    return;
  }
  c->conn.reset(raw);
  auto session = c->server_tls->new_session(&c->conn_ref);
  if (!session) return;
  c->tls = std::move(session).value();
  ngtcp2_conn_set_tls_native_handle(raw, c->tls.get());
  if (c->transport->keep_alive) {
    ngtcp2_conn_set_keep_alive_timeout(
        raw, static_cast<ngtcp2_duration>(std::chrono::nanoseconds(*c->transport->keep_alive).count()));
  }
  connections_.push_back(c);
  for (const ngtcp2_cid* id : std::array<const ngtcp2_cid*, 2>{&scid, &hd.dcid}) {
    auto key = cid_key(id->data, id->datalen);
    routes_[key] = c;
    c->cids.push_back(key);
  }
  accept_queue_.push_back(c);
  accept_waiters_.notify_all();
  read_into(c, packet, from);
}

void EndpointCore::send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  to_sockaddr(from, sa, len);
  ngtcp2_cid scid{};
  scid.datalen = CID_LEN;
  random_bytes(scid.data, CID_LEN);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(token.data(), retry_secret_.data(), retry_secret_.size(),
                                                           hd.version, reinterpret_cast<const sockaddr*>(&sa), len,
                                                           &scid, &hd.dcid, timestamp());
  if (tokenlen < 0) return;
  const auto n = ngtcp2_crypto_write_retry(tx_buffer_.data(), tx_buffer_.size(), hd.version, &hd.scid, &scid,
                                           &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  (void)socket_->send_packet({tx_buffer_.data(), static_cast<std::size_t>(n)}, from);
}

void EndpointCore::read_into(const std::shared_ptr<ConnectionState>& state, std::span<const std::uint8_t> packet,
                             const asio::ip::udp::endpoint& from) {
  auto& c = *state;
  if (c.phase == Phase::Gone) return;
  if (c.phase == Phase::Closing) {
    // The peer has not seen our close yet.
    if (!c.close_packet.empty()) {
      ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local_sa), c.local_len},
                       {reinterpret_cast<sockaddr*>(&c.remote_sa), c.remote_len},
                       nullptr};
      send(c.close_packet, path);
    }
    return;
  }
  sockaddr_storage sa{};
  socklen_t len = 0;
  to_sockaddr(from, sa, len);
  ngtcp2_path path{{reinterpret_cast<sockaddr*>(&c.local_sa), c.local_len},
                   {reinterpret_cast<sockaddr*>(&sa), len},
                   nullptr};
  ngtcp2_pkt_info pi{};
  int rv = ngtcp2_conn_read_pkt(c.conn.get(), &path, &pi, packet.data(), packet.size(), timestamp());
  if (rv == 0) {
    c.dirty = true;
    refresh_stats(c);
    if (c.handshake_done && !c.handshake_announced) {
      c.handshake_announced = true;
      accept_waiters_.notify_all();
    }
    return;
  }
  if (rv == NGTCP2_ERR_DRAINING) {
    const ngtcp2_ccerr* ccerr = ngtcp2_conn_get_ccerr(c.conn.get());
    CloseReason reason;
    reason.code = ccerr->error_code;
    // Copied now: the library's buffer does not outlive the connection.
    reason.reason.assign(reinterpret_cast<const char*>(ccerr->reason), ccerr->reasonlen);
    reason.kind = ccerr->type == NGTCP2_CCERR_TYPE_APPLICATION ? CloseReason::Kind::ApplicationClosed
                                                               : CloseReason::Kind::TransportClosed;
    remove(state, reason);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    remove(state, CloseReason{CloseReason::Kind::Reset, 0, {}});
    return;
  }
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    const std::uint8_t alert = ngtcp2_conn_get_tls_alert(c.conn.get());
    ngtcp2_ccerr_set_tls_alert(&ccerr, alert, nullptr, 0);
    std::string text = c.tls_failure.value_or(
        std::string("TLS el sıkışması başarısız: ") +
        gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert)));
    c.close_reason = CloseReason{CloseReason::Kind::LocalError, ccerr.error_code, std::move(text)};
    write_close(c, ccerr);
    return;
  }
  fail_local(c, rv);
}

void EndpointCore::fail_local(ConnectionState& c, int liberr) {
  ngtcp2_ccerr ccerr;
  ngtcp2_ccerr_default(&ccerr);
  ngtcp2_ccerr_set_liberr(&ccerr, liberr, nullptr, 0);
  if (!c.close_reason) {
    c.close_reason = CloseReason{CloseReason::Kind::LocalError, ccerr.error_code, ngtcp2_strerror(liberr)};
  }
  write_close(c, ccerr);
}

void EndpointCore::write_close(ConnectionState& c, const ngtcp2_ccerr& ccerr) {
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  auto n = ngtcp2_conn_write_connection_close(c.conn.get(), &ps.path, &pi, tx_buffer_.data(), tx_buffer_.size(),
                                              &ccerr, timestamp());
  if (n > 0) {
    c.close_packet.assign(tx_buffer_.data(), tx_buffer_.data() + n);
    send(c.close_packet, ps.path);
  }
  c.phase = Phase::Closing;
  // Three PTOs to answer stray packets with the close again.
  c.close_deadline = timestamp() + 3 * ngtcp2_conn_get_pto(c.conn.get());
  c.events.notify_all();
  accept_waiters_.notify_all();
}

void EndpointCore::apply_requests(ConnectionState& c) {
  ngtcp2_conn* conn = c.conn.get();
  if (c.connection_credit > 0) {
    ngtcp2_conn_extend_max_offset(conn, c.connection_credit);
    c.connection_credit = 0;
  }
  if (c.remote_bidi_credit > 0) {
    ngtcp2_conn_extend_max_streams_bidi(conn, c.remote_bidi_credit);
    c.remote_bidi_credit = 0;
  }
  if (c.remote_uni_credit > 0) {
    ngtcp2_conn_extend_max_streams_uni(conn, c.remote_uni_credit);
    c.remote_uni_credit = 0;
  }
  for (auto& [id, s] : c.streams) {
    if (s->credit > 0) {
      ngtcp2_conn_extend_max_stream_offset(conn, id, s->credit);
      s->credit = 0;
    }
    if (s->reset_request) {
      ngtcp2_conn_shutdown_stream_write(conn, 0, id, *s->reset_request);
      s->reset_request.reset();
    }
    if (s->stop_request && !s->fin_received) {
      ngtcp2_conn_shutdown_stream_read(conn, 0, id, *s->stop_request);
    }
    s->stop_request.reset();
    s->send_blocked = false;
  }
}

void EndpointCore::write_connection(const std::shared_ptr<ConnectionState>& state) {
  auto& c = *state;
  c.dirty = false;
  if (c.phase == Phase::Gone || c.phase == Phase::Closing || !c.conn) {
    arm_timer(state);
    return;
  }
  apply_requests(c);
  if (c.close_request) {
    c.dgram_tx.clear();  // unreliable anyway; the close should not wait behind them
    c.dgram_tx_bytes = 0;
  }

  ngtcp2_conn* conn = c.conn.get();
  const ngtcp2_tstamp ts = timestamp();
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const std::size_t max_payload = tx_buffer_.size();
  std::uint8_t* buf = tx_buffer_.data();
  int packets = 0;
  auto next_stream = [&]() -> StreamState* {
    for (auto& [id, s] : c.streams) {
      if (s->has_send && !s->send_blocked && !s->send_stopped && s->has_unwritten()) return s.get();
    }
    return nullptr;
  };

  while (packets < PACKETS_PER_FLUSH) {
    StreamState* stream = next_stream();
    const bool datagram_turn = !c.dgram_tx.empty() && (stream == nullptr || !c.prefer_stream);
    c.prefer_stream = !c.prefer_stream;
    ngtcp2_ssize n = 0;

    if (datagram_turn) {
      auto& d = c.dgram_tx.front();
      ngtcp2_vec v{d.bytes.data(), d.bytes.size()};
      int accepted = 0;
      // An empty payload goes as no vector: ngtcp2 asserts on empty ones.
      n = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buf, max_payload, &accepted,
                                      NGTCP2_WRITE_DATAGRAM_FLAG_MORE, d.id, &v, d.bytes.empty() ? 0 : 1, ts);
      auto pop = [&] {
        c.dgram_tx_bytes -= d.bytes.size();
        c.dgram_tx.pop_front();
      };
      if (n == NGTCP2_ERR_WRITE_MORE) {
        pop();
        continue;
      }
      if (n == NGTCP2_ERR_INVALID_STATE || n == NGTCP2_ERR_INVALID_ARGUMENT) {
        pop();  // the peer cannot take it: dropped like a lost datagram
        continue;
      }
      if (n < 0) {
        fail_local(c, static_cast<int>(n));
        break;
      }
      if (accepted) pop();
      if (n == 0) {
        if (!accepted && c.max_datagram && d.bytes.size() > *c.max_datagram) {
          pop();  // the path shrank below it; it would never fit
          continue;
        }
        break;  // congestion or pacing: the timer brings us back
      }
    } else {
      std::int64_t id = -1;
      std::array<ngtcp2_vec, 16> vecs{};
      std::size_t nvec = 0;
      std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
      if (stream) {
        id = stream->id;
        for (std::size_t i = stream->write_index; i < stream->chunks.size() && nvec < vecs.size(); ++i) {
          auto& chunk = stream->chunks[i];
          const std::uint64_t start = std::max(stream->written, chunk.offset);
          const std::uint64_t end = chunk.offset + chunk.bytes.size();
          if (start >= end) continue;
          vecs[nvec++] = ngtcp2_vec{chunk.bytes.data() + (start - chunk.offset), static_cast<std::size_t>(end - start)};
        }
        // FIN rides along once every remaining byte is in this call.
        std::uint64_t total = 0;
        for (std::size_t i = 0; i < nvec; ++i) total += vecs[i].len;
        if (stream->fin_queued && stream->written + total == stream->queued) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize accepted = -1;
      n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_payload, &accepted, flags, id, vecs.data(), nvec,
                                    ts);
      auto advance = [&] {
        if (!stream || accepted < 0) return;
        stream->written += static_cast<std::uint64_t>(accepted);
        while (stream->write_index < stream->chunks.size()) {
          auto& chunk = stream->chunks[stream->write_index];
          if (chunk.offset + chunk.bytes.size() > stream->written) break;
          ++stream->write_index;
        }
        if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && stream->written == stream->queued) stream->fin_written = true;
      };
      if (n == NGTCP2_ERR_WRITE_MORE) {
        advance();
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        stream->send_blocked = true;
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND) {
        if (!stream->send_stopped) stream->send_stopped = 0;
        continue;
      }
      if (n < 0) {
        fail_local(c, static_cast<int>(n));
        break;
      }
      advance();
      if (n == 0) break;
    }
    send({buf, static_cast<std::size_t>(n)}, ps.path);
    ++packets;
  }
  if (c.phase != Phase::Closing) ngtcp2_conn_update_pkt_tx_time(conn, ts);
  bool unsent = false;
  for (auto& [id, st] : c.streams) {
    if (st->has_send && !st->send_blocked && !st->send_stopped && st->has_unwritten()) unsent = true;
  }
  // Stream data queued before a close goes out first; while pacing or the
  // congestion window holds some back, the close waits a few timer turns.
  if (c.close_request && c.phase != Phase::Closing && unsent && c.close_deferrals < MAX_CLOSE_DEFERRALS) {
    ++c.close_deferrals;
  } else if (c.close_request && c.phase != Phase::Closing) {
    auto [code, reason] = *c.close_request;
    c.close_request.reset();
    ngtcp2_ccerr ccerr;
    ngtcp2_ccerr_default(&ccerr);
    ngtcp2_ccerr_set_application_error(&ccerr, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                       reason.size());
    c.close_reason = CloseReason{CloseReason::Kind::LocallyClosed, code, reason};
    write_close(c, ccerr);
  } else if (packets >= PACKETS_PER_FLUSH) {
    mark_dirty(c);
  }
  refresh_stats(c);
  c.events.notify_all();
  arm_timer(state);
}

void EndpointCore::refresh_stats(ConnectionState& c) {
  if (!c.conn) return;
  ngtcp2_conn_info info;
  ngtcp2_conn_get_conn_info(c.conn.get(), &info);
  c.stats.rtt = std::chrono::nanoseconds(info.smoothed_rtt);
  c.stats.lost_packets = c.lost_packets;
  const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(c.conn.get());
  if (remote == nullptr || remote->max_datagram_frame_size == 0) {
    c.max_datagram.reset();
    return;
  }
  const std::size_t path_max = ngtcp2_conn_get_path_max_tx_udp_payload_size(c.conn.get());
  const ngtcp2_cid* dcid = ngtcp2_conn_get_dcid(c.conn.get());
  const std::size_t overhead = 1 + dcid->datalen + MAX_PKT_NUM_LEN + AEAD_TAG_LEN + DATAGRAM_FRAME_OVERHEAD;
  std::size_t by_path = path_max > overhead ? path_max - overhead : 0;
  std::size_t by_peer = remote->max_datagram_frame_size > DATAGRAM_FRAME_OVERHEAD
                            ? static_cast<std::size_t>(remote->max_datagram_frame_size) - DATAGRAM_FRAME_OVERHEAD
                            : 0;
  c.max_datagram = std::min(by_path, by_peer);
}

void EndpointCore::arm_timer(const std::shared_ptr<ConnectionState>& state) {
  auto& c = *state;
  if (c.phase == Phase::Gone || !c.conn) return;
  const ngtcp2_tstamp expiry = c.phase == Phase::Closing ? c.close_deadline : ngtcp2_conn_get_expiry(c.conn.get());
  if (expiry == c.armed) return;
  c.armed = expiry;
  if (expiry == UINT64_MAX) {
    c.timer->cancel();
    return;
  }
  c.timer->expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  std::weak_ptr<ConnectionState> weak = state;
  std::weak_ptr<EndpointCore> core = shared_from_this();
  c.timer->async_wait([core, weak, timer = c.timer](std::error_code ec) {
    if (ec) return;
    auto self = core.lock();
    auto s = weak.lock();
    if (self && s) self->on_timer(s);
  });
}

void EndpointCore::on_timer(const std::shared_ptr<ConnectionState>& state) {
  std::lock_guard lock(mutex);
  auto& c = *state;
  c.armed = UINT64_MAX;
  if (c.phase == Phase::Gone) return;
  const ngtcp2_tstamp now = timestamp();
  if (c.phase == Phase::Closing) {
    if (now >= c.close_deadline) {
      remove(state, std::nullopt);
    } else {
      arm_timer(state);
    }
    return;
  }
  int rv = ngtcp2_conn_handle_expiry(c.conn.get(), now);
  if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    remove(state, CloseReason{CloseReason::Kind::TimedOut, 0, {}});
    return;
  }
  if (rv != 0) {
    fail_local(c, rv);
    arm_timer(state);
    return;
  }
  write_connection(state);
}

void EndpointCore::flush_dirty() {
  std::lock_guard lock(mutex);
  flush_scheduled_ = false;
  if (stopped_) return;
  for (auto& c : std::vector(connections_)) {
    if (c->dirty) write_connection(c);
  }
  maybe_shutdown();
}

void EndpointCore::remove(std::shared_ptr<ConnectionState> state, std::optional<CloseReason> reason) {
  auto& c = *state;
  if (c.phase == Phase::Gone) return;
  if (!c.close_reason) c.close_reason = reason.value_or(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}});
  c.phase = Phase::Gone;
  for (auto& key : c.cids) {
    auto it = routes_.find(key);
    if (it != routes_.end() && it->second == state) routes_.erase(it);
  }
  c.cids.clear();
  c.timer->cancel();
  for (auto& [id, s] : c.streams) s->closed = true;
  std::erase(connections_, state);
  c.events.notify_all();
  accept_waiters_.notify_all();
  maybe_shutdown();
}

void EndpointCore::send(std::span<const std::uint8_t> packet, const ngtcp2_path& path) {
  if (!socket_) return;
  // A failed send is a lost packet; loss recovery takes it from there.
  (void)socket_->send_packet(packet, from_sockaddr(path.remote));
}

void EndpointCore::maybe_shutdown() {
  if (stopped_ || user_alive_ || !connections_.empty()) return;
  stopped_ = true;
  accept_waiters_.notify_all();
  socket_.reset();  // releases a virtual socket's queues at once
}

}  // namespace vesk::quic_detail

namespace vesk {

using quic_detail::EndpointCore;

Result<Connecting> Endpoint::connect(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                     std::string_view server_name) {
  if (!handle_) return Error("endpoint yok");
  return handle_->core->connect(config, remote, server_name);
}

void Endpoint::close(std::uint64_t code, std::string_view reason) {
  if (handle_) handle_->core->close_all(code, reason);
}

asio::awaitable<void> Endpoint::closes_sent() const {
  if (!handle_) co_return;
  auto core = handle_->core;
  co_await core->closes_sent();
}

asio::ip::udp::endpoint Endpoint::local_address() const {
  return handle_ ? handle_->core->local_address() : asio::ip::udp::endpoint();
}

asio::awaitable<Result<Connection>> Connecting::established() {
  auto& ref = *connection_.ref_;
  auto& core = ref.core();
  auto& state = ref.state();
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (state.phase == quic_detail::Phase::Established) co_return connection_;
      if (state.phase != quic_detail::Phase::Handshaking) co_return quic_detail::connection_error(state);
    }
    co_await state.events.wait(core.mutex, [&] { return state.phase != quic_detail::Phase::Handshaking; });
  }
}

asio::awaitable<Result<Connection>> accept_connection(Endpoint& endpoint) {
  if (!endpoint.handle_) co_return Error("gelen bağlantı yok");
  auto core = endpoint.handle_->core;
  auto accepted = co_await core->accept();
  co_return accepted;
}

Result<Endpoint> client_endpoint(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& local) {
  auto provider = default_crypto_provider();
  auto socket = bind_udp_socket(executor, local);
  if (!socket) return std::move(socket).error().context("istemci endpoint");
  return client_endpoint_on(executor, std::move(socket).value());
}

Result<Endpoint> server_endpoint(const asio::any_io_executor& executor, const Identity& identity,
                                 const asio::ip::udp::endpoint& local) {
  VESK_TRY_ASSIGN(auto config, server_config(identity));
  auto socket = bind_udp_socket(executor, local);
  if (!socket) return std::move(socket).error().context("sunucu endpoint");
  return server_endpoint_on(executor, std::move(config), std::move(socket).value());
}

Result<Endpoint> client_endpoint_on(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket) {
  if (!socket) return Error("soket yok");
  return EndpointCore::open(executor, std::move(socket), std::nullopt);
}

Result<Endpoint> server_endpoint_on(const asio::any_io_executor& executor, ServerConfig config,
                                    std::shared_ptr<DatagramSocket> socket) {
  if (!socket) return Error("soket yok");
  if (!config.tls) return Error("sunucu yapılandırması yok");
  return EndpointCore::open(executor, std::move(socket), std::move(config));
}

}  // namespace vesk
