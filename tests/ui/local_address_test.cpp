/*
 * Checks how local_ipv4 and default_route_addresses pick a machine's own address from a route
 * table and an adapter list. The first half feeds them fixed tables, so the outcome depends on the
 * rows alone. The second half builds real network namespaces with the ip tool, gives them veth
 * adapters and routes, and calls local_ipv4 from a thread that has joined the namespace. Those
 * tests need root and are skipped where a namespace cannot be made, so a run without failures may
 * not have touched the Linux tables.
 */
#include "app/src/main/local_address.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace vesk {
namespace {

// --- The algorithm over fixed tables -------------------------------------

SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return SocketAddress{AF_INET, {a, b, c, d}};
}

class FixedTables final : public NetworkTables {
 public:
  TableResult<std::vector<RouteRow>> routes = std::vector<RouteRow>{};
  TableResult<std::vector<Adapter>> adapter_list = std::vector<Adapter>{};
  TableResult<std::vector<RouteRow>> ipv4_routes() override { return routes; }
  // The requested family is ignored and the whole list comes back, so passing over addresses of
  // another family is left to the code under test.
  TableResult<std::vector<Adapter>> adapters(AddressFamily) override { return adapter_list; }
};

RouteRow route(std::array<std::uint8_t, 4> destination, std::uint32_t index) { return {destination, index}; }

TEST(LocalIpv4, FirstAddressOfTheFirstListedDefaultRouteAdapter) {
  FixedTables t;
  // Route order does not matter: adapter order does.
  t.routes = std::vector<RouteRow>{route({10, 0, 0, 0}, 2), route({0, 0, 0, 0}, 7), route({0, 0, 0, 0}, 3),
                                   route({0, 0, 0, 0}, 7)};
  t.adapter_list = std::vector<Adapter>{
      {1, {v4(127, 0, 0, 1)}},
      {2, {v4(10, 0, 0, 9)}},
      {3, {SocketAddress{}, SocketAddress{AF_PACKET, {}}, v4(192, 168, 1, 20), v4(192, 168, 1, 21)}},
      {7, {v4(172, 16, 0, 4)}},
  };
  auto result = local_ipv4(t);
  ASSERT_TRUE(std::holds_alternative<IpAddress>(result));
  EXPECT_EQ(std::get<IpAddress>(result), IpAddress::v4(192, 168, 1, 20));
  EXPECT_EQ(std::get<IpAddress>(result).to_string(), "192.168.1.20");

  // Adapter 7 is named by two default routes, yet its address must come out once.
  auto all = default_route_addresses(t, AddressFamily::V4);
  ASSERT_TRUE(std::holds_alternative<std::vector<IpAddress>>(all));
  EXPECT_EQ(std::get<0>(all), (std::vector<IpAddress>{IpAddress::v4(192, 168, 1, 20), IpAddress::v4(192, 168, 1, 21),
                                                     IpAddress::v4(172, 16, 0, 4)}));
}

TEST(LocalIpv4, NothingToFindOrAFailingTableGiveTheirErrors) {
  struct Case {
    const char* name;
    TableResult<std::vector<RouteRow>> routes;
    TableResult<std::vector<Adapter>> adapters;
    LocalAddressError expected;
  };
  // A TableFailure whose first member is true counts as finding nothing; with false, its errno is
  // carried on as a system error. A default route whose adapter has no address is also not_found.
  const std::vector<Case> cases = {
      {"no default route", std::vector<RouteRow>{route({10, 0, 0, 0}, 2)}, std::vector<Adapter>{{2, {v4(10, 0, 0, 9)}}},
       LocalAddressError::not_found()},
      {"default route without address", std::vector<RouteRow>{route({0, 0, 0, 0}, 2)}, std::vector<Adapter>{{2, {}}},
       LocalAddressError::not_found()},
      {"no route table", TableFailure{true, EAFNOSUPPORT}, std::vector<Adapter>{}, LocalAddressError::not_found()},
      {"route table fails", TableFailure{false, EACCES}, std::vector<Adapter>{},
       LocalAddressError::system(system_message(EACCES))},
      {"adapters fail", std::vector<RouteRow>{route({0, 0, 0, 0}, 2)}, TableFailure{false, ENOBUFS},
       LocalAddressError::system(system_message(ENOBUFS))},
  };
  for (const Case& c : cases) {
    FixedTables t;
    t.routes = c.routes;
    t.adapter_list = c.adapters;
    auto result = local_ipv4(t);
    ASSERT_TRUE(std::holds_alternative<LocalAddressError>(result)) << c.name;
    EXPECT_EQ(std::get<LocalAddressError>(result), c.expected) << c.name;
  }
}

