// The server side of an endpoint: new connections from Initial packets,
// address validation with Retry once handshakes pile up or one source holds
// its share, refusals past the limits, and the accept queue.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "net/src/lib/peer_source.h"
#include "net/src/lib/quic_core.h"
#include "net/src/lib/quic_setup.h"
#include "net/src/lib/quic_support.h"

namespace vesk::quic_detail {
namespace {

// Whom a failed handshake is logged against: its source only once the client
// has shown it receives at that address.
std::string failed_handshake_source(const ConnectionState& c) {
  return c.address_proven ? c.source : std::string(UNPROVEN_SOURCE);
}

}  // namespace

asio::awaitable<Result<Connection>> EndpointCore::accept(bool skip_failed) {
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
    if (next->phase == Phase::Established)
      co_return Connection(std::make_shared<ConnectionRef>(self, next));
    if (skip_failed) {
      // Failed and timed-out handshakes come in floods that cost the server
      // nothing to make; they must neither hold up the next connection nor
      // flood the log.
      refusals_->refused(failed_handshake_source(*next), Refusal::HandshakeFailed);
      continue;
    }
    co_return connection_error(*next).context("handshake başarısız");
  }
}

void EndpointCore::accept_initial(std::span<const std::uint8_t> packet,
                                  const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  // A handshake that failed or timed out and is gone before anyone accepted
  // it is counted here, as accept() counts the ones it passes over.
  std::erase_if(accept_queue_, [&](const auto& c) {
    if (c->phase != Phase::Gone) return false;
    if (!c->handshake_done) refusals_->refused(failed_handshake_source(*c), Refusal::HandshakeFailed);
    return true;
  });
  if (!accepting_ || from.protocol() != local_.protocol()) return;
  std::string source = peer_source(from.address());
  std::size_t handshaking = 0;
  std::size_t unproven_here = 0;  // this source's handshakes from addresses it has not proven
  std::size_t proven_here = 0;    // and those it has (Retry token, or a completed handshake)
  for (const auto& c : accept_queue_) {
    const bool shaking = c->phase == Phase::Handshaking;
    if (shaking) ++handshaking;
    if (c->source != source) continue;
    if (shaking && !c->address_proven) {
      ++unproven_here;
    } else {
      ++proven_here;
    }
  }
  const bool queue_full = accept_queue_.size() - handshaking >= ACCEPT_QUEUE_LIMIT;

  sockaddr_storage from_sa{};
  socklen_t from_len = 0;
  to_sockaddr(from, from_sa, from_len);
  std::optional<ngtcp2_cid> original_dcid;
  if (hd.tokenlen > 0 && hd.token[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    const auto lifetime =
        std::chrono::duration_cast<std::chrono::nanoseconds>(RETRY_TOKEN_LIFETIME);
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token, hd.tokenlen, retry_secret_.data(), retry_secret_.size(), hd.version,
            reinterpret_cast<const sockaddr*>(&from_sa), from_len, &hd.dcid,
            static_cast<ngtcp2_duration>(lifetime.count()), timestamp()) != 0) {
      return;  // forged, stale or from another address
    }
    // The address is proven, so refusing it by its source is safe to count
    // and log. The client sends this Initial again and may get in later.
    if (proven_here >= SOURCE_HANDSHAKE_LIMIT) {
      refusals_->refused(source, Refusal::SourceHandshakes);
      return;
    }
    if (queue_full || handshaking >= HANDSHAKE_LIMIT || refuse_at_random(handshaking)) {
      refusals_->refused(source, Refusal::Handshakes);
      return;
    }
    original_dcid = odcid;
  } else if (handshaking >= RETRY_THRESHOLD || queue_full ||
             unproven_here >= SOURCE_HANDSHAKE_LIMIT || proven_here >= SOURCE_HANDSHAKE_LIMIT) {
    // Not refused outright: the address may be spoofed to use up another
    // peer's share, and the Retry costs no state.
    send_retry(from, hd);
    return;
  }

  auto made = new_state(from, server_->transport);
  if (!made) return;
  auto c = std::move(made).value();
  c->is_server = true;
  c->server_tls = server_->tls;
  c->source = std::move(source);
  c->address_proven = original_dcid.has_value();

  const ngtcp2_cid scid = random_cid();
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
  if (!start_conn(*c, hd.scid, scid, hd.version, settings, params, {})) return;
  adopt(c, {scid, hd.dcid});
  accept_queue_.push_back(c);
  accept_waiters_.notify_all();
  read_into(c, packet, from);
}

bool EndpointCore::refuse_at_random(std::size_t handshaking) {
  if (handshaking < HANDSHAKE_RANDOM_START) return false;
  std::uint32_t draw = 0;
  random_bytes(reinterpret_cast<std::uint8_t*>(&draw), sizeof draw);
  const double odds = static_cast<double>(handshaking - HANDSHAKE_RANDOM_START) /
                      static_cast<double>(HANDSHAKE_LIMIT - HANDSHAKE_RANDOM_START);
  return static_cast<double>(draw) / 4294967296.0 < odds;
}

void EndpointCore::send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  to_sockaddr(from, sa, len);
  const ngtcp2_cid scid = random_cid();
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const auto tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), retry_secret_.data(), retry_secret_.size(), hd.version,
      reinterpret_cast<const sockaddr*>(&sa), len, &scid, &hd.dcid, timestamp());
  if (tokenlen < 0) return;
  const auto n =
      ngtcp2_crypto_write_retry(tx_buffer_.data(), tx_buffer_.size(), hd.version, &hd.scid, &scid,
                                &hd.dcid, token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  (void)socket_->send_packet({tx_buffer_.data(), static_cast<std::size_t>(n)}, from);
}

}  // namespace vesk::quic_detail
