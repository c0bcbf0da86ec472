// qv-backend: the local backend server in front of Postgres (REST, procedures,
// storage, and the pages' folder). Settings come from the environment (config.hpp).
//
//   qv-backend            serve until SIGINT or SIGTERM
//   qv-backend mint-key   print the public API key for the configured secret
//   qv-backend retention  run the proof image retention once and exit

#include <httplib.h>
#include <sodium.h>

#include <condition_variable>
#include <csignal>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "config.hpp"
#include "http_util.hpp"
#include "pages.hpp"
#include "pg.hpp"
#include "rest.hpp"
#include "storage.hpp"

namespace {

constexpr int kProofRetentionDays = 30;

// Expires the proof images past retention: the rows lose their path and get their
// expiry stamp, and the objects are removed before that is committed.
int run_retention(const qvb::Config& config) {
  qvb::Connection conn(config.db_url);
  qvb::Transaction tx(conn);
  tx.exec("SET LOCAL ROLE qv_service");
  auto r = tx.exec("SELECT proof_id, storage_path FROM public.map_expire_proof_images($1::integer)",
                   {std::to_string(kProofRetentionDays)});
  for (int i = 0; i < r.rows(); ++i)
    qvb::remove_object(config, qvb::kProofBucket, r.get(i, 1));
  tx.commit();
  return r.rows();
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

  qvb::Pool pool(config.db_url, config.db_pool);
  const std::string api_key = qvb::public_api_key(config);
  httplib::Server server;
  const std::size_t workers = config.workers;
  server.new_task_queue = [workers] { return new httplib::ThreadPool(workers); };
  server.set_payload_max_length(config.body_limit);
  // The HTTP layer holds a body to that limit only when the body states its length: a
  // chunked or unframed one would be read whole, whatever its size. The pages' client
  // library always sends the length.
  server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    const bool carries_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    if (!carries_body || (req.has_header("Content-Length") && !req.has_header("Transfer-Encoding")))
      return httplib::Server::HandlerResponse::Unhandled;
    qvb::send_error(res, 411, "PGRST100", "a request body needs a Content-Length header");
    res.set_header("Connection", "close");
    return httplib::Server::HandlerResponse::Handled;
  });
  server.set_keep_alive_timeout(2);
  server.set_post_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    qvb::apply_cors(config, req, res);
  });
  server.Options(R"(.*)", [&](const httplib::Request& req, httplib::Response& res) {
    qvb::answer_preflight(config, req, res);
  });

  auto table = [&](const httplib::Request& req, httplib::Response& res) {
    qvb::handle_table(config, pool, req, res, req.matches[1]);
  };
  auto rpc = [&](const httplib::Request& req, httplib::Response& res) {
    qvb::handle_rpc(config, pool, req, res, req.matches[1]);
  };
  server.Post(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", rpc);
  server.Get(R"(/rest/v1/rpc/([A-Za-z0-9_]+))", rpc);
  server.Get(R"(/rest/v1/([A-Za-z0-9_]+))", table);
  server.Post(R"(/rest/v1/([A-Za-z0-9_]+))", table);
  server.Patch(R"(/rest/v1/([A-Za-z0-9_]+))", table);
  server.Delete(R"(/rest/v1/([A-Za-z0-9_]+))", table);
  qvb::register_storage(server, config, pool);
  qvb::register_pages(server, config, api_key);

  std::mutex stop_mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  std::thread retention([&] {
    std::unique_lock lock(stop_mutex);
    while (!stopping) {
      lock.unlock();
      try {
        const int n = run_retention(config);
        if (n > 0)
          log(std::to_string(n) + " proof images expired");
      } catch (const std::exception& e) {
        log(std::string("retention failed: ") + e.what());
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

  if (!server.bind_to_port(config.host, config.port)) {
    log("cannot listen on " + config.host + ":" + std::to_string(config.port));
    std::_Exit(3);
  }
  log("listening on " + config.public_url);
  server.listen_after_bind();
  {
    std::lock_guard lock(stop_mutex);
    stopping = true;
  }
  stop_cv.notify_all();
  retention.join();
  signal_waiter.detach();
  return 0;
}
