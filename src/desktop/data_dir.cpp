/*
 * Chooses and creates the data directory from three environment values. An explicit directory
 * wins; otherwise it is the user configuration directory plus "Tarvo". MakeDirs builds each
 * missing level, then PrepareDataDir tightens the last level to mode 0700.
 */
#include "desktop/data_dir.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tarvo::desktop {
namespace {

std::string EnvValue(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

DataDirEnv DataDirEnvFromProcess() {
  return {EnvValue("TARVO_DESKTOP_DATA_DIR"), EnvValue("XDG_CONFIG_HOME"), EnvValue("HOME")};
}

Result<std::string> UserConfigDir(const DataDirEnv& env) {
  // A relative $XDG_CONFIG_HOME such as "cfg" is ignored, and $HOME/.config is used instead.
  if (env.xdg_config_home.starts_with('/')) return env.xdg_config_home;
  if (env.home.empty()) return Fail("neither $XDG_CONFIG_HOME nor $HOME is defined");
  return env.home + "/.config";
}

Result<std::string> PrepareDataDir(const DataDirEnv& env) {
  std::string dir = env.data_dir;
  if (dir.empty()) {
    auto config = UserConfigDir(env);
    if (!config) return Fail(Wrap(config.error(), "user configuration directory"));
    dir = *config + "/Tarvo";
  }
  TARVO_TRY(MakeDirs(dir, 0700));
  // A directory that was already there may have been made with a looser mode.
  if (::chmod(dir.c_str(), 0700) != 0) return Fail("chmod " + dir + ": " + std::strerror(errno));
  return dir;
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Fail("mkdir: empty path");
  // Starting the search at index 1 skips a leading slash: for "/a/b" it runs mkdir on "/a", then
  // on "/a/b" once pos is npos.
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string part = path.substr(0, pos);
    // EEXIST is accepted at every level, so the stat below is what catches a file standing where
    // the directory should be.
    if (::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      return Fail("mkdir " + part + ": " + std::strerror(errno));
    }
    if (pos == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail("stat " + path + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return Fail("mkdir " + path + ": not a directory");
  return {};
}

}  // namespace tarvo::desktop
