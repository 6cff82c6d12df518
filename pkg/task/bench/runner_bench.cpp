// Tasks claimed, run and finished per second by one and by four runners
// sharing one database; the task does nothing, so the figure is the queue's
// own cost. Needs the throwaway PostgreSQL of scripts/pg.sh:
//   source scripts/pg.sh && pg_start && build/pkg/task/task_bench
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "pkg/pdb/testing/migrated_template.h"
#include "pkg/task/pg_storage.h"
#include "pkg/task/runner.h"
#include "pkg/task/testing/forwarding_storage.h"

namespace vorerero::task {
namespace {

struct Noop final : Task {
  RunResult Run(const Context&, Runner&) override { return {}; }
};
// The task has no fields, so nothing is written to or read from its stored data.
void to_json(nlohmann::json&, const Noop&) {}
void from_json(const nlohmann::json&, Noop&) {}

const UUID kNoopType = *UUID::Parse("5b0f6a52-1d1e-4a43-9f1c-7e3c2b9a0001");
constexpr int kTasks = 2000;

// Counts the finished tasks of a runner.
class countingStorage final : public testing::ForwardingStorage {
 public:
  using ForwardingStorage::ForwardingStorage;
  // Counts only after the wrapped store reports success, so a finish that failed is not taken for
  // a finished task.
  Error FinishTask(const Context& c, const UUID& r, const UUID& id) override {
    Error err = ForwardingStorage::FinishTask(c, r, id);
    if (!err) {
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    }
    return err;
  }

  std::mutex mu;  // guards finished
  std::condition_variable cv;
  int64_t finished = 0;
};

// Holds the database handle used to prepare rows. A non-empty error means the database could not
// be used, and the handle is then left as constructed.
struct Setup {
  std::string error;
  pdb::DB handle;

  Setup() {
    const auto& tmpl = pdb::testing::MigratedTemplate::Get();
    error = tmpl.db().Ok() ? tmpl.error() : tmpl.db().Error();
    if (error.empty()) handle = NewHandle();
  }
  // One pool per runner, as separate processes would have.
  pdb::DB NewHandle() const {
    return pdb::DB(pdb::testing::PoolForURL(pdb::testing::MigratedTemplate::Get().db().URL(), 8),
                   pdb::Flavor::kPostgres, pdb::Pool());
  }
};

// Built on the first call and never deleted, so its destructor does not run at process exit.
Setup& setup() {
  static Setup* s = new Setup();
  return *s;
}

// Each iteration fills the queue with the clock paused, then times the runners from their creation
// until all kTasks are finished, and tears them down with the clock paused again.
void BM_ClaimAndFinish(benchmark::State& state) {
  Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const int runners = static_cast<int>(state.range(0));
  auto registry = NewTypeRegistry();
  (void)registry->RegisterType("Noop", kNoopType, std::make_shared<Noop>());
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    (void)s.handle.Exec(ctx, "DELETE FROM runners");
    // The timeout lies one second in the past, so every row is due as soon as a runner looks.
    auto inserted =
        s.handle.Exec(ctx,
                      "INSERT INTO tasks (id, type_id, runner_id, name, description, state, timeout, data) "
                      "SELECT gen_random_uuid(), $1, $2, 'Noop', 'bench', 0, now() - interval '1 second', '\\x7b7d' "
                      "FROM generate_series(1, $3)",
                      kNoopType, UUID(), kTasks);
    if (!inserted) {
      state.SkipWithError(inserted.error().Message().c_str());
      return;
    }
    std::vector<pdb::DB> handles;
    // One store per runner; each keeps its own count, and total() adds them up.
    std::vector<std::shared_ptr<countingStorage>> stores;
    for (int i = 0; i < runners; ++i) {
      handles.push_back(s.NewHandle());
      stores.push_back(std::make_shared<countingStorage>(NewPostgresStorage(handles.back())));
    }
    state.ResumeTiming();

    std::vector<NewRunnerResult> made;
    for (int i = 0; i < runners; ++i) {
      auto r = NewRunner(ctx, registry, stores[i], "bench-" + std::to_string(i),
                         [] { return std::shared_ptr<vorerero::Logger>(); });
      if (!r) {
        state.SkipWithError(r.error().Message().c_str());
        return;
      }
      made.push_back(*r);
      made.back().Runner->Start();
    }
    // Locks one store at a time, so the sum may lag behind, but the counts only grow and the loop
    // below still ends.
    auto total = [&] {
      int64_t n = 0;
      for (auto& st : stores) {
        std::lock_guard lock(st->mu);
        n += st->finished;
      }
      return n;
    };
    while (total() < kTasks) {
      // Taken only after total() has returned, since total() locks this same mutex and it is not
      // recursive.
      std::unique_lock lock(stores[0]->mu);
      // Only the first store's finishes wake this wait; the 5 ms limit is what notices those of
      // the other runners.
      stores[0]->cv.wait_for(lock, std::chrono::milliseconds(5));
    }

    state.PauseTiming();
    // Runners go before the handles are closed, because their stores work through those handles.
    made.clear();  // ends the runners
    for (auto& h : handles) h.Close();
    state.ResumeTiming();
  }
  // Turns the time into tasks per second: 3 iterations count as 6000 items.
  state.SetItemsProcessed(state.iterations() * kTasks);
}
// The work happens on the runners' threads, so wall time is measured; the CPU time of this mostly
// waiting thread would miss it.
BENCHMARK(BM_ClaimAndFinish)->Arg(1)->Arg(4)->ArgName("runners")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vorerero::task
