/*
 * Turns an HTTP status and body into a token or an error worded for the user. Both readers test
 * the status first and parse the body only below 400, through one helper that keeps an unparsable
 * body (an error) apart from a missing or non-string token (an empty optional), so each caller
 * words the second case itself. A device token must also pass a length and character check.
 */
#include "app/src/unattended/web_reply.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>

namespace vesk {
namespace {

// The reply's "token" string; an unreadable body fails with the reader's text.
Result<std::optional<std::string>> reply_token(const std::string& body) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(body);
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
  if (!json.is_object()) return std::optional<std::string>{};
  const auto token = json.find("token");
  if (token == json.end() || !token->is_string()) return std::optional<std::string>{};
  return std::optional<std::string>(token->get<std::string>());
}

}  // namespace

Result<std::string> sign_in_token(const HttpReply& reply) {
  // Has to come before the general test, which 401 would also satisfy.
  if (reply.status == 401) {
    return Error(fmt::format("HTTP {}", reply.status))
        .context("e-posta veya şifre hatalı. Önce üye ol.");
  }
  if (reply.status >= 400) {
    return Error(fmt::format("HTTP {}", reply.status))
        .context(fmt::format("sunucu hatası ({})", reply.status));
  }
  VESK_TRY_ASSIGN(const std::optional<std::string> token, reply_token(reply.body));
  if (!token) return Error("e-posta veya şifre hatalı");
  return *token;
}

Result<std::string> device_token(const HttpReply& reply) {
  if (reply.status >= 400) {
    const std::string failure = fmt::format("HTTP {}", reply.status);
    return Error(failure).context(fmt::format("cihaz kaydı başarısız: {}", failure));
  }
  VESK_TRY_ASSIGN(const std::optional<std::string> token, reply_token(reply.body));
  if (!token) return Error("cihaz anahtarı alınamadı");
  VESK_TRY(check_device_token(*token));
  return *token;
}

Status check_device_token(std::string_view token) {
  // Passes 0x21 to 0x7E, so a space, a line break, DEL and the bytes of non-ASCII UTF-8 fail.
  const bool visible_ascii = std::all_of(token.begin(), token.end(), [](char c) {
    return static_cast<unsigned char>(c) > 0x20 && static_cast<unsigned char>(c) < 0x7F;
  });
  // all_of holds for an empty range, so the empty token needs its own test.
  if (token.empty() || token.size() > MAX_DEVICE_TOKEN_BYTES || !visible_ascii)
    return Error("cihaz anahtarı geçersiz");
  return ok_status();
}

}  // namespace vesk
