/*
 * Deletes profile files left behind in the directory that utils::GetTempDir returns: each regular
 * file or symlink directly inside it whose extension is ".ovpn" or ".auth" is removed, and an
 * error from the directory scan quietly ends the scan.
 */
#include "profile/leftovers.hpp"

#include <filesystem>

#include "platform/platform.hpp"
#include "utils/paths.hpp"

namespace profile {

void RemoveLeftoverFiles() {
  const auto dir = utils::GetTempDir();
  if (dir.error) return;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir.path, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto& path = it->path();
    const auto extension = path.extension();
    if (extension != ".ovpn" && extension != ".auth") continue;
    if (!it->is_regular_file(ec) && !it->is_symlink(ec)) continue;
    platform::RemoveFile(path.string());
  }
}

}  // namespace profile
