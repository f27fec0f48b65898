#pragma once

// Small POSIX file helpers whose errors carry the system's text.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace vesk {

// The system's text for `err`.
Error errno_error(int err);

// Writes all of `bytes`, going on after interrupted or short writes.
Status write_all(int fd, std::span<const std::uint8_t> bytes);
Status write_all(int fd, std::string_view text);

// Replaces `path` in one piece: a fresh file beside it (exclusive create,
// owner-only until `mode` is set) is filled, synced and renamed over it, so
// no reader sees half a file and a link left at the name is never followed.
Status replace_file(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                    mode_t mode);
Status replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// Puts a new file at `path` whole, never over anything already there: the
// bytes go to a fresh file beside it (owner-only until `mode` is set),
// synced, then linked to the name. False when the name was taken first
// (by a file, a link or anything else), which is left as it is, so two
// writers racing for one name never replace each other's file.
Result<bool> create_file_once(const std::filesystem::path& path, std::span<const std::uint8_t> bytes,
                              mode_t mode);

}  // namespace vesk
