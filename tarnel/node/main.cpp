// tarnel-node: one cache node serving the Cache protocol.
//
//   tarnel-node --dir /var/tmp/node0 --listen 127.0.0.1:7000
//
// Listens on loopback unless told otherwise. The fault switches make the
// node misbehave on purpose, to try a cluster's degraded paths by hand.
#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <set>

#include "tarnel/node/node.h"

int main(int argc, char** argv) {
  tarnel::node::Options options;
  tarnel::node::Faults faults;
  int slowMs = 0;
  CLI::App app{"tarnel-node: a cache node of the Cache protocol"};
  app.add_option("--dir", options.dir, "directory that holds the shards")->required();
  app.add_option("--listen", options.listen, "host:port to listen on")->capture_default_str();
  app.add_option("--block", options.maxBlock, "largest block streamed, in bytes")->capture_default_str();
  app.add_option("--cert", options.certFile, "PEM certificate of the node (TLS)");
  app.add_option("--key", options.keyFile, "PEM key of the node (TLS)");
  app.add_option("--client-ca", options.clientCAFile, "PEM authorities that sign client certificates");
  app.add_flag("--fault-down", faults.down, "answer every call with UNAVAILABLE");
  app.add_option("--fault-fail", faults.failing, "methods that fail with INTERNAL (List, Read, ...)");
  app.add_flag("--fault-early-close", faults.earlyClose, "end streams after their first body");
  app.add_flag("--fault-corrupt", faults.corruptBody, "flip a byte of every body read");
  app.add_option("--fault-slow-ms", slowMs, "delay before every answer and body");
  CLI11_PARSE(app, argc, argv);
  faults.slow = std::chrono::milliseconds(slowMs);

  // Block the signals before any server thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto node = tarnel::node::Node::Start(options);
  if (!node) {
    std::fprintf(stderr, "tarnel-node: %s\n", node.error().Message().c_str());
    return 1;
  }
  (*node)->SetFaults(faults);
  std::printf("tarnel-node: serving %s from %s\n", (*node)->Address().c_str(), options.dir.c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  (*node)->Stop();
  return 0;
}
