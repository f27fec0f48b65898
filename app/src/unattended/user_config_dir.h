#pragma once

#include <filesystem>

#include "base/error.h"

namespace vesk {

// $XDG_CONFIG_HOME, or $HOME/.config when that is unset or not absolute;
// read from the environment at each call.
Result<std::filesystem::path> user_config_home();

}  // namespace vesk
