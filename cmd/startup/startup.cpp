#include "cmd/startup/startup.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "cmd/bridge/admin/handlers.h"
#include "cmd/bridge/bridge_config.h"
#include "cmd/bridge/global_bridge.h"
#include "cmd/bridge/iamapi/iam_handlers.h"
#include "cmd/bridge/init_logging.h"
#include "cmd/bridge/router/metrics_hooks.h"
#include "cmd/bridge/shutdown_hooks.h"
#include "cmd/bridge/tasks/cache_sweep.h"
#include "cmd/bridge/tasks/catalogue.h"
#include "cmd/bridge/tasks/evict_cache.h"
#include "cmd/bridge/tasks/lifecycle_abort.h"
#include "cmd/bridge/tasks/services.h"
#include "cmd/bridge/tasks/sync_services.h"
#include "cmd/bridge/webio/download.h"
#include "cmd/bridge/webio/upload.h"
#include "cmd/bridge/webio/websocket_handler.h"
#include "cmd/bridge/webio/zip_download.h"
#include "cmd/bridge/ws/hub.h"
#include "cmd/bridge/ws/web_socket_hub.h"
#include "cmd/errors/api_errors.h"
#include "cmd/logger/background_writer.h"
#include "cmd/logger/fatal.h"
#include "cmd/logger/logger.h"
#include "cmd/metrics/bridge_metrics.h"
#include "cmd/observe/backend_errors.h"
#include "cmd/observe/metrics_endpoint.h"
#include "cmd/observe/metrics_snapshots.h"
#include "cmd/profiler.h"
#include "cmd/runtime/asset_store.h"
#include "cmd/runtime/samplers.h"
#include "cmd/s3api/handlers.h"
#include "cmd/server/http_server.h"
#include "cmd/server/routes.h"
#include "cmd/startup/acme_provider.h"
#include "cmd/startup/banner.h"
#include "cmd/startup/command_line.h"
#include "cmd/startup/net_helpers.h"
#include "cmd/startup/secrets_init.h"
#include "cmd/startup/tls_provider.h"
#include "cmd/webrpc/web_handlers.h"
#include "internal/synceng/engine.h"
#include "pkg/console/console.h"
#include "pkg/edp/service.h"
#include "pkg/iamsys/handles.h"
#include "pkg/iamsys/service.h"
#include "pkg/mem/idle_trim.h"
#include "pkg/objectregistry/registry.h"
#include "pkg/objectregistry/tasks.h"
#include "pkg/secrets/storage/secrets.h"
#include "pkg/wbc/process_client.h"
#include "pkg/wbc/settings.h"

