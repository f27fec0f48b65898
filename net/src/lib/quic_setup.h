#pragma once

// The one connection set-up both ends share: transport settings to ngtcp2's
// settings and parameters, the ngtcp2 connection and its TLS session.

#include <ngtcp2/ngtcp2.h>

#include <string_view>

#include "base/error.h"
#include "net/src/lib/quic_core.h"

namespace vesk::quic_detail {

// ngtcp2's settings and our transport parameters from `t`, defaults filled in.
void fill_settings(ngtcp2_settings& settings, ngtcp2_transport_params& params, const TransportSettings& t);

// Creates `c.conn` and its TLS session (the client's when `c.is_server` is
// false, checking the pin and naming `server_name`). `dcid` is the peer's id
// and `scid` ours.
Status start_conn(ConnectionState& c, const ngtcp2_cid& dcid, const ngtcp2_cid& scid, std::uint32_t version,
                  const ngtcp2_settings& settings, const ngtcp2_transport_params& params,
                  std::string_view server_name);

}  // namespace vesk::quic_detail