TEST(SystemMessage, GivesTheSystemsText) {
  // The wording belongs to the C library and its untranslated messages, so a library that words
  // them differently fails here.
  EXPECT_EQ(system_message(EACCES), "Permission denied");
  EXPECT_EQ(system_message(ENOMEM), "Cannot allocate memory");
}

// --- The Linux tables in network namespaces made here ----------------------

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A named network namespace, removed with everything in it when the value goes.
class NetNamespace {
 public:
  explicit NetNamespace(std::string name) : name_(std::move(name)) {
    // Clears a namespace of the same name left by an earlier run, which would make the add fail.
    // Usually there is none, so the result of this call is ignored.
    run("ip netns del " + name_);
    ok_ = run("ip netns add " + name_) == 0 && ip("link set lo up");
  }
  ~NetNamespace() { run("ip netns del " + name_); }
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  bool ok() const { return ok_; }
  bool ip(const std::string& args) const { return run("ip -n " + name_ + " " + args) == 0; }

  // A veth pair with both ends inside; `a` gets `address` and is up.
  bool veth(const std::string& a, const std::string& b, const std::string& address) const {
    // The chain stops at the first step that fails. Both ends are brought up because a veth end
    // has no carrier while its peer is down.
    return ip("link add " + a + " type veth peer name " + b) && ip("addr add " + address + " dev " + a) &&
           ip("link set " + a + " up") && ip("link set " + b + " up");
  }

  // local_ipv4 as seen from inside, on a thread that joined the namespace.
  AddressResult<IpAddress> local_ipv4_inside() const {
    AddressResult<IpAddress> result = LocalAddressError::system("thread did not run");
    // setns moves only the calling thread, so a short-lived thread leaves the test's own thread
    // where it was. The join ends it before the captured result is read.
    std::thread([&] {
      const int fd = open(("/run/netns/" + name_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        result = LocalAddressError::system("setns failed");
        if (fd >= 0) close(fd);
        return;
      }
      // The thread stays in the namespace after the descriptor is closed.
      close(fd);
      result = local_ipv4();
    }).join();
    return result;
  }

 private:
  std::string name_;
  bool ok_ = false;
};

class LocalIpv4InNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    // The process id and the test name keep parallel runs and tests from sharing a namespace.
    ns_.emplace("vesk-ui-" + std::to_string(getpid()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    if (!ns_->ok()) GTEST_SKIP() << "cannot create network namespaces here";
  }
  // Empty until SetUp has checked for root; destroying the fixture then removes the namespace.
  std::optional<NetNamespace> ns_;
};

TEST_F(LocalIpv4InNamespace, NoDefaultRouteIsNotFound) {
  ASSERT_TRUE(ns_->veth("va", "vb", "10.71.0.2/24"));
  auto result = ns_->local_ipv4_inside();
  ASSERT_TRUE(std::holds_alternative<LocalAddressError>(result));
  EXPECT_EQ(std::get<LocalAddressError>(result), LocalAddressError::not_found());
}

TEST_F(LocalIpv4InNamespace, TwoDefaultRoutesTakeTheFirstListedAdapterWhateverTheMetric) {
  ASSERT_TRUE(ns_->veth("va", "vb", "10.72.0.2/24"));
  ASSERT_TRUE(ns_->ip("addr add 10.72.0.3/24 dev va"));  // second address on the same adapter
  ASSERT_TRUE(ns_->veth("wa", "wb", "10.73.0.2/24"));
  // The later adapter has the better metric; it still loses.
  ASSERT_TRUE(ns_->ip("route add default via 10.73.0.1 dev wa metric 10"));
  // The kernel prefers the lower metric, 10 over 500, so following its choice would give
  // 10.73.0.2. Each gateway lies inside its adapter's /24, without which the route would be
  // refused.
  ASSERT_TRUE(ns_->ip("route add default via 10.72.0.1 dev va metric 500"));
  auto result = ns_->local_ipv4_inside();
  ASSERT_TRUE(std::holds_alternative<IpAddress>(result));
  EXPECT_EQ(std::get<IpAddress>(result).to_string(), "10.72.0.2");
}

TEST_F(LocalIpv4InNamespace, OneDefaultRouteGivesThatAdaptersAddress) {
  ASSERT_TRUE(ns_->veth("va", "vb", "10.74.0.2/24"));
  ASSERT_TRUE(ns_->veth("wa", "wb", "10.75.0.2/24"));
  // va was created first and has an address, but without a default route it must be passed over.
  ASSERT_TRUE(ns_->ip("route add default via 10.75.0.1 dev wa"));
  auto result = ns_->local_ipv4_inside();
  ASSERT_TRUE(std::holds_alternative<IpAddress>(result));
  EXPECT_EQ(std::get<IpAddress>(result).to_string(), "10.75.0.2");
}

}  // namespace
}  // namespace vesk
