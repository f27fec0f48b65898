#pragma once

// This computer's name and the session password.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vesk {

// Reads one environment variable; absent, or not valid UTF-8, gives nothing.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment through EnvReader's rules.
std::optional<std::string> read_env(std::string_view name);

// COMPUTERNAME, else HOSTNAME, else "vesk-cihaz"; a variable that is set is
// taken as it is, even when empty.
std::string device_name(const EnvReader& env = read_env);

// Six decimal digits, zero padded, drawn uniformly from the kernel's
// cryptographically secure source.
std::string new_session_password();

// Formats a draw in [0, 999999] as the password text.
std::string format_session_password(unsigned value);

}  // namespace vesk
