// Where the application keeps its database and log.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvo::desktop {

// The environment values that decide the data directory.
struct DataDirEnv {
  std::string data_dir;         // TARVO_DESKTOP_DATA_DIR
  std::string xdg_config_home;  // XDG_CONFIG_HOME
  std::string home;             // HOME
};

DataDirEnv DataDirEnvFromProcess();

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute
// path, else $HOME/.config; an error when neither is known.
Result<std::string> UserConfigDir(const DataDirEnv& env);

// TARVO_DESKTOP_DATA_DIR when set, else the configuration directory joined
// with "Tarvo"; created with its parents, readable by the owner only. An
// existing one is made owner-only too; its parents are left as they are.
Result<std::string> PrepareDataDir(const DataDirEnv& env);

// Creates path and every missing parent with the given mode.
Status MakeDirs(const std::string& path, unsigned mode);

}  // namespace tarvo::desktop
