// ConfigListener: a session of its own that LISTENs to the notice the
// configuration log's trigger sends at each change's commit (migration 24)
// and tells the configuration cache at once, so that a change of another
// process is seen within the notice's delivery instead of at the cache's
// next look at the log.
//
// The looks stay what bounds the delay (config_cache.h): a notice that
// comes late, or none while the session is down (it is opened again, at
// growing waits from 10 ms to 1 s), only leaves a change to the next look.
// A session opened anew misses the changes committed while it was down;
// the looks cover those too.
//
// Thread safety: the callback runs on the listener's own thread.
#pragma once

#include <sys/eventfd.h>

#include <atomic>
#include <functional>
#include <string_view>
#include <thread>

#include "pkg/pdb/connection.h"

namespace vorerero::pdb {

class ConfigListener {
 public:
  // The channel the log's trigger notifies.
  static constexpr std::string_view kListenStatement = "LISTEN config_changes";

  // Starts listening on a connection opened with params (libpq keywords);
  // onChange runs at every notice (at most once per read of the socket).
  ConfigListener(detail::ConnParams params, std::function<void()> onChange);
  ~ConfigListener();  // closes the session and joins its thread
  ConfigListener(const ConfigListener&) = delete;
  ConfigListener& operator=(const ConfigListener&) = delete;

  // Whether a LISTEN is in effect now (for tests).
  bool Listening() const { return listening_.load(); }

 private:
  void loop();
  // One session: connects, LISTENs, then waits for notices until the
  // connection is lost or the listener stops.
  void session();

  const detail::ConnParams params_;
  const std::function<void()> onChange_;
  const int stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);  // readable once stopping
  std::atomic<bool> stopping_{false};
  std::atomic<bool> listening_{false};
  std::thread thread_;
};

}  // namespace vorerero::pdb
