// Test doubles shared by the package's tests: a Logger and a QueryHook that
// record what they see, and a Pool over a pgtest database.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pkg/pdb/logger.h"
#include "pkg/pdb/pool.h"
#include "pkg/pdb/query_hook.h"
#include "tests/pgtest/pgtest.h"

namespace vorerero::pdb::testing {

struct LogEntry {
  std::string Level;
  std::string Message;
  std::vector<LogField> Fields;
};

class RecordingLogger final : public Logger {
 public:
  void Debug(std::string_view m, const std::vector<LogField>& f) override { Add("debug", m, f); }
  void Info(std::string_view m, const std::vector<LogField>& f) override { Add("info", m, f); }
  void Error(std::string_view m, const std::vector<LogField>& f) override { Add("error", m, f); }
  std::vector<LogEntry> Entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }

 private:
  void Add(std::string level, std::string_view m, const std::vector<LogField>& f) {
    std::lock_guard lock(mu_);
    entries_.push_back({std::move(level), std::string(m), f});
  }
  mutable std::mutex mu_;  // guards entries_
  std::vector<LogEntry> entries_;
};

// The statements run through a pool; with ThisThreadOnly, only those run on
// the thread that made the hook (a handler's own, not background work's).
class RecordingHook final : public QueryHook {
 public:
  enum Scope { AllThreads, ThisThreadOnly };
  explicit RecordingHook(Scope scope = AllThreads) {
    if (scope == ThisThreadOnly) thread_ = std::this_thread::get_id();
  }

  void BeforeQuery(const QueryEvent&) override {}
  void AfterQuery(const QueryEvent& e) override {
    if (thread_ && *thread_ != std::this_thread::get_id()) return;
    std::lock_guard lock(mu_);
    queries_.emplace_back(e.Query);
  }
  std::vector<std::string> Queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  std::optional<std::thread::id> thread_;  // none: every thread
  mutable std::mutex mu_;                  // guards queries_
  std::vector<std::string> queries_;
};

// The pool settings for db (which must be Ok()); with port set, through
// that loopback port instead of the server's own (a TcpProxy).
PoolConfig ConfigFor(const pgtest::TestDatabase& db, int max_conns = 8, int port = 0);

// A pool on db (which must be Ok()), or on another database of its server.
Pool PoolFor(const pgtest::TestDatabase& db, int max_conns = 8);
Pool PoolFor(const pgtest::TestDatabase& db, const std::string& database, int max_conns = 8);

// db.URL() with another database name.
std::string URLWithDatabase(const pgtest::TestDatabase& db, const std::string& name);

}  // namespace vorerero::pdb::testing
