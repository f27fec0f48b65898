/*
 * Registers a device with two blocking JSON POSTs made through libcurl. The first exchanges the
 * account for a sign-in token, the second sends that token as bearer and yields the device token,
 * so the order is fixed and a failed first call ends the work. Each call uses a fresh handle and
 * shares no state with the other. Transport failures are worded here, while statuses and bodies
 * are left to the reply readers.
 */
#include "app/src/unattended/web_service.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>

#include "app/src/unattended/web_reply.h"

namespace vesk {
namespace {

// Not the client's defaults: without limits a silent server would keep the
// set-up busy for good.
constexpr long CONNECT_TIMEOUT_SECONDS = 15;
// Covers one whole transfer, connecting included, so the two calls together can block for about
// 120 seconds.
constexpr long CALL_TIMEOUT_SECONDS = 60;
// A token reply is small; more than this is not the service talking.
constexpr std::size_t MAX_REPLY_BYTES = 1 << 20;

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;
using HeaderList = std::unique_ptr<curl_slist, SlistDeleter>;

// Either the HTTP reply, or no answer at all with the client's error text.
struct HttpOutcome {
  std::optional<HttpReply> reply;
  std::string transport_error;
};

// libcurl may deliver one body in many pieces, so the limit is tested on the running total:
// exactly 1048576 bytes still pass, one more ends the transfer. Returning any count other than n
// is what makes libcurl stop.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > MAX_REPLY_BYTES) return 0;  // the client reports a write error
  body->append(data, n);
  return n;
}

bool add_header(HeaderList& headers, const std::string& line) {
  // A failed append leaves the old list intact and still owned by `headers`. On success the
  // returned head may be the pointer already held, so ownership is released before the reset;
  // otherwise the reset would free the list it is about to keep.
  curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
  if (grown == nullptr) return false;
  (void)headers.release();
  headers.reset(grown);
  return true;
}

// `bearer`, when given, goes in the Authorization header.
HttpOutcome post_json(const std::string& url, const std::string& body, const std::string* bearer) {
  HttpOutcome outcome;
  CurlHandle curl(curl_easy_init());
  if (!curl) {
    outcome.transport_error = curl_easy_strerror(CURLE_FAILED_INIT);
    return outcome;
  }
  HeaderList headers;
  if (!add_header(headers, "Content-Type: application/json") ||
      (bearer != nullptr && !add_header(headers, "Authorization: Bearer " + *bearer))) {
    outcome.transport_error = curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    return outcome;
  }
  char error_text[CURL_ERROR_SIZE] = {};
  HttpReply reply;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process when
  // called from a threaded program.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, CONNECT_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, CALL_TIMEOUT_SECONDS);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // libcurl keeps this pointer without copying, so `body` must stay unchanged until the transfer
  // returns. The explicit size below spares it from looking for a terminating null.
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(h);
  // An HTTP error status such as 401 still counts as CURLE_OK here and goes on as a reply; only a
  // transfer that did not complete ends in this branch.
  if (rc != CURLE_OK) {
    // The buffer starts zeroed, so an empty one means libcurl wrote no detail and the generic text
    // for the code is used.
    outcome.transport_error = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
    return outcome;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  outcome.reply = std::move(reply);
  return outcome;
}

std::string compact(const nlohmann::ordered_json& json) {
  // The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw on,
  // say, a device name with a stray byte.
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<std::string> register_device_at(std::string_view base_url, const std::string& email,
                                       const std::string& password,
                                       const std::string& device_name) {
  nlohmann::ordered_json login_body;
  login_body["email"] = email;
  login_body["password"] = password;
  const HttpOutcome login =
      post_json(std::string(base_url) + "/api/login", compact(login_body), nullptr);
  if (!login.reply) {
    return Error(login.transport_error)
        .context(fmt::format("bağlantı hatası: {}", login.transport_error));
  }
  VESK_TRY_ASSIGN(const std::string sign_in, sign_in_token(*login.reply));

  nlohmann::ordered_json device_body;
  device_body["device_name"] = device_name;
  const HttpOutcome device =
      post_json(std::string(base_url) + "/api/device", compact(device_body), &sign_in);
  if (!device.reply) {
    return Error(device.transport_error)
        .context(fmt::format("cihaz kaydı başarısız: {}", device.transport_error));
  }
  return device_token(*device.reply);
}

}  // namespace vesk
