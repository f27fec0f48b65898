/*
 * Serves canned replies from one background thread over plain sockets. The constructor binds and
 * listens before it starts the thread, which accepts a client, reads its request, records it,
 * replies and closes before taking the next. The replies are set before the thread starts and only
 * read afterwards, so the mutex guards just the list of requests, which tests copy out while the
 * server runs. Shutting the listener down makes the accept fail, and that ends the thread.
 */
#include "tests/ui/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string_view>

namespace vesk::test {
namespace {

int bound_loopback_socket(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Port 0 in the zeroed address lets the kernel pick a free port; getsockname then reads back
  // which one.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) std::abort();
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) std::abort();
  port = ntohs(addr.sin_port);
  return fd;
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return text;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

}  // namespace

std::uint16_t closed_loopback_port() {
  std::uint16_t port = 0;
  ::close(bound_loopback_socket(port));  // bound, never listened: refused
  return port;
}

HttpTestServer::HttpTestServer(std::map<std::string, CannedReply> replies)
    : replies_(std::move(replies)) {
  listener_ = bound_loopback_socket(port_);
  if (::listen(listener_, 8) != 0) std::abort();
  thread_ = std::thread([this] { serve(); });
}

HttpTestServer::~HttpTestServer() {
  ::shutdown(listener_, SHUT_RDWR);  // wakes the accept loop
  // Joining before the close keeps the thread from accepting on a descriptor number that has been
  // released.
  thread_.join();
  ::close(listener_);
}

std::string HttpTestServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HttpRequest> HttpTestServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HttpTestServer::serve() {
  for (;;) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    answer(client);
    ::close(client);
  }
}

void HttpTestServer::answer(int client) {
  std::string data;
  char buf[4096];
  std::size_t header_end = std::string::npos;
  std::size_t body_length = 0;
  HttpRequest request;
  for (;;) {
    // The blank line ending the headers takes 4 bytes: with header_end 50 and a Content-Length of
    // 10, the request is whole at 64 bytes. Without that header body_length stays 0.
    if (header_end != std::string::npos && data.size() >= header_end + 4 + body_length) break;
    pollfd p{client, POLLIN, 0};
    // A client silent for 5 seconds, or one that hangs up early, is dropped without a reply or a
    // record.
    if (::poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = ::recv(client, buf, sizeof buf, 0);
    if (n <= 0) return;
    data.append(buf, static_cast<std::size_t>(n));
    if (header_end == std::string::npos &&
        (header_end = data.find("\r\n\r\n")) != std::string::npos) {
      std::string_view head(data.data(), header_end);
      const auto line_end = head.find("\r\n");
      const std::string_view first = head.substr(0, line_end);
      // In "GET /v1/x HTTP/1.1" the spaces are at 3 and 9, so the path is the 5 characters from 4.
      const auto sp1 = first.find(' ');
      const auto sp2 = first.find(' ', sp1 + 1);
      request.method = first.substr(0, sp1);
      request.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
      for (std::size_t at = line_end + 2; at < head.size();) {
        auto next = head.find("\r\n", at);
        if (next == std::string_view::npos) next = head.size();
        const std::string_view line = head.substr(at, next - at);
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
          std::string value(line.substr(colon + 1));
          value.erase(0, value.find_first_not_of(' '));
          request.headers[lower(std::string(line.substr(0, colon)))] = value;
        }
        at = next + 2;
      }
      if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
        body_length = std::stoul(it->second);
      }
    }
  }
  request.body = data.substr(header_end + 4, body_length);
  CannedReply reply{404, "{}"};
  if (auto it = replies_.find(request.path); it != replies_.end()) reply = it->second;
  {
    // Recorded before the reply goes out, so a client that has its answer finds its request in
    // requests(). The move comes after the path lookup above, which still needs the request.
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
  }
  const std::string response =
      "HTTP/1.1 " + std::to_string(reply.status) + " " + reason(reply.status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(reply.body.size()) +
      "\r\nConnection: close\r\n\r\n" + reply.body;
  (void)::send(client, response.data(), response.size(), MSG_NOSIGNAL);
}

}  // namespace vesk::test
