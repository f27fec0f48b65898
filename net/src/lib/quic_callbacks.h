#pragma once

// The trampolines ngtcp2 and GnuTLS call back into: each finds the
// ConnectionState behind its user data and records what happened there.

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

#include "net/src/lib/quic_core.h"

namespace vesk::quic_detail {

// The callback table of a client or a server connection.
ngtcp2_callbacks make_callbacks(bool server);

// The qlog writer: ngtcp2 keeps no running total of lost packets, so each
// one it reports is counted here.
void count_lost_packets(void* user_data, std::uint32_t flags, const void* data, std::size_t len);

// GnuTLS's certificate check on the client side: the pin.
int verify_server_certificate(gnutls_session_t session);

// The connection behind the crypto helper's reference.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref);

}  // namespace vesk::quic_detail
