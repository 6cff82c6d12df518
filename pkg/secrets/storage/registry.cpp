// The process-wide registry of secrets storages by id.
#include <fmt/format.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "pkg/secrets/storage/secrets.h"

namespace vorerero::secrets {

namespace {

// Never destroyed: a lookup racing a test's reset finds it absent rather
// than freed.
struct secretStorageMap {
  std::shared_mutex mu;  // guards exists and m
  bool exists = false;   // false until the first registration
  // Held by pointer: a caller's copy stays valid after the storage is
  // dropped.
  std::map<std::string, std::shared_ptr<SecretsStorage>> m;
};

secretStorageMap& registry() {
  static secretStorageMap r;
  return r;
}

}  // namespace

Error InitStorages(const std::vector<SecretsStorage>& storages) {
  secretStorageMap& r = registry();
  {
    std::unique_lock lock(r.mu);
    r.exists = true;
    for (auto& [id, s] : r.m) (void)s->Teardown();
    r.m.clear();
  }
  for (const SecretsStorage& s : storages) VORERERO_RETURN_IF_ERROR(AddStorage(s));
  return {};
}

// The first registration makes the registry and registers under the same
// lock, so two first registrations at once cannot drop each other.
Error AddStorage(const SecretsStorage& s) {
  secretStorageMap& r = registry();
  std::unique_lock lock(r.mu);
  r.exists = true;
  if (r.m.contains(s.ID())) return errors::Errorf("secrets storage with id {:?} already exist", s.ID());
  r.m.emplace(s.ID(), std::make_shared<SecretsStorage>(s));
  return {};
}

Result<std::shared_ptr<SecretsStorage>> Storage(const std::string& id) {
  secretStorageMap& r = registry();
  std::shared_lock lock(r.mu);
  if (!r.exists) return Unexpected(errors::New("secrets storage service not initialised"));
  auto it = r.m.find(id);
  if (it == r.m.end()) return Unexpected(errors::Errorf("secrets storage with id {:?} not found", id));
  return it->second;
}

void ResetStoragesForTest() {
  secretStorageMap& r = registry();
  std::unique_lock lock(r.mu);
  r.m.clear();
  r.exists = false;
}

}  // namespace vorerero::secrets
