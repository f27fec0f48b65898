// The server side of an endpoint: new connections from Initial packets,
// address validation with Retry once handshakes pile up, and the accept queue.

#include <ngtcp2/ngtcp2_crypto.h>

#include <algorithm>
#include <array>

#include "net/src/lib/quic_core.h"
#include "net/src/lib/quic_setup.h"
#include "net/src/lib/quic_support.h"

namespace vesk::quic_detail {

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

void EndpointCore::send_retry(const asio::ip::udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  sockaddr_storage sa{};
  socklen_t len = 0;
  to_sockaddr(from, sa, len);
  const ngtcp2_cid scid = random_cid();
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

}  // namespace vesk::quic_detail
