// AzuriteServer: npm's Azure Blob Storage emulator (azurite-blob) on a free
// loopback port, in memory, with one account under the published emulator
// key, for one test suite. Start reports why it could not start; a suite
// skips then, or fails under VORERERO_TEST_REQUIRE_AZURITE.
#pragma once

#include <sys/types.h>

#include <string>

namespace vorerero::cmd::azure::testing {

inline constexpr const char* kAccount = "vorerero";

class AzuriteServer {
 public:
  AzuriteServer() = default;
  ~AzuriteServer();
  AzuriteServer(const AzuriteServer&) = delete;
  AzuriteServer& operator=(const AzuriteServer&) = delete;

  // "" on success.
  std::string Start();
  // Stops the emulator (its data is lost); Kill without letting it finish
  // the replies in flight.
  void Stop();
  void Kill();
  int Port() const { return port_; }
  // "http://<account>.blob.core.windows.net.localhost:<port>": loopback,
  // with the Azure storage domain in it.
  std::string Endpoint() const;
  // The connection string of an independent client (path-style URLs).
  std::string ConnectionString() const;
  static bool Required();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vorerero::cmd::azure::testing
