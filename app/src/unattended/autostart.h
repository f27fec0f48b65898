#pragma once

// Starting the program when the user logs in: an XDG autostart entry named
// AUTOSTART_NAME that runs the program's full path, present while on. The
// entry also names the working directory, where the program finds its
// settings, key and trail.

#include <filesystem>
#include <string>

#include "base/error.h"

namespace vesk {

inline constexpr const char* AUTOSTART_NAME = "VeskZividav";

// The entry's text for `program`. The path is quoted and escaped so that no
// character of it can change the command; a path with control characters
// cannot be written and is refused.
Result<std::string> autostart_entry(const std::filesystem::path& program,
                                    const std::filesystem::path& work_dir);

// Writes (true) or deletes (false) `entry_file`; deleting an absent entry is
// no error.
Status write_autostart_entry(bool enabled, const std::filesystem::path& entry_file,
                             const std::filesystem::path& program,
                             const std::filesystem::path& work_dir);

// <config home>/autostart/VeskZividav.desktop, see user_config_home().
Result<std::filesystem::path> autostart_entry_path();

// The running program's full path.
Result<std::filesystem::path> running_program_path();

// This user's entry for the running program in the current directory.
Status set_autostart(bool enabled);

}  // namespace vesk
