// Per-profile files hold credentials in the clear. A process that died left its runs' files
// behind; the next one removes them once it owns the service's port, so that a second copy that
// fails to start never touches the files of the copy that runs.
#pragma once

namespace profile {

// Removes every "*.ovpn" and "*.auth" file directly inside the data directory; failures to list or
// remove are ignored.
void RemoveLeftoverFiles();

}  // namespace profile
