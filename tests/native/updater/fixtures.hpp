#pragma once

// Test fixtures for the update work, made at test time: minisign key pairs and
// signatures from Debian's minisign, and a loopback HTTPS host whose certificate is
// made by openssl and trusted through a CA file.

#include <httplib.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "updater/updater.hpp"

namespace qv::test {

// Runs a shell command; fails the test (throws) when it does not exit with 0.
void run_or_throw(const std::string& command);

// base64 (the original alphabet, padded) of `bytes`.
std::string base64(const std::string& bytes);

// A minisign key pair without a password in `folder`.
struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
  std::string pubkey;  // base64 of the public-key file's text, the setting's form

  static SigningKey make(const std::filesystem::path& folder, const std::string& name);
  // base64 of the signature file's text for `file` (the manifest's form).
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment,
                   bool legacy = false) const;
};

// A manifest offering 4.185.0 for linux-x86_64 at `url` with `signature`.
std::string offer_manifest(const std::string& url, const std::string& signature);

class HttpsHost {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpsHost(const std::filesystem::path& folder);
  ~HttpsHost();
  HttpsHost(const HttpsHost&) = delete;
  HttpsHost& operator=(const HttpsHost&) = delete;

  void serve(const std::string& path, Handler handler);
  void serve_bytes(const std::string& path, std::string bytes);
  std::string url(const std::string& path) const;
  const std::filesystem::path& ca_file() const { return cert_; }
  int requests(const std::string& path);

 private:
  std::filesystem::path cert_;
  std::filesystem::path key_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::map<std::string, Handler> handlers_;
  std::map<std::string, int> counts_;
};

// Settings of an updater at version 4.184.0 for linux-x86_64 that reads its manifest
// from `manifest_path` on `host` and replaces `program`.
updater::UpdaterSettings updater_settings(const HttpsHost& host, const std::string& manifest_path,
                                          const std::string& pubkey,
                                          const std::filesystem::path& program);

}  // namespace qv::test