namespace vorerero::startup {

namespace {

// Registers every task type the process runs, in a fixed order, before the
// runner exists: the lifecycle task, the object registry's, cache eviction,
// then the bridge's.
Error registerTaskTypes(task::TypeRegistry& registry) {
  VORERERO_RETURN_IF_ERROR(bridge::tasks::RegisterLifecycleTaskTypes(registry));
  VORERERO_RETURN_IF_ERROR(objectregistry::RegisterTaskTypes(registry));
  VORERERO_RETURN_IF_ERROR(bridge::tasks::RegisterEvictCacheTaskType(registry));
  return bridge::tasks::RegisterTaskTypes(registry);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The end of the process after start-up: no destructors of statics race
// the threads still running.
[[noreturn]] void exitProcess(int status) {
  logger::FlushBackgroundWriters();  // _Exit runs no exit handlers
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

// The start-up notices that ask the operator for something end with 0.
template <class... A>
[[noreturn]] void notice(fmt::format_string<A...> f, A&&... a) {
  console::Printf(f, std::forward<A>(a)...);
  exitProcess(0);
}

std::atomic<bool> serverEnded{false};
Error serverResult;  // written by the server task before serverEnded

// The cache cluster's settings must be usable: some remotes, as many as
// the data and parity shards.
// Waits for a signal or the end of the server task and ends the process.
[[noreturn]] void handleSignals(cmd::Server& server, std::unique_ptr<cmd::dezodProfiler>& profiler,
                                const sigset_t& set) {
  int sig = 0;
  sigwait(&set, &sig);
  bool clean = true;
  if (sig == SIGINT || sig == SIGTERM) {
    console::Printf("Exiting on signal: {}\n", sig == SIGINT ? "INTERRUPT" : "TERMINATED");
    Error err = server.Shutdown();
    logger::LogIf(Context::Background(), err);
    clean = !err;
  } else {
    logger::LogIf(Context::Background(), serverResult);
    clean = !serverResult;
  }
  bridge::runShutdownHooks();
  if (profiler) profiler->Stop();
  exitProcess(clean ? 0 : 1);
}

// The backend error history, the metrics endpoint with its sampler and the
// snapshot loop; the two tasks stop at shutdown.
std::shared_ptr<cmd::MetricsEndpoint> startMetrics(const pdb::DB& db, std::shared_ptr<cmd::MetricsCache> cache) {
  cmd::setBackendErrorHistory(std::make_shared<const cmd::history>(db, 10));
  bridge::router::metrics::SetHookServices({.report =
                                                [](const Context& ctx, const std::string& name, const Error& err) {
                                                  auto b = bridge::globalBridge();
                                                  auto backend = b->GetBackendByName(Context::Background(), name);
                                                  if (!backend) return logger::LogIf(ctx, backend.error());
                                                  cmd::reportError(ctx, *b, *backend, err);
                                                },
                                            .reset =
                                                [](const UUID& id) {
                                                  auto h = cmd::backendErrorHistory();
                                                  return h ? h->Reset(id) : Error{};
                                                },
                                            .backendByName =
                                                [](const std::string& name) {
                                                  return bridge::globalBridge()->GetBackendByName(Context::Background(),
                                                                                                  name);
                                                }});
  auto endpoint = std::make_shared<cmd::MetricsEndpoint>(cmd::processScrapeSources());
  endpoint->StartSampler();
  auto loop = std::make_shared<cmd::SnapshotLoop>(std::move(cache), [] { return bridge::globalBridge(); });
  loop->Start();
  bridge::registerShutdownHook([endpoint, loop] {
    loop->Stop();
    endpoint->Stop();
  });
  return endpoint;
}

}  // namespace

int Main(const std::vector<std::string>& argv) {
  // Process initialisation: the task types, before anything can schedule.
  if (Error err = registerTaskTypes(*bridge::taskTypeRegistry())) logger::fatal(err, "");
  std::string helpName = argv.empty() ? "vorerero" : argv[0].substr(argv[0].rfind('/') + 1);
  auto cl = ParseCommandLine(argv);
  if (!cl) {
    fmt::print(stderr, "Incorrect Usage: {}\n\n{}", cl.error().Message(), HelpText(helpName));
    return 1;
  }
  if (cl->help) {
    fmt::print("{}", HelpText(helpName));
    return 0;
  }
  // "help" as an argument and --version end here.
  if (!cl->args.empty() && cl->args.front() == "help") return 1;
  if (cl->version) {
    fmt::print("{}\n", VersionLine());
    return 0;
  }
  // The .env file, the init token and the signal mask, before any thread starts.
  loadDotEnv();
  // Kept by the admin handlers only, out of the environment before any
  // thread could read it.
  const std::string initToken = bridge::admin::takeInitToken();
  // Signals go to the signal loop only: every thread started from here on
  // inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  cmd::startSamplers();

  // The process's additions to the S3 error table.
  cmd::extendAPIError();
  Context ctx = Context::Background();

  // The configuration file, the facade over it, and logging.
  std::string confPath = cl->conf ? *cl->conf : env("VORERERO_CONFIG");
  if (confPath.empty()) {
    console::Fatalf("Unable to initialize vorerero config. Err: {}.\n", "a configuration file has not been specified");
  }
  auto loaded = bridge::loadVorereroConfig(ctx, confPath);
  if (!loaded) console::Fatalf("Unable to initialize vorerero config. Err: {}.\n", loaded.error().Message());
  std::shared_ptr<bridge::bridgeConfig> facade = std::move(*loaded);
  bridge::setGlobalBridge(facade);
  bridge::tasks::SetServices({.bridge = [] { return bridge::globalBridge(); },
                              .routing = facade->Routing(),
                              .lifecycle = facade->LifecycleStore()});
  bridge::InitLogging(ctx, *facade);

  // The database connections close at shutdown.
  const auto serverStartTime = std::chrono::system_clock::now();
  bridge::registerShutdownHook([facade] {
    logger::Info("closing orm connection to database");
    facade->DB().Main().Close();
  });
  bridge::registerShutdownHook([facade] {
    logger::Info("closing pgx connection to database");
    facade->DB().XPG().Close();
  });

  // Automatic certificates need the subscriber agreement and no configured certificate.
  if (!cl->hostnames.empty()) {
    if (!cl->acceptLESA && env("ACCEPT_LE_SA") != "Y") {
      PrintAcceptLetsEncryptSA();
      exitProcess(0);
    }
    if (!facade->HTTPS().CertFile.empty()) {
      console::Fatal("Unable to start with both certificates configured and Let's Encrypt enabled (--hostnames)\n");
    }
  }

  // The default secrets storage.
  auto storage = initDefaultSecretsStorage(ctx, secretsSettingsOf(*facade));
  if (!storage) console::Fatalln(storage.error().Message());
  if (Error err = secrets::AddStorage(**storage)) {
    console::Fatalln("Could not add default secrets storage:", err.Message());
  }
  if (auto info = facade->SecretStorageInfo(ctx); !info) {
    console::Fatalln(info.error().Message());
  } else {
    cmd::updateVaultStatus(std::get<0>(*info) == "vault", "secrets");
  }
  auto defaultStorage = secrets::Storage("default");
  if (!defaultStorage) logger::fatal(defaultStorage.error(), "unable to get default secrets storage");

  // The object registry, on the facade's database and runner.
  auto registry = objectregistry::NewRegistryWithRunner(ctx, facade->DB(), facade->TaskRunner());
  if (!registry) logger::fatal(registry.error(), "Unable to open registry");
  objectregistry::DefaultRegistry.store(*registry);
  bridge::registerShutdownHook([registry = *registry] { logger::LogIf(Context::Background(), registry->Close()); });

  // The listen address: the flag, then VORERERO_LISTEN, then ":9090".
  std::string listen;
  if (cl->listen) {
    listen = *cl->listen;
  } else if (!env("VORERERO_LISTEN").empty()) {
    listen = env("VORERERO_LISTEN");
  } else {
    listen = ":9090";
  }
  auto hp = splitHostPort(listen);
  if (!hp) logger::fatal(errors::Errorf("Unable to split host port {}", listen), "");

  // TLS from the configured certificate, else automatic certificates, else plain HTTP.
  cmd::ServerOptions opts;
  std::vector<std::string> endpoints;
  bool usesTLS = false;
  const auto& https = facade->HTTPS();
  if (!https.CertFile.empty()) {
    auto p = NewTLSProvider(listen, hp->port, https.CertFile, https.KeyFile, https.KeyPasswordFile);
    if (!p) console::Fatal(p.error().Message());
    opts.Certificate = p->Certificate;
    opts.ExtraProtocols = p->ExtraProtocols;
    endpoints = p->Endpoints;
    usesTLS = true;
  } else if (!cl->hostnames.empty()) {
    auto p = NewAcmeTLSProvider(cl->hostnames, *defaultStorage, AcmeSettingsFromEnvironment());
    opts.Certificates = p.Certificates;
    opts.ExtraProtocols = p.ExtraProtocols;
    endpoints = p.Endpoints;
    usesTLS = true;
  } else {
    endpoints = GetAPIEndpoints(listen, false);
  }

  // The port must be free.
  if (Error err = checkPortAvailability(hp->port)) logger::fatal(err, "Unable to start Vorerero");

  // The profiler _DEZOD_PROFILER asks for.
  std::unique_ptr<cmd::dezodProfiler> profiler;
  if (auto kind = env("_DEZOD_PROFILER"); !kind.empty()) {
    auto p = cmd::startProfiler(kind, "");
    if (!p) logger::fatal(p.error(), "Unable to setup a profiler");
    profiler = std::move(*p);
  }

  // The handler chain over the admin and S3 routes.
  cmd::ChainDeps deps;
  deps.S3ApiEnabled = [facade](const Context& c) { return facade->S3ApiEnabled(c); };
  deps.UpdateStats = [](const http::Request& r, int, double seconds) {
    cmd::httpStats().updateStats(r.Method, seconds);
  };
  // The process's byte counters, which the metrics read too.
  auto connStats = std::shared_ptr<bridge::admin::connStats>(std::shared_ptr<void>(), &cmd::connStats());
  auto adminHandlers = std::make_shared<const bridge::admin::vorereroHandlers>(
      facade, bridge::admin::serverValues{.addr = listen, .startTime = serverStartTime, .stats = connStats},
      bridge::admin::defaultHandlerServices(initToken));
  cmd::RouteHandlers routes;
  for (auto& [name, h] : bridge::admin::adminRouteHandlers(adminHandlers)) routes.emplace(name, std::move(h));
  auto s3Handlers = std::make_shared<const cmd::vorereroHandlers>(facade, cmd::defaultS3Services(facade->Routing()));
  for (auto& [name, h] : cmd::s3RouteHandlers(s3Handlers)) routes.emplace(name, std::move(h));
  auto webServices = cmd::webrpc::defaultWebServices(facade->Routing(), usesTLS);
  webServices.store = std::shared_ptr<conf::Storage>(facade, &facade->Storage());
  webServices.listenAddress = listen;
  webServices.apiEndpoints = GetAPIEndpoints(listen, usesTLS);
  webServices.admin = adminHandlers;
  auto webHandlers = std::make_shared<const cmd::webrpc::vorereroWebHandlers>(facade, std::move(webServices));
  for (auto& [name, h] : cmd::webrpc::webRouteHandlers(webHandlers)) routes.emplace(name, std::move(h));
  for (auto& [name, h] : bridge::iamapi::iamRouteHandlers()) routes.emplace(name, std::move(h));
  auto metricsCache = std::make_shared<cmd::MetricsCache>(facade->DB());
  auto metricsEndpoint = startMetrics(facade->DB(), metricsCache);
  routes.emplace("MetricsHandler", metricsEndpoint->Handler());
  routes.emplace("WebSocketHandler", &bridge::webio::WebSocketHandler);
  cmd::installEmbeddedConsole();
  routes.emplace("AssetServer", cmd::consoleAssetServer());
  routes.emplace("IndexHandler", cmd::consoleIndexHandler());
  routes.emplace("Download", bridge::webio::NewDownloadHandler(s3Handlers));
  routes.emplace("Upload", bridge::webio::NewUploadHandler(s3Handlers));
  bridge::webio::zipSettings zip;
  if (auto max = env("VORERERO_ZIP_MAX_BYTES"); !max.empty()) zip.maxBytes = std::max(0LL, std::atoll(max.c_str()));
  if (auto tmp = env("TMPDIR"); !tmp.empty()) zip.tempDir = tmp;
  routes.emplace("DownloadZip", bridge::webio::NewDownloadZipHandler(s3Handlers, zip));
  auto handler = cmd::configureVorereroHandler(ctx, routes, deps);
  if (!handler) {
    logger::LogIf(ctx, handler.error());
    logger::FlushBackgroundWriters();
    std::abort();
  }

  // The console's websocket hub, before the server takes requests.
  bridge::ws::StartWebSocketHub({.verifyToken = &bridge::webio::consoleTokenValid,
                                 .tokenIsAdmin = &bridge::webio::consoleTokenIsAdmin,
                                 .metricsJSON = [metricsCache]() -> std::string {
                                   auto report = metricsCache->GetSnapshot();
                                   return report ? report->ToJSON() : "null";
                                 }});

  // The server task; its end wakes the signal loop.
  opts.Addr = listen;
  opts.Handler = *handler;
  opts.UpdateBytesRead = [](size_t n) { cmd::connStats().incInputBytes(n); };
  opts.UpdateBytesWritten = [](size_t n) { cmd::connStats().incOutputBytes(n); };
  if (auto max = env("VORERERO_MAX_REQUEST_WORKERS"); !max.empty()) {
    opts.MaxWorkers = static_cast<size_t>(std::max(1L, std::atol(max.c_str())));
  }
  auto server = std::make_shared<cmd::Server>(opts);
  std::thread([server] {
    serverResult = server->Start();
    serverEnded = true;
    ::kill(::getpid(), SIGUSR1);
  }).detach();

  // The IAM service, on the facade's database and the default
  // secrets storage.
  if (Error err = iamsys::Start(facade->DB(), *defaultStorage, (*defaultStorage)->ID(), logger::Default())) {
    logger::fatal(err, "failed to start IAM service");
  }

  // An administrator without an access key or a login profile is
  // initialised through the admin API with VORERERO_INIT_TOKEN.
  {
    auto [admin, code] = iamsys::GetUserHandleByName(ctx, "admin");
    if (code != iamsys::code::kNone || !admin) {
      logger::fatal(iamsys::CodeMessageError(code), "failed get information on the administrator user");
    }
    if ((!admin->HasAccessKeys() || !admin->HasLoginProfile()) && initToken.empty()) {
      notice(
          "To allow Vorerero to be initialised, it must be started with the \"VORERERO_INIT_TOKEN\" environment "
          "variable set.\n");
    }
  }

  // Event-driven policies: the Tika URL and the enable/disable flags.
  if (!cl->tikaURL.empty()) {
    if (Error err = facade->SetTikaURL(ctx, cl->tikaURL)) logger::fatal(err, "while setting tika configuration");
  }
  if (cl->enableEDP && cl->disableEDP) {
    logger::fatal(errors::New("can not use the --enable-edp and --disable-edp flags at the same time"), "");
  }
  if (cl->enableEDP) {
    if (Error err = facade->SetEDPEnabled(ctx, true)) logger::fatal(err, "while enabling event driven policies");
  }
  if (cl->disableEDP) {
    if (Error err = facade->SetEDPEnabled(ctx, false)) logger::fatal(err, "while disabling event driven policies");
  }
  auto edp = facade->GetEDPEnabled(ctx);
  if (!edp) logger::fatal(edp.error(), "Unable to determine the Event Driven Policies status");
  if (*edp) {
    auto tika = facade->GetTikaURL(ctx);
    if (!tika) logger::fatal(tika.error(), "Unable to determine the Tika URL");
    if (tika->empty()) {
      notice(
          "event driven policies need the URL of the tika server to use,  specify the URL with the --tika-url "
          "switch.\n");
    }
    if (Error err = edp::systemStart(ctx, facade->DB(), logger::Default(), *tika)) {
      logger::fatal(err, "Unable to start event driven policies subsystem");
    }
    bridge::registerShutdownHook([] { edp::systemStop(); });
  }

  // The cache cluster client, kept for the process and closed last.
  const bridge::BrxCacheConfig cache = facade->CacheConfig();
  if (Error err = wbc::ValidateCacheConfig(cache)) logger::fatal(err, "Unable to load vorerero config");
  auto cacheClient = wbc::NewTarnelClient(ctx, cache);
  if (!cacheClient) logger::fatal(cacheClient.error(), "Unable to initialize tarnel-cache");
  wbc::ProcessClient.store(*cacheClient);
  bridge::registerShutdownHook([client = *cacheClient] { (void)client->Close(); });  // nothing to do on failure
  // The runner starts claiming tasks once the cache client is there: a
  // task claimed before failed for want of it and waited for its retry.
  facade->TaskRunner()->Start();
  if (Error err = bridge::tasks::ScheduleCacheSweep(ctx, *facade->TaskRunner())) {
    logger::fatal(err, "Unable to schedule the cache sweep");
  }
  // Cache eviction, then the read cache is on: its copies are purged.
  if (Error err = bridge::tasks::ScheduleEvictCacheTask(ctx, *facade->TaskRunner())) {
    logger::fatal(err, "Unable to initialize cache eviction");
  }
  wbc::ReadCacheEnabled.store(true);
  if (Error err = bridge::tasks::ScheduleLifecycleTasks(ctx, *facade->TaskRunner())) {
    logger::fatal(err, "Unable to initialize lifecycle tasks");
  }
  // What a burst's worker threads freed stays in their allocator arenas;
  // it is given back once the server has been quiet (2% of a core) for ten
  // seconds.
  mem::StartIdleTrim(std::chrono::seconds(10), std::chrono::milliseconds(200), [](const mem::Trimmed& t) {
    logger::Info(fmt::format("gave idle memory back: resident {} MiB, was {} MiB", t.After >> 20, t.Before >> 20));
  });

  // VORERERO_SYNCJOB_TIMEOUT must parse. An unparseable timeout is a configuration error, as a bad
  // properties file is: it ends with status 1, not as a notice. So does one that leaves no positive
  // heartbeat period (half the timeout): the worker could keep no job alive.
  std::chrono::nanoseconds syncJobTimeout = std::chrono::seconds(120);
  if (auto t = env("VORERERO_SYNCJOB_TIMEOUT"); !t.empty()) {
    auto parsed = parseDuration(t);
    if (!parsed) {
      console::Printf("Unable to parse VORERERO_SYNCJOB_TIMEOUT as a duration: time: invalid duration \"{}\"\n", t);
      exitProcess(1);
    }
    syncJobTimeout = *parsed;
    if (synceng::HeartbeatPeriod(syncJobTimeout) <= std::chrono::nanoseconds::zero()) {
      console::Printf("Unable to initialize sync engine: VORERERO_SYNCJOB_TIMEOUT \"{}\" leaves no heartbeat period\n",
                      t);
      exitProcess(1);
    }
  }
  // The sync engine, with its worker for the life of the process.
  auto regionOf = [facade](const Context& c, const std::string& bucket) -> Result<std::string> {
    VORERERO_TRY(conf::VirtualBucket vb, facade->GetBucket(c, bucket));
    return (vb.VirtualRegion ? vb.VirtualRegion->ID : vb.VirtualRegionID).String();
  };
  auto engine = synceng::NewEngine(
      synceng::NewPostgresJobService(facade->DB()), facade->TaskRunner(), syncJobTimeout, regionOf,
      bridge::tasks::NewSyncServices([] { return bridge::globalBridge(); }, bridge::ws::ProcessHub()));
  if (!engine) logger::fatal(engine.error(), "Unable to initialize sync engine");
  synceng::SetDefaultEngine(*engine);
  (*engine)->StartWorkers(Context::Background());

  // The start-up message once the server listens.
  if (!server->WaitListening(std::chrono::seconds(10)) || serverEnded) {
    // The server task's failure ends the process through the signal loop.
  } else {
    PrintVorereroStartupMessage(listen, endpoints, usesTLS);
  }
  // The signal loop, until shutdown.
  handleSignals(*server, profiler, set);
}

}  // namespace vorerero::startup
