// Route table over rtnetlink, adapters over the interface list and getifaddrs.
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "app/src/main/network_tables.h"

namespace vesk {
namespace {

// Sole owner of a descriptor, closing it on every return path. Copying is deleted because two
// owners would close the same number twice. A negative value, from a failed socket call, is held
// but not closed.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// getifaddrs and if_nameindex allocate their lists in the C library, and each has its own release
// function; plain delete would be wrong.
struct IfAddrsDeleter {
  void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

struct NameIndexDeleter {
  void operator()(struct if_nameindex* list) const { if_freenameindex(list); }
};

// Codes meaning the kernel lacks the protocol. They set `nothing_found`, so callers report no
// address instead of a system error.
bool no_ipv4_stack(int code) { return code == EAFNOSUPPORT || code == EOPNOTSUPP || code == EPROTONOSUPPORT; }

// Reads the next datagram of the dump, growing the buffer to its size first.
ssize_t receive(int fd, std::vector<unsigned char>& buffer) {
  for (;;) {
    // MSG_PEEK leaves the datagram queued, and MSG_TRUNC returns its full length although no
    // buffer is given. Without this step a datagram larger than the buffer would lose its tail.
    const ssize_t size = recv(fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0 && errno == EINTR) continue;
    if (size < 0) return size;
    // The buffer only grows, so it may be longer than the datagram; the caller must parse by the
    // returned size.
    if (static_cast<std::size_t>(size) > buffer.size()) buffer.resize(static_cast<std::size_t>(size));
    const ssize_t got = recv(fd, buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

// Appends the rows of one RTM_NEWROUTE message: one per outgoing interface
// (several for a multipath route).
void add_rows(const nlmsghdr* msg, std::vector<RouteRow>& rows) {
  const auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(msg));
  if (rt->rtm_family != AF_INET) return;
  // This header field has only 8 bits. The RTA_TABLE attribute, when present, carries the full
  // 32-bit table number and overrides it.
  std::uint32_t table = rt->rtm_table;
  RouteRow row;
  std::vector<std::uint32_t> interfaces;
  int length = static_cast<int>(RTM_PAYLOAD(msg));
  for (const rtattr* attr = RTM_RTA(rt); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
    switch (attr->rta_type) {
      case RTA_TABLE:
        std::memcpy(&table, RTA_DATA(attr), sizeof table);
        break;
      case RTA_DST:
        if (RTA_PAYLOAD(attr) >= 4) std::memcpy(row.destination.data(), RTA_DATA(attr), 4);
        break;
      case RTA_OIF: {
        std::uint32_t index = 0;
        std::memcpy(&index, RTA_DATA(attr), sizeof index);
        interfaces.push_back(index);
        break;
      }
      case RTA_MULTIPATH: {
        auto* hop = static_cast<const rtnexthop*>(RTA_DATA(attr));
        int left = static_cast<int>(RTA_PAYLOAD(attr));
        // Checks that each hop has a whole header and fits in what is left; the minimum length
        // also guarantees progress. Two hops of 16 bytes take `left` from 32 to 16 to 0 and add
        // two interfaces.
        while (left >= static_cast<int>(sizeof(rtnexthop)) && hop->rtnh_len >= sizeof(rtnexthop) &&
               hop->rtnh_len <= left) {
          interfaces.push_back(static_cast<std::uint32_t>(hop->rtnh_ifindex));
          left -= NLMSG_ALIGN(hop->rtnh_len);
          hop = RTNH_NEXT(hop);
        }
        break;
      }
      default:
        break;
    }
  }
  // The local table holds the host's own addresses, not routes out.
  if (table == RT_TABLE_LOCAL) return;
  // Rows are made only now because the attributes may arrive in any order. A route with hops on
  // interfaces 2 and 3 yields two rows with the same destination; one that names no interface
  // yields none.
  for (std::uint32_t index : interfaces) {
    row.interface_index = index;
    rows.push_back(row);
  }
}

class LinuxNetworkTables final : public NetworkTables {
 public:
  TableResult<std::vector<RouteRow>> ipv4_routes() override {
    Fd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
    if (fd.get() < 0) return TableFailure{no_ipv4_stack(errno), errno};

    struct {
      nlmsghdr header;
      rtmsg body;
    } request{};
    // Counts the aligned netlink header plus the rtmsg; the kernel uses this length to find the
    // end of the request.
    request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
    request.header.nlmsg_type = RTM_GETROUTE;
    request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    request.header.nlmsg_seq = 1;
    request.body.rtm_family = AF_INET;
    if (send(fd.get(), &request, request.header.nlmsg_len, 0) < 0) return TableFailure{false, errno};

    std::vector<RouteRow> rows;
    std::vector<unsigned char> buffer(16384);
    // A dump may span several datagrams, each holding several messages. Only NLMSG_DONE returns
    // the rows, so a dump cut short by an error is not passed off as a complete table.
    for (;;) {
      const ssize_t got = receive(fd.get(), buffer);
      if (got < 0) return TableFailure{false, errno};
      if (got == 0) return TableFailure{false, EIO};
      int left = static_cast<int>(got);
      for (auto* msg = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(msg, left); msg = NLMSG_NEXT(msg, left)) {
        if (msg->nlmsg_type == NLMSG_DONE) return rows;
        if (msg->nlmsg_type == NLMSG_ERROR) {
          const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(msg));
          // Error 0 is an acknowledgement, not a failure.
          if (err->error == 0) continue;
          // The kernel sends negative errno values, so -EAFNOSUPPORT is turned back into
          // EAFNOSUPPORT.
          return TableFailure{no_ipv4_stack(-err->error), -err->error};
        }
        if (msg->nlmsg_type == RTM_NEWROUTE) add_rows(msg, rows);
      }
    }
  }

  TableResult<std::vector<Adapter>> adapters(AddressFamily family) override {
    std::unique_ptr<struct if_nameindex, NameIndexDeleter> names(if_nameindex());
    if (!names) return TableFailure{false, errno};
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return TableFailure{false, errno};
    // Takes ownership at once, so the list is freed however the function ends.
    std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);

    const int wanted = family == AddressFamily::V4 ? AF_INET : AF_INET6;
    std::vector<Adapter> result;
    // The array ends with an entry of index 0 and a null name. Walking it, rather than the address
    // list, sets the interface order and keeps interfaces that have no matching address.
    for (const struct if_nameindex* n = names.get(); n->if_index != 0 || n->if_name != nullptr; ++n) {
      Adapter adapter;
      adapter.interface_index = n->if_index;
      const std::string name = n->if_name;
      for (const ifaddrs* a = list.get(); a != nullptr; a = a->ifa_next) {
        // IPv4 aliases are listed under their label, "eth0:1".
        const std::string label = a->ifa_name ? a->ifa_name : "";
        // The colon keeps similar names apart: for "eth0" the labels "eth0" and "eth0:1" match,
        // "eth01" does not.
        if (label != name && label.rfind(name + ":", 0) != 0) continue;
        if (a->ifa_addr == nullptr) {
          // Kept as a family 0 record whichever family was asked for, so readers must check the
          // family before using the bytes.
          adapter.unicast.push_back(SocketAddress{});
          continue;
        }
        if (a->ifa_addr->sa_family != wanted) continue;
        SocketAddress address;
        address.family = wanted;
        if (wanted == AF_INET) {
          const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
          // The socket address is already in network byte order, so the bytes are copied
          // unswapped.
          std::memcpy(address.bytes.data(), &in->sin_addr, 4);
        } else {
          const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
          std::memcpy(address.bytes.data(), &in6->sin6_addr, 16);
        }
        adapter.unicast.push_back(address);
      }
      result.push_back(std::move(adapter));
    }
    return result;
  }
};

}  // namespace

std::unique_ptr<NetworkTables> system_network_tables() { return std::make_unique<LinuxNetworkTables>(); }

}  // namespace vesk
