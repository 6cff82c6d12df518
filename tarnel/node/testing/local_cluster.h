// Cache nodes started in this process on free loopback ports, each over a
// directory of its own that goes away with the cluster.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tarnel/node/node.h"

namespace tarnel::node::testing {

class LocalCluster {
 public:
  // n nodes; options.dir and options.listen are set per node.
  static vorerero::Result<std::unique_ptr<LocalCluster>> Start(size_t n, const Options& options = {});
  ~LocalCluster();
  LocalCluster(const LocalCluster&) = delete;
  LocalCluster& operator=(const LocalCluster&) = delete;

  size_t size() const { return nodes_.size(); }
  Node& node(size_t i) { return *nodes_[i]; }
  std::vector<std::string> Addresses() const;
  // Clears every node's faults and restarts stopped nodes.
  vorerero::Error Heal();
  int64_t ActiveStreams() const;

 private:
  explicit LocalCluster(std::string root) : root_(std::move(root)) {}
  std::string root_;
  std::vector<std::unique_ptr<Node>> nodes_;
};

// A throwaway certificate authority with a node certificate for 127.0.0.1
// and a client certificate, as PEM files in a directory of their own.
struct TestCerts {
  static vorerero::Result<std::unique_ptr<TestCerts>> Make();
  ~TestCerts();

  std::string dir;
  std::string caFile;
  std::string nodeCert, nodeKey;
  std::string clientCert, clientKey;
  std::string otherCaFile;  // a second authority that signed none of them
};

}  // namespace tarnel::node::testing
