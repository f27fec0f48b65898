#include "tests/veth/delay_forwarder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <deque>
#include <random>
#include <vector>

namespace vesk::test {
namespace {

using Clock = std::chrono::steady_clock;

struct Held {
  Clock::time_point due;
  std::vector<std::uint8_t> bytes;
};

sockaddr_in to_sockaddr(const asio::ip::udp::endpoint& e) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(e.port());
  a.sin_addr.s_addr = htonl(e.address().to_v4().to_uint());
  return a;
}

asio::ip::udp::endpoint from_sockaddr(const sockaddr_in& a) {
  return {asio::ip::address_v4(ntohl(a.sin_addr.s_addr)), ntohs(a.sin_port)};
}

// A non-blocking UDP socket on `address` with room for a keyframe's burst:
// the forwarder must not be the path's bottleneck.
UniqueFd bind_socket(asio::ip::address_v4 address, asio::ip::udp::endpoint& bound) {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd) return {};
  const int room = 8 << 20;
  // The forcing options need root, which veth tests have; the plain ones are the fallback.
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUFFORCE, &room, sizeof room) != 0)
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  sockaddr_in a = to_sockaddr({address, 0});
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return {};
  socklen_t length = sizeof a;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &length) != 0) return {};
  bound = from_sockaddr(a);
  return fd;
}

// One direction's datagrams and the delay they get now.
struct Way {
  std::deque<Held> queue;
  std::chrono::microseconds delay{0};
  Clock::time_point next_draw{};
};

// Draws `way`'s delay afresh once its time has come.
void redraw(Way& way, const ForwarderDelay& each_way, std::mt19937& random, Clock::time_point now) {
  if (each_way.jitter.count() == 0) {
    way.delay = each_way.base;
    return;
  }
  if (now < way.next_draw) return;
  std::uniform_int_distribution<std::int64_t> extra(0, each_way.jitter.count());
  way.delay = each_way.base + std::chrono::microseconds(extra(random));
  way.next_draw = now + each_way.redraw;
}

// Reads everything waiting on `fd` into `way`, due its delay from now but
// never before what came earlier; the sender of the last datagram goes to
// `from`.
void take_in(int fd, Way& way, std::optional<asio::ip::udp::endpoint>* from) {
  std::array<std::uint8_t, 65536> buffer{};
  for (;;) {
    sockaddr_in sender{};
    socklen_t length = sizeof sender;
    const ssize_t n = ::recvfrom(fd, buffer.data(), buffer.size(), 0,
                                 reinterpret_cast<sockaddr*>(&sender), &length);
    if (n < 0) return;
    if (from) *from = from_sockaddr(sender);
    auto due = Clock::now() + way.delay;
    if (!way.queue.empty()) due = std::max(due, way.queue.back().due);
    way.queue.push_back({due, {buffer.begin(), buffer.begin() + n}});
  }
}

// Sends what is due in `queue` from `fd` to `to`; a datagram the kernel
// refuses is lost, as on a real path.
std::uint64_t pass_due(int fd, std::deque<Held>& queue,
                       const std::optional<asio::ip::udp::endpoint>& to) {
  std::uint64_t sent = 0;
  const auto now = Clock::now();
  while (!queue.empty() && queue.front().due <= now) {
    if (to) {
      const sockaddr_in a = to_sockaddr(*to);
      ::sendto(fd, queue.front().bytes.data(), queue.front().bytes.size(), 0,
               reinterpret_cast<const sockaddr*>(&a), sizeof a);
      ++sent;
    }
    queue.pop_front();
  }
  return sent;
}

}  // namespace

std::unique_ptr<DelayForwarder> DelayForwarder::start(asio::ip::address_v4 address,
                                                      ForwarderDelay each_way) {
  asio::ip::udp::endpoint front_address;
  asio::ip::udp::endpoint back_address;
  UniqueFd front = bind_socket(address, front_address);
  UniqueFd back = bind_socket(address, back_address);
  if (!front || !back) return nullptr;
  return std::unique_ptr<DelayForwarder>(
      new DelayForwarder(std::move(front), std::move(back), front_address, each_way));
}

DelayForwarder::DelayForwarder(UniqueFd front, UniqueFd back, asio::ip::udp::endpoint front_address,
                               ForwarderDelay each_way)
    : front_(std::move(front)),
      back_(std::move(back)),
      front_address_(front_address),
      each_way_(each_way),
      thread_([this] { run(); }) {}

DelayForwarder::~DelayForwarder() {
  stop_.store(true);
  thread_.join();
}

void DelayForwarder::forward_to(const asio::ip::udp::endpoint& host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

void DelayForwarder::run() {
  Way up;    // viewer to host
  Way down;  // host to viewer
  std::mt19937 random(std::random_device{}());
  std::optional<asio::ip::udp::endpoint> viewer;
  while (!stop_.load()) {
    // Wake for the next datagram due or delay drawn, and at least every 20 ms to see stop_.
    auto wait = std::chrono::microseconds(20'000);
    const auto now = Clock::now();
    const auto until = [&](Clock::time_point at) {
      wait = std::min(wait, std::chrono::duration_cast<std::chrono::microseconds>(at - now));
    };
    for (const auto* way : {&up, &down}) {
      if (!way->queue.empty()) until(way->queue.front().due);
      if (each_way_.jitter.count() > 0) until(way->next_draw);
    }
    wait = std::max(wait, std::chrono::microseconds(0));
    std::array<pollfd, 2> fds{{{front_.get(), POLLIN, 0}, {back_.get(), POLLIN, 0}}};
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000),
                           static_cast<long>(wait.count() % 1'000'000 * 1000)};
    ::ppoll(fds.data(), fds.size(), &timeout, nullptr);
    const auto woke = Clock::now();
    redraw(up, each_way_, random, woke);
    redraw(down, each_way_, random, woke);
    take_in(front_.get(), up, &viewer);
    take_in(back_.get(), down, nullptr);
    std::optional<asio::ip::udp::endpoint> host;
    {
      std::lock_guard lock(mutex_);
      host = host_;
    }
    forwarded_ +=
        pass_due(back_.get(), up.queue, host) + pass_due(front_.get(), down.queue, viewer);
  }
}

}  // namespace vesk::test
