/*
 * Runs one sweep pass per task run and returns the next pass as the follow-up task. The position
 * travels in the task itself: Run gives State to wbc::SweepCache, the Next it gets back goes into
 * a new SweepCacheTask, and the JSON functions carry it through storage. Each return in Run goes
 * through nextPass, so a pass that fails comes back a period later with its old state.
 */
#include "cmd/bridge/tasks/cache_sweep.h"

#include <stdexcept>

#include "cmd/bridge/tasks/run_shape.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/stored_keys.h"
#include "pkg/wbc/process_client.h"

namespace vorerero::bridge::tasks {

namespace {

// Empty text is the nil key, matching to_json, which writes a nil Cursor as "". Text that does not
// parse throws, since from_json has no error result.
UUID parsedKey(const std::string& text) {
  if (text.empty()) return UUID();
  auto key = UUID::Parse(text);
  if (!key) throw std::invalid_argument("sweep key: " + key.error().Message());
  return *key;
}

// Starting at 12:00, atOnce makes the follow-up due at 12:00, otherwise at 12:10.
task::RunResult nextPass(wbc::SweepState state, bool atOnce) {
  const auto now = std::chrono::system_clock::now();
  auto t = std::make_shared<SweepCacheTask>();
  t->State = std::move(state);
  return {.Task = std::move(t),
          .Description = std::string(kSweepCacheDescription),
          .At = atOnce ? now : now + kSweepCachePeriod};
}

}  // namespace

void to_json(nlohmann::ordered_json& j, const SweepCacheTask& t) {
  nlohmann::ordered_json candidates = nlohmann::ordered_json::array();
  for (const wbc::SweepCandidate& c : t.State.Candidates) {
    // The cast drops fractions: a candidate first seen 12.9 s after the epoch is read back as 12
    // s, so it can look up to a second older than it is.
    const auto seen = std::chrono::duration_cast<std::chrono::seconds>(c.FirstSeen.time_since_epoch()).count();
    candidates.push_back(nlohmann::ordered_json{{"Key", c.Key.String()}, {"FirstSeen", seen}});
  }
  j = nlohmann::ordered_json{{"Cursor", t.State.Cursor.IsNil() ? std::string() : t.State.Cursor.String()},
                             {"Candidates", std::move(candidates)}};
}

void from_json(const nlohmann::json& j, SweepCacheTask& t) {
  // Cleared first, so that null data or an absent member leaves an empty state and not what t held
  // before.
  t.State = {};
  if (j.is_null()) return;
  if (!j.is_object()) throw std::invalid_argument("task data is not a JSON object: " + j.dump());
  if (auto it = j.find("Cursor"); it != j.end() && !it->is_null()) t.State.Cursor = parsedKey(it->get<std::string>());
  auto list = j.find("Candidates");
  if (list == j.end() || list->is_null()) return;
  // Unlike the two outer members, Key and FirstSeen are required here: at() throws when a
  // candidate lacks one.
  for (const nlohmann::json& c : *list) {
    t.State.Candidates.push_back({.Key = parsedKey(c.at("Key").get<std::string>()),
                                  .FirstSeen = wbc::SweepTime(std::chrono::seconds(c.at("FirstSeen").get<int64_t>()))});
  }
}

task::RunResult SweepCacheTask::Run(const Context& ctx, task::Runner& runner) {
  // The local pointers keep the client and registry alive for the whole pass, even if the
  // process-wide ones are replaced meanwhile.
  std::shared_ptr<tarnel::cache::Client> client = wbc::ProcessClient.load();
  std::shared_ptr<objectregistry::PgRegistry> reg = objectregistry::DefaultRegistry.load();
  if (!client || !reg) return nextPass(State, false);
  std::shared_ptr<Logger> log = taskLogger(runner);
  // A task that throws is deleted, and the sweep must outlive any fault.
  return recoverFault(
      [&] {
        const wbc::NamedKeysFn named = [&](const std::vector<std::string>& keys) -> Result<wbc::SweepLookup> {
          VORERERO_TRY(objectregistry::NamedKeys found, objectregistry::NamedStoredKeys(ctx, *reg, keys));
          return wbc::SweepLookup{.Named = std::move(found.Named), .Now = found.Now};
        };
        Result<wbc::SweepPass> pass = wbc::SweepCache(ctx, *client, named, State, wbc::SweepLimits{});
        if (!pass) {
          log->Error("cache sweep failed", {{"error", pass.error().Message()}});
          // State is unchanged, so the next pass starts from the same cursor with the same
          // candidates.
          return nextPass(State, false);
        }
        for (const UUID& key : pass->Removed) {
          log->Info("removed a cache object no record names", {{"key", key.String()}});
        }
        // A key that could not be removed is only logged; the pass still counts as done and moves
        // on to Next.
        for (const auto& [key, err] : pass->Failed) {
          log->Error("failed to remove a cache object no record names",
                     {{"key", key.String()}, {"error", err.Message()}});
        }
        return nextPass(std::move(pass->Next), pass->More);
      },
      [&](const Error& fault) {
        log->Error("cache sweep failed", {{"error", fault.Message()}});
        return nextPass(State, false);
      });
}

Error RegisterCacheSweepTaskType(task::TypeRegistry& registry) {
  VORERERO_TRY(UUID id, UUID::Parse(kSweepCacheTaskType));
  return registry.RegisterUniqueType(std::string(kSweepCacheTaskName), id, std::make_shared<SweepCacheTask>());
}

// The new task has a default State, so a first pass begins with no candidates.
Error ScheduleCacheSweep(const Context& ctx, task::Runner& runner) {
  auto scheduled = runner.Schedule(ctx, std::chrono::system_clock::now() + std::chrono::minutes(1),
                                   std::string(kSweepCacheDescription), std::make_shared<SweepCacheTask>());
  return scheduled ? Error() : scheduled.error();
}

}  // namespace vorerero::bridge::tasks
