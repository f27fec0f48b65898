/*
 * Runs register_device_at against a local HTTP server that gives canned replies by path. The call
 * under test signs in at /api/login, then uses the token from that reply to register the device at
 * /api/device. A test hands the server its replies, makes the call with the server's base URL and
 * looks at the returned token or the error's text. Where the requests themselves matter, it reads
 * back what the server recorded.
 */
#include "app/src/unattended/web_service.h"

#include <gtest/gtest.h>

#include "tests/ui/http_test_server.h"

namespace vesk {
namespace {

using test::CannedReply;
using test::HttpTestServer;

TEST(RegisterDevice, SignsInThenRegistersWithTheBearerToken) {
  // The two replies carry different tokens, so the checks below can tell which one was returned
  // and which one was sent on.
  HttpTestServer server({{"/api/login", {200, R"({"token": "sign-in-7", "user": {"id": 3}})"}},
                         {"/api/device", {200, R"({"token": "device-9"})"}}});
  // The password holds a double quote and a non-ASCII letter, to exercise the JSON escaping of the
  // body.
  auto token = register_device_at(server.base_url(), "ali@ornek.com", "gizli\"şifre", "OFİS-PC");
  ASSERT_TRUE(token) << token.error().describe();
  EXPECT_EQ(*token, "device-9");

  const auto requests = server.requests();
  // Stops here on any other count, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, "/api/login");
  // In the raw string the backslash is literal: the quote must arrive escaped and the ş as plain
  // UTF-8. The comparison is exact, so key order and spacing count too.
  EXPECT_EQ(requests[0].body, R"({"email":"ali@ornek.com","password":"gizli\"şifre"})");
  EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].path, "/api/device");
  EXPECT_EQ(requests[1].body, R"({"device_name":"OFİS-PC"})");
  EXPECT_EQ(requests[1].headers.at("content-type"), "application/json");
  EXPECT_EQ(requests[1].headers.at("authorization"), "Bearer sign-in-7");
}

TEST(RegisterDevice, SignInFailuresHaveTheirTexts) {
  struct Case {
    CannedReply login;
    std::string message;
  };
  // A 401 has its own text, and other failing statuses show their number. A 200 without a string
  // token inside an object gets the shorter credentials text.
  const Case cases[] = {
      {{401, R"({"error": "bad"})"}, "e-posta veya şifre hatalı. Önce üye ol."},
      {{500, "oops"}, "sunucu hatası (500)"},
      {{404, "{}"}, "sunucu hatası (404)"},
      {{200, R"({"user": 1})"}, "e-posta veya şifre hatalı"},
      {{200, R"({"token": 17})"}, "e-posta veya şifre hatalı"},
      {{200, R"(["token"])"}, "e-posta veya şifre hatalı"},
  };
  for (const Case& c : cases) {
    // The device reply would succeed, so an error can only stem from the sign-in.
    HttpTestServer server({{"/api/login", c.login}, {"/api/device", {200, R"({"token": "d"})"}}});
    auto token = register_device_at(server.base_url(), "a@b.c", "p", "pc");
    ASSERT_FALSE(token) << c.message;
    EXPECT_EQ(token.error().message(), c.message);
    EXPECT_EQ(server.requests().size(), 1u) << c.message;  // no registration after a failed sign-in
  }
}

TEST(RegisterDevice, ABodyThatIsNotJsonFailsWithTheReadersText) {
  HttpTestServer server({{"/api/login", {200, "<html>bakım</html>"}}});
  auto token = register_device_at(server.base_url(), "a@b.c", "p", "pc");
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message().find("parse error"), std::string::npos)
      << token.error().message();

  // Here the sign-in succeeds, so the parse error must come from the device reply.
  HttpTestServer device_server(
      {{"/api/login", {200, R"({"token": "s"})"}}, {"/api/device", {200, "nope"}}});
  token = register_device_at(device_server.base_url(), "a@b.c", "p", "pc");
  ASSERT_FALSE(token);
  EXPECT_NE(token.error().message().find("parse error"), std::string::npos)
      << token.error().message();
}

TEST(RegisterDevice, DeviceRegistrationFailuresHaveTheirTexts) {
  struct Case {
    CannedReply device;
    std::string message;
  };
  // The 401 case carries a usable token, which shows that the status decides before the body does.
  // A null token counts as missing, while an empty one counts as invalid.
  const Case cases[] = {
      {{500, "{}"}, "cihaz kaydı başarısız: HTTP 500"},
      {{401, R"({"token": "x"})"}, "cihaz kaydı başarısız: HTTP 401"},
      {{200, R"({"ok": true})"}, "cihaz anahtarı alınamadı"},
      {{200, R"({"token": null})"}, "cihaz anahtarı alınamadı"},
      // A token the relay could not take is no set-up.
      {{200, R"({"token": ""})"}, "cihaz anahtarı geçersiz"},
      {{200, R"({"token": "a b"})"}, "cihaz anahtarı geçersiz"},
      {{200, R"({"token": "a\nb"})"}, "cihaz anahtarı geçersiz"},
      {{200, R"({"token": "çay"})"}, "cihaz anahtarı geçersiz"},
      {{200, "{\"token\": \"" + std::string(4097, 'x') + "\"}"}, "cihaz anahtarı geçersiz"},
  };
  for (const Case& c : cases) {
    HttpTestServer server({{"/api/login", {200, R"({"token": "s"})"}}, {"/api/device", c.device}});
    auto token = register_device_at(server.base_url(), "a@b.c", "p", "pc");
    ASSERT_FALSE(token) << c.message;
    EXPECT_EQ(token.error().message(), c.message);
  }
}

TEST(RegisterDevice, NoAnswerIsAConnectionError) {
  const std::string url = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  auto token = register_device_at(url, "a@b.c", "p", "pc");
  ASSERT_FALSE(token);
  EXPECT_TRUE(token.error().message().starts_with("bağlantı hatası: ")) << token.error().message();
  // Strictly longer than the prefix, so some cause must follow it.
  EXPECT_GT(token.error().message().size(), std::string("bağlantı hatası: ").size());
}

}  // namespace
}  // namespace vesk
