// qv-backend: the local backend server in front of Postgres (REST, procedures,
// storage, and the pages' folder). Settings come from the environment (config.hpp).
//
//   qv-backend            serve until SIGINT or SIGTERM
//   qv-backend mint-key   print the public API key for the configured secret
//   qv-backend retention  run the daily upkeep once and exit (proof image retention,
//                         sign-in backoff rows of unknown names)

#include <malloc.h>
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "catalog.hpp"
#include "config.hpp"
#include "credential_gate.hpp"
#include "head_check.hpp"
#include "http/http_server.hpp"
#include "http_util.hpp"
#include "pages.hpp"
#include "pg.hpp"
#include "rest.hpp"
#include "storage.hpp"

namespace {

constexpr int kProofRetentionDays = 30;
// Calls that check a password or a PIN waiting for a turn, and for how long at most.
constexpr std::size_t kCredentialWaiting = 32;
constexpr std::chrono::seconds kCredentialWait{10};

// Runs `body` in one transaction as the maintenance role and commits it.
template <class Body>
int as_service(const qvb::Config& config, Body&& body) {
  qvb::Connection conn(config.db_url);
  qvb::Transaction tx(conn);
  tx.exec("SET LOCAL ROLE qv_service");
  const int n = body(tx);
  tx.commit();
  return n;
}

// Expires the proof images past retention: the rows lose their path and get their
// expiry stamp, and the objects are removed before that is committed. Only objects
// in the folder of the row's own team are removed, whatever a row names.
int run_retention(const qvb::Config& config) {
  return as_service(config, [&](qvb::Transaction& tx) {
    auto r = tx.exec(
        "SELECT proof_id, team_id, storage_path "
        "FROM public.map_expire_team_proof_images($1::integer)",
        {std::to_string(kProofRetentionDays)});
    int removed = 0;
    for (int i = 0; i < r.rows(); ++i) {
      const std::string team = r.get(i, 1), path = r.get(i, 2);
      if (!team.empty() && path.rfind(team + "/", 0) == 0) {
        qvb::remove_object(config, qvb::kProofBucket, path);
        ++removed;
      }
    }
    return removed;
  });
}

// Sign-in backoff rows of unknown names, a day after their last failure.
int purge_unknown_backoff(const qvb::Config& config) {
  return as_service(config, [](qvb::Transaction& tx) {
    return std::stoi(tx.exec("SELECT public.map_purge_unknown_backoff()").get(0, 0));
  });
}

void log(const std::string& line) {
  std::cerr << "qv-backend: " << line << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    log("libsodium failed to start");
    return 1;
  }
  qvb::Config config;
  try {
    config = qvb::load_config();
  } catch (const std::exception& e) {
    log(e.what());
    return 2;
  }
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "mint-key") {
    std::cout << qvb::public_api_key(config) << "\n";
    return 0;
  }
  if (command == "retention") {
    try {
      std::cout << run_retention(config) << " proof images expired\n";
      std::cout << purge_unknown_backoff(config) << " backoff rows dropped\n";
      return 0;
    } catch (const std::exception& e) {
      log(std::string("retention failed: ") + e.what());
      return 1;
    }
  }
  if (!command.empty()) {
    log("unknown command " + command + " (expected mint-key or retention)");
    return 2;
  }

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Request bodies of megabytes come and go; taken straight from the system, each is
  // given back when freed. Left to itself, the allocator raises this bound to the
  // largest block freed so far and keeps such blocks in its arenas for good.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  qvb::Pool pool(config.db_url, config.db_pool, qvb::kSchemaChannel);
  const std::string api_key = qvb::public_api_key(config);
  // A quarter of the database connections at most check passwords and PINs, and the
  // calls waiting for a turn to check wait on workers of their own.
  qvb::CredentialGate credential_gate(std::min(config.workers, config.db_pool) / 4,
                                      kCredentialWaiting, kCredentialWait);
  qvb::http::Limits limits;
  limits.workers = config.workers + credential_gate.waiting_limit();
  // Half of the workers and of the database connections at most, so that a wave of
  // large writes leaves both to the small requests beside it.
  limits.large_bodies = std::max<std::size_t>(1, std::min(config.workers, config.db_pool) / 2);
  limits.body_bytes = config.body_limit;
  limits.max_connections = config.max_connections;
  limits.request_deadline = config.request_deadline;
  limits.compress_loopback = config.compress_loopback;
  qvb::http::Server server(limits);
  server.set_refusal([](qvb::http::Response& res, int status, const std::string& message) {
    qvb::send_error(res, status, status >= 500 ? "XX000" : "PGRST100", message);
  });
  // A request without the key to a route that needs one is refused from its head, its
  // body left unread.
  server.set_key_check([&](const qvb::http::Request& head, qvb::http::Response& res) {
    return qvb::refuse_without_key(config, head, res);
  });
  server.set_post_routing([&](const qvb::http::Request& req, qvb::http::Response& res) {
    qvb::apply_cors(config, req, res);
  });
  server.route(
      "OPTIONS", R"(.*)",
      [&](const qvb::http::Request& req, qvb::http::Response& res) {
        qvb::answer_preflight(config, req, res);
      },
      qvb::http::RouteRule::bodiless());

  auto table = [&](const qvb::http::Request& req, qvb::http::Response& res) {
    qvb::handle_table(config, pool, req, res, req.matches[1]);
  };
  auto rpc = [&](const qvb::http::Request& req, qvb::http::Response& res) {
    qvb::handle_rpc(config, pool, credential_gate, req, res, req.matches[1]);
  };
  const auto keyed = qvb::http::RouteRule::keyed();
  server.route("POST", R"(/rest/v1/rpc/([A-Za-z0-9_]+))", rpc, keyed);
  server.route("GET", R"(/rest/v1/rpc/([A-Za-z0-9_]+))", rpc, keyed);
  for (const char* method : {"GET", "POST", "PATCH", "DELETE"})
    server.route(method, R"(/rest/v1/([A-Za-z0-9_]+))", table, keyed);
  qvb::register_storage(server, config, pool);
  qvb::register_pages(server, config, api_key);

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::thread retention([&] {
    std::unique_lock lock(stop_mutex);
    while (!stopping) {
      lock.unlock();
      for (const auto& [job, done] :
           {std::pair{&run_retention, "proof images expired"},
            std::pair{&purge_unknown_backoff, "sign-in backoff rows of unknown names dropped"}}) {
        try {
          if (const int n = job(config); n > 0)
            log(std::to_string(n) + " " + done);
        } catch (const std::exception& e) {
          log(std::string("daily upkeep failed: ") + e.what());
        }
      }
      lock.lock();
      stop_cv.wait_for(lock, std::chrono::hours(24), [&] { return stopping; });
    }
  });
  std::thread signal_waiter([&] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.stop();
  });

  if (!server.bind(config.host, config.port)) {
    log("cannot listen on " + config.host + ":" + std::to_string(config.port));
    std::_Exit(3);
  }
  log("listening on " + config.public_url);
  server.run();
  {
    std::lock_guard lock(stop_mutex);
    stopping = true;
  }
  stop_cv.notify_all();
  retention.join();
  signal_waiter.detach();
  return 0;
}
