#include "net/src/lib/quic_callbacks.h"

#include <string_view>

#include "net/src/lib/quic_buffers.h"
#include "net/src/lib/quic_support.h"

namespace vesk::quic_detail {
namespace {

ConnectionState& state_of(void* user_data) { return *static_cast<ConnectionState*>(user_data); }

// Each records what happened and wakes waiters; none calls back into ngtcp2.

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
  peer_opened_stream(state_of(user_data), id);
  return 0;
}

int on_recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                        const std::uint8_t* data, std::size_t len, void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto s = find_stream(c, id)) stream_data_received(c, *s, {data, len}, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

int on_acked_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t len,
                         void* user_data, void*) {
  auto& c = state_of(user_data);
  if (auto s = find_stream(c, id)) {
    stream_data_acked(*s, offset, len);
    c.events.notify_all();
  }
  return 0;
}

int on_stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t app_error_code,
                    void* user_data, void*) {
  stream_closed(state_of(user_data), id, app_error_code);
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
  datagram_received(state_of(user_data), {data, len});
  return 0;
}

int on_ack_datagram(ngtcp2_conn*, std::uint64_t id, void* user_data) {
  datagram_acked(state_of(user_data), id);
  return 0;
}

int on_lost_datagram(ngtcp2_conn*, std::uint64_t id, void* user_data) {
  datagram_lost(state_of(user_data), id);
  return 0;
}

int on_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* user_data) {
  auto& c = state_of(user_data);
  if (!c.close_reason) c.close_reason = CloseReason{CloseReason::Kind::Reset, 0, {}};
  return 0;
}

}  // namespace

ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
  return static_cast<ConnectionState*>(ref->user_data)->conn.get();
}

// ngtcp2 has no running total of lost packets; its qlog reports each one.
void count_lost_packets(void* user_data, std::uint32_t, const void* data, std::size_t len) {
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
  cb.ack_datagram = on_ack_datagram;
  cb.lost_datagram = on_lost_datagram;
  cb.recv_stateless_reset = on_stateless_reset;
  return cb;
}

}  // namespace vesk::quic_detail
