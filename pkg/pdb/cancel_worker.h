// Query cancellation off the caller's thread. PQcancel opens a blocking
// connection to the server, so it must never run where a context ends: on
// the one deadline-timer thread a server that does not answer would hold up
// every deadline of the process. A statement's OnDone callback only queues
// a request; a small pool of cancel threads sends it. Internal to the
// package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

struct pg_cancel;

namespace vorerero::pdb::detail {

// The cancel side of one connection.
//
// Thread safety: Arm and Disarm come from the thread running the
// connection's statements; Request from any thread.
class CancelSlot : public std::enable_shared_from_this<CancelSlot> {
 public:
  // Takes cancel over (null: cancels are not possible).
  explicit CancelSlot(pg_cancel* cancel) : cancel_(cancel) {}
  ~CancelSlot();
  CancelSlot(const CancelSlot&) = delete;
  CancelSlot& operator=(const CancelSlot&) = delete;

  // A statement starts.
  void Arm();
  // The statement ended: a request still queued for it is dropped and one
  // being sent is waited for until `until`, so that no late cancel hits
  // the next statement on the connection. False when it is still being
  // sent then (a server that does not answer): the connection must not run
  // another statement.
  bool Disarm(std::chrono::steady_clock::time_point until);
  // Asks for the armed statement to be cancelled. Never blocks; a slot is
  // queued at most once, which bounds the queue by the number of
  // connections.
  void Request();

 private:
  friend class CancelWorker;
  // On a cancel thread: sends the cancel if the request still holds.
  void Send();

  std::mutex mu_;  // guards the fields below
  std::condition_variable sent_;
  pg_cancel* const cancel_;
  uint64_t armed_ = 0;      // the running statement's number, 0 between statements
  uint64_t last_ = 0;       // the last number given out
  uint64_t requested_ = 0;  // the statement a queued request is for, 0 for none
  bool queued_ = false;
  bool sending_ = false;
};

}  // namespace vorerero::pdb::detail
