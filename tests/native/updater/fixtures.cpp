/*
 * Builds what the update tests need from real tools: minisign keys and signatures, a manifest, and
 * an HTTPS server on loopback with a fresh certificate. Paths handed to the shell commands are put
 * in single quotes, so they must not contain one. HttpsHost answers on its own threads, and its
 * mutex guards the handlers and request counts that the test thread changes and reads meanwhile.
 */
#include "fixtures.hpp"

#include <sodium.h>

#include <cstdlib>
#include <stdexcept>

#include "app/json.hpp"
#include "support/temp_home.hpp"

namespace qv::test {

void run_or_throw(const std::string& command) {
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("command failed: " + command);
}

std::string base64(const std::string& bytes) {
  // The length from libsodium includes the terminating NUL: 3 input bytes give 5, of which 4
  // remain after pop_back().
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

SigningKey SigningKey::make(const std::filesystem::path& folder, const std::string& name) {
  SigningKey key{folder / (name + ".pub"), folder / (name + ".key"), {}};
  run_or_throw("minisign -G -W -p '" + key.public_file.string() + "' -s '" +
               key.secret_file.string() + "' >/dev/null");
  key.pubkey = base64(read_file(key.public_file));
  return key;
}

std::string SigningKey::sign(const std::filesystem::path& file, const std::string& trusted_comment,
                             bool legacy) const {
  const std::filesystem::path out = file.string() + ".minisig";
  // A signature left from an earlier call is removed first, so the text read below can only come
  // from this run.
  std::filesystem::remove(out);
  // With stdin at /dev/null the tool cannot stop the test run by waiting for input.
  run_or_throw(std::string("minisign -S") + (legacy ? " -l" : "") + " -s '" + secret_file.string() +
               "' -m '" + file.string() + "' -x '" + out.string() + "' -t '" + trusted_comment +
               "' </dev/null >/dev/null");
  return base64(read_file(out));
}

std::string offer_manifest(const std::string& url, const std::string& signature) {
  const Json manifest = {
      {"version", "4.185.0"},
      {"notes", "Quorvanel 4.185.0"},
      {"pub_date", "2026-12-15T12:00:00Z"},
      {"platforms", {{"linux-x86_64", {{"signature", signature}, {"url", url}}}}}};
  return manifest.dump();
}

HttpsHost::HttpsHost(const std::filesystem::path& folder)
    : cert_(folder / "host-cert.pem"), key_(folder / "host-key.pem") {
  run_or_throw(
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
      " -keyout '" +
      key_.string() + "' -out '" + cert_.string() +
      "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1"
      " 2>/dev/null");
  ::setenv("no_proxy", "127.0.0.1", 1);
  ::setenv("NO_PROXY", "127.0.0.1", 1);
  server_ = std::make_unique<httplib::SSLServer>(cert_.c_str(), key_.c_str());
  if (!server_->is_valid())
    throw std::runtime_error("the HTTPS host cannot use its certificate");
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    Handler handler;
    {
      // The handler is copied under the lock but run after it is released, so a slow one does not
      // block serve() or requests(). Counting comes first, so paths answered with 404 are counted
      // too.
      std::lock_guard lock(mutex_);
      ++counts_[req.path];
      const auto it = handlers_.find(req.path);
      if (it != handlers_.end())
        handler = it->second;
    }
    if (handler) {
      handler(req, res);
    } else {
      res.status = 404;
    }
  });
  // Binding before the thread starts fixes `port_` for url(), and the loop below holds the
  // constructor back until the server is running.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running())
    std::this_thread::yield();
}

HttpsHost::~HttpsHost() {
  // stop() makes the listening call return; without it join() would wait forever.
  server_->stop();
  thread_.join();
}

void HttpsHost::serve(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier handler for the path, which lets a test change the answer between two
  // checks.
  handlers_[path] = std::move(handler);
}

void HttpsHost::serve_bytes(const std::string& path, std::string bytes) {
  serve(path, [bytes = std::move(bytes)](const httplib::Request&, httplib::Response& res) {
    res.set_content(bytes, "application/octet-stream");
  });
}

std::string HttpsHost::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsHost::requests(const std::string& path) {
  std::lock_guard lock(mutex_);
  return counts_[path];
}

updater::UpdaterSettings updater_settings(const HttpsHost& host, const std::string& manifest_path,
                                          const std::string& pubkey,
                                          const std::filesystem::path& program) {
  updater::UpdaterSettings s;
  // The host's port becomes part of the endpoint here, so these settings are good only while that
  // host lives.
  s.endpoints = {host.url(manifest_path)};
  s.pubkey = pubkey;
  s.ca_file = host.ca_file().string();
  s.current_version = "4.184.0";
  s.platform = "linux-x86_64";
  s.program = program;
  return s;
}

}  // namespace qv::test
