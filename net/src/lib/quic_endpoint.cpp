// An endpoint: its socket and read loop, routing packets to connections by
// connection id, the client's connection start, and the application-side
// bookkeeping of handles and closes.

#include "net/src/lib/quic_endpoint.h"

#include <algorithm>

#include "net/src/lib/quic_core.h"
#include "net/src/lib/quic_setup.h"
#include "net/src/lib/quic_support.h"
#include "net/src/lib/udp_socket.h"

namespace vesk::quic_detail {

// Once remove() has run, close_reason is set and gives the specific error. The generic text covers
// a state with no recorded reason.
Error connection_error(const ConnectionState& state) {
  if (state.close_reason) return state.close_reason->to_error();
  return Error("bağlantı kapandı");
}

ConnectionRef::ConnectionRef(std::shared_ptr<EndpointCore> core, std::shared_ptr<ConnectionState> state)
    : core_(std::move(core)), state_(std::move(state)) {
  // The handle count is guarded by the core's mutex, which this constructor takes itself. That is
  // why connect() builds its ref only after leaving its own locked block.
  std::lock_guard lock(core_->mutex);
  ++state_->handles;
}

ConnectionRef::~ConnectionRef() { core_->release_connection(state_); }

// local_ is read through socket_, so socket_ must be initialised before it and must not be null.
// Without a caller's refusal log the endpoint creates its own.
EndpointCore::EndpointCore(const asio::any_io_executor& executor,
                           std::shared_ptr<DatagramSocket> socket,
                           std::optional<ServerConfig> server, std::shared_ptr<RefusalLog> refusals)
    : strand_(asio::make_strand(context_executor(executor))),
      socket_(std::move(socket)),
      local_(socket_->local_address()),
      server_(std::move(server)),
      refusals_(refusals ? std::move(refusals) : std::make_shared<RefusalLog>()),
      rx_buffer_(65'536),
      tx_buffer_(2048) {
  random_bytes(retry_secret_.data(), retry_secret_.size());
}

EndpointCore::~EndpointCore() = default;

Endpoint EndpointCore::open(const asio::any_io_executor& executor,
                            std::shared_ptr<DatagramSocket> socket,
                            std::optional<ServerConfig> server,
                            std::shared_ptr<RefusalLog> refusals) {
  auto core = std::make_shared<EndpointCore>(executor, std::move(socket), std::move(server),
                                             std::move(refusals));
  // start() uses shared_from_this(), so it can run only once a shared_ptr owns the core, not from
  // the constructor.
  core->start();
  return Endpoint(std::make_shared<Endpoint::Handle>(std::move(core)));
}

void EndpointCore::start() {
  asio::post(strand_, [self = shared_from_this()] { self->on_readable(); });
}

// Call with the mutex held. The flag tells flush_dirty() which connections have something to
// write.
void EndpointCore::mark_dirty(ConnectionState& state) {
  state.dirty = true;
  schedule_flush_locked();
}

void EndpointCore::schedule_flush_locked() {
  // Marks made before the flush runs share one pass: three mark_dirty() calls in a row post a
  // single flush_dirty(), which clears the flag when it starts.
  if (flush_scheduled_ || stopped_) return;
  flush_scheduled_ = true;
  asio::post(strand_, [self = shared_from_this()] { self->flush_dirty(); });
}

// routes_ stores shared pointers, so the owning entry for `state` is looked up in connections_
// first. A state that has not been adopted yet gets no route.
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

void EndpointCore::adopt(const std::shared_ptr<ConnectionState>& c, std::initializer_list<ngtcp2_cid> cids) {
  connections_.push_back(c);
  for (const auto& cid : cids) {
    routes_[cid_key(cid)] = c;
    // The keys are kept on the connection too, so that remove() can erase its routes without
    // scanning the whole table.
    c->cids.push_back(cid_key(cid));
  }
}

void EndpointCore::remove_cid(const ngtcp2_cid& cid) { routes_.erase(cid_key(cid)); }

Result<Connecting> EndpointCore::connect(const ClientConfig& config, const asio::ip::udp::endpoint& remote,
                                         std::string_view server_name) {
  if (!config.tls) return Error("istemci yapılandırması yok");
  // An IPv4 socket cannot send to an IPv6 address or the other way round, so a mismatch fails
  // here, before any state is built.
  if (remote.protocol() != local_.protocol()) return Error("adres ailesi yerel sokete uymuyor");
  std::shared_ptr<ConnectionState> c;
  {
    std::lock_guard lock(mutex);
    if (stopped_ || !user_alive_) return Error("endpoint kapalı");
    VESK_TRY_ASSIGN(c, new_state(remote, config.transport));
    c->client_tls = config.tls;

    const ngtcp2_cid dcid = random_cid(), scid = random_cid();
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    fill_settings(settings, params, *c->transport);
    VESK_TRY(start_conn(*c, dcid, scid, NGTCP2_PROTO_VER_V1, settings, params, server_name));
    // Adopted only after start_conn() succeeded, so a failed start leaves neither a route nor a
    // list entry behind. Only `scid` is routed, because the peer addresses its packets to the id
    // we chose; `dcid` is merely our first name for the peer.
    adopt(c, {scid});
    // Nothing has been sent so far; the flush this schedules gives the connection its first chance
    // to write.
    mark_dirty(*c);
  }
  auto ref = std::make_shared<ConnectionRef>(shared_from_this(), c);
  return Connecting(Connection(std::move(ref)));
}

void EndpointCore::close_all(std::uint64_t code, std::string_view reason) {
  std::lock_guard lock(mutex);
  accepting_ = false;
  for (auto& c : connections_) {
    // The first close wins: a connection with a pending request or a recorded reason keeps its own
    // code and text.
    if (!c->close_request && !c->close_reason) {
      c->close_request.emplace(code, std::string(reason));
      mark_dirty(*c);
    }
  }
  accept_waiters_.notify_all();
}

asio::awaitable<void> EndpointCore::closes_sent() {
  // Keeps the core alive while this coroutine is suspended, even if the last handle goes
  // meanwhile.
  auto self = shared_from_this();
  // Reads shared state, so it needs the mutex. With no connections all_of is true and the wait
  // ends at once.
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

// From here on connect() refuses and maybe_shutdown() may stop the endpoint. Connections already
// accepted are not closed here; they last until their own handles go or they end otherwise.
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
  // With no connections left there may be no flush or packet to trigger the shutdown check, so one
  // is posted. Any flush requested above was posted earlier and runs before it.
  if (!stopped_) {
    asio::post(strand_, [self = shared_from_this()] {
      std::lock_guard lock(self->mutex);
      self->maybe_shutdown();
    });
  }
}

void EndpointCore::release_connection(const std::shared_ptr<ConnectionState>& state) {
  std::lock_guard lock(mutex);
  // Only the last handle closes the connection, with code 0 and no reason. The state stays in
  // connections_ until remove(), so the close can still be written.
  if (--state->handles > 0) return;
  if (!state->close_request && !state->close_reason) {
    state->close_request.emplace(0, std::string());
    mark_dirty(*state);
  }
}

void EndpointCore::on_readable() {
  std::lock_guard lock(mutex);
  if (stopped_ || !socket_) return;
  // The socket may hold on to `wake`, and the core owns the socket. A strong pointer in the
  // callback would form a cycle that keeps both alive.
  std::weak_ptr<EndpointCore> weak = shared_from_this();
  auto wake = [weak, strand = strand_] {
    if (auto self = weak.lock()) asio::post(strand, [self] { self->on_readable(); });
  };
  // Reads at most PACKETS_PER_FLUSH datagrams per pass, so a busy socket cannot keep the strand
  // and the mutex to itself.
  for (int i = 0; i < PACKETS_PER_FLUSH; ++i) {
    if (stopped_ || !socket_) return;  // the last connection went with that packet
    auto received = socket_->receive_packet(rx_buffer_, wake);
    if (!received) {
      // The socket is gone for good (the tunnel's pump ended, ...).
      CloseReason reason{CloseReason::Kind::EndpointGone, 0, received.error().message()};
      // remove() erases from connections_, so the loop walks a copy.
      auto all = connections_;
      for (auto& c : all) remove(c, reason);
      stopped_ = true;
      accept_waiters_.notify_all();
      return;
    }
    // The queue is empty. Replies are written after the batch rather than per packet, and the next
    // pass comes from `wake`, not from a new post.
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

// Runs with the mutex held. A packet for a known id goes to its connection; of the rest, a server
// takes those that can open a connection and a client drops all.
void EndpointCore::handle_packet(std::span<const std::uint8_t> packet, const asio::ip::udp::endpoint& from) {
  if (packet.empty()) return;  // ngtcp2 asserts on an empty datagram
  ngtcp2_version_cid vc{};
  // Short-header packets do not carry the length of their connection id, so the parser is told
  // CID_LEN, the length random_cid() gives our ids.
  int rv = ngtcp2_pkt_decode_version_cid(&vc, packet.data(), packet.size(), CID_LEN);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    if (!server_ || !accepting_) return;
    std::uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    std::uint8_t unused = 0;
    random_bytes(&unused, 1);
    // The ids are swapped: the client's source id becomes the destination of the reply, which lets
    // the client match it to its attempt.
    auto n = ngtcp2_pkt_write_version_negotiation(tx_buffer_.data(), tx_buffer_.size(), unused, vc.scid,
                                                  vc.scidlen, vc.dcid, vc.dcidlen, versions, 1);
    if (n > 0) {
      sockaddr_storage sa{};
      socklen_t len = 0;
      to_sockaddr(from, sa, len);
      sockaddr_storage la{};
      socklen_t llen = 0;
      to_sockaddr(local_, la, llen);
      // No connection exists to supply a path, so one is built by hand. send() uses only its
      // remote half.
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

void EndpointCore::flush_dirty() {
  std::lock_guard lock(mutex);
  // Cleared before the writes, so a mark_dirty() made during them can schedule another pass
  // instead of being lost.
  flush_scheduled_ = false;
  if (stopped_) return;
  for (auto& c : std::vector(connections_)) {
    if (c->dirty) write_connection(c);
  }
  maybe_shutdown();
}

// `state` is taken by value because the caller's reference may be an element of connections_,
// which is erased below. Call with the mutex held; a second call finds the phase Gone and does
// nothing.
void EndpointCore::remove(std::shared_ptr<ConnectionState> state, std::optional<CloseReason> reason) {
  auto& c = *state;
  if (c.phase == Phase::Gone) return;
  // A reason recorded earlier is kept. Without one, the caller's reason is used, or LocallyClosed
  // if it gave none.
  if (!c.close_reason) c.close_reason = reason.value_or(CloseReason{CloseReason::Kind::LocallyClosed, 0, {}});
  c.phase = Phase::Gone;
  for (auto& key : c.cids) {
    auto it = routes_.find(key);
    // A route is erased only if it still leads to this connection.
    if (it != routes_.end() && it->second == state) routes_.erase(it);
  }
  c.cids.clear();
  c.timer->cancel();
  // Streams are marked closed before the notification, so woken waiters already see the final
  // state.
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
  // The endpoint stops only when its user side is released and no connection remains; either alone
  // keeps the socket open.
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
  // The local copy keeps the core alive across the wait, even if this Endpoint is destroyed or
  // reassigned.
  auto core = handle_->core;
  co_await core->closes_sent();
}

asio::ip::udp::endpoint Endpoint::local_address() const {
  return handle_ ? handle_->core->local_address() : asio::ip::udp::endpoint();
}

asio::awaitable<Result<Connection>> Connecting::established() {
  // These references reach through connection_, so the Connecting must outlive the coroutine.
  auto& ref = *connection_.ref_;
  auto& core = ref.core();
  auto& state = ref.state();
  for (;;) {
    {
      std::lock_guard lock(core.mutex);
      if (state.phase == quic_detail::Phase::Established) co_return connection_;
      if (state.phase != quic_detail::Phase::Handshaking) co_return quic_detail::connection_error(state);
    }
    // The phase may change again between the wake-up and taking the lock, so the loop reads it
    // afresh under the mutex.
    co_await state.events.wait(core.mutex, [&] { return state.phase != quic_detail::Phase::Handshaking; });
  }
}

asio::awaitable<Result<Connection>> accept_connection(Endpoint& endpoint) {
  if (!endpoint.handle_) co_return Error("gelen bağlantı yok");
  auto core = endpoint.handle_->core;
  auto accepted = co_await core->accept();
  co_return accepted;
}

asio::awaitable<Result<Connection>> accept_established(Endpoint& endpoint) {
  if (!endpoint.handle_) co_return Error("gelen bağlantı yok");
  auto core = endpoint.handle_->core;
  // Passing true is the only difference from accept_connection(): failed handshakes are skipped
  // instead of returned.
  auto accepted = co_await core->accept(true);
  co_return accepted;
}

Result<Endpoint> client_endpoint(const asio::any_io_executor& executor, const asio::ip::udp::endpoint& local) {
  auto provider = default_crypto_provider();
  auto socket = bind_udp_socket(executor, local);
  if (!socket) return std::move(socket).error().context("istemci endpoint");
  return client_endpoint_on(executor, std::move(socket).value());
}

Result<Endpoint> server_endpoint(const asio::any_io_executor& executor, const Identity& identity,
                                 const asio::ip::udp::endpoint& local,
                                 std::shared_ptr<RefusalLog> refusals) {
  // Built before binding, so a bad identity fails without opening a socket and its error keeps its
  // own text.
  VESK_TRY_ASSIGN(auto config, server_config(identity));
  auto socket = bind_udp_socket(executor, local);
  if (!socket) return std::move(socket).error().context("sunucu endpoint");
  return server_endpoint_on(executor, std::move(config), std::move(socket).value(),
                            std::move(refusals));
}

Result<Endpoint> client_endpoint_on(const asio::any_io_executor& executor, std::shared_ptr<DatagramSocket> socket) {
  if (!socket) return Error("soket yok");
  // Without a server configuration, handle_packet() drops packets that match no known connection
  // id.
  return EndpointCore::open(executor, std::move(socket), std::nullopt);
}

Result<Endpoint> server_endpoint_on(const asio::any_io_executor& executor, ServerConfig config,
                                    std::shared_ptr<DatagramSocket> socket,
                                    std::shared_ptr<RefusalLog> refusals) {
  if (!socket) return Error("soket yok");
  if (!config.tls) return Error("sunucu yapılandırması yok");
  return EndpointCore::open(executor, std::move(socket), std::move(config), std::move(refusals));
}

}  // namespace vesk
