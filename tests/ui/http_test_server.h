#pragma once

// A tiny HTTP/1.1 server on loopback for the web-service tests: answers each
// path with a fixed reply, one request per connection, and remembers what it
// was sent. Stopped and joined by its destructor.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::test {

struct HttpRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

struct CannedReply {
  int status = 200;
  std::string body;
};

class HttpTestServer {
 public:
  explicit HttpTestServer(std::map<std::string, CannedReply> replies);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  std::vector<HttpRequest> requests() const;

 private:
  void serve();
  void answer(int client);

  std::map<std::string, CannedReply> replies_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  std::vector<HttpRequest> requests_;
  std::thread thread_;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_loopback_port();

}  // namespace vesk::test
