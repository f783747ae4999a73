/*
 * Holds the registered profiles in a map behind a shared mutex: insertion and removal lock it
 * exclusively, lookups and snapshot copies share it. GetStatus and ResetProfiles walk a copied
 * snapshot, so Status and Reset run with the registry unlocked.
 */
#include "profile/registry.hpp"

#include <mutex>

#include "profile/profile.hpp"

namespace profile {

bool Registry::Insert(const ProfilePtr& record) {
  std::unique_lock lock(mutex_);
  // emplace leaves an existing entry in place, and `.second` is false then.
  return profiles_.emplace(record->Id, record).second;
}

void Registry::Remove(const std::string& id, const Profile* record) {
  std::unique_lock lock(mutex_);
  // Matching the object as well as the Id keeps one record's clean-up from removing a different
  // record registered later under the same Id.
  if (auto it = profiles_.find(id); it != profiles_.end() && it->second.get() == record) {
    profiles_.erase(it);
  }
}

ProfilePtr Registry::GetProfile(const std::string& id) const {
  std::shared_lock lock(mutex_);
  auto it = profiles_.find(id);
  return it == profiles_.end() ? nullptr : it->second;
}

Snapshot Registry::GetProfiles() const {
  std::shared_lock lock(mutex_);
  return profiles_;
}

bool Registry::GetStatus() const {
  for (const auto& [id, record] : GetProfiles()) {
    if (record->Status() == "connected") return true;
  }
  return false;
}

void Registry::ResetProfiles() const {
  for (const auto& [id, record] : GetProfiles()) record->Reset();
}

}  // namespace profile
