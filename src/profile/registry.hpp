// The registry of profiles whose run is being started or is running, keyed by Id. Its lock is held
// only for lookups, insertion, removal and snapshot copies; all work over many profiles goes
// through a snapshot.
#pragma once

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

namespace profile {

class Profile;
using ProfilePtr = std::shared_ptr<Profile>;

// Ordered by Id, byte by byte, as the listing needs.
using Snapshot = std::map<std::string, ProfilePtr>;

class Registry {
 public:
  // Enters `record` unless a record with its Id is registered; true when it was entered.
  bool Insert(const ProfilePtr& record);
  // Removes the entry for `id` if it is `record`.
  void Remove(const std::string& id, const Profile* record);

  ProfilePtr GetProfile(const std::string& id) const;
  Snapshot GetProfiles() const;
  // True when at least one registered record's status is exactly "connected".
  bool GetStatus() const;
  // Reset of every registered record, one after the other; results are ignored.
  void ResetProfiles() const;

 private:
  mutable std::shared_mutex mutex_;
  Snapshot profiles_;
};

}  // namespace profile
