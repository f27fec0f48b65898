#pragma once

// Small text rules of the connect screens.

#include <cstdint>
#include <string>
#include <string_view>

namespace vesk {

// `text` without Unicode White_Space at either end.
std::string_view trim_unicode_space(std::string_view text);

// The trimmed address as typed when it holds a ':' anywhere, else the
// trimmed address, ':' and `port`. "192.168.1.42" -> "192.168.1.42:7878".
std::string with_default_port(std::string_view address, std::uint16_t port);

// First and last `keep` characters of a code joined by "…"; shorter codes
// stay whole.
std::string shortened_code(std::string_view code, std::size_t keep);

// One bullet per character of `text`, for showing a password masked.
std::string masked_text(std::string_view text);

}  // namespace vesk
