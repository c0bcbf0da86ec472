/*
 * Finds a newer release and puts it in place of the configured program file. check asks the
 * endpoints and stores what it found under a rid; reserve_install turns that rid into a copy of
 * the package data and takes the slot; install works on the copy and gives the slot back. mutex_
 * guards the pending map, the rid counter, the slot and the last warning, and is not held during a
 * transfer. Within an install each piece of the body goes to the staged file and into the hash,
 * and the rename comes last.
 */
#include "updater/updater.hpp"

#include <utility>

#include "app/logging.hpp"
#include "updater/manifest.hpp"
#include "updater/minisign.hpp"
#include "updater/staged_file.hpp"
#include "updater/version.hpp"

namespace qv::updater {
namespace {

constexpr const char* kTarget = "updater";
// Handles of older checks are let go beyond this many; a page installs the newest.
constexpr std::size_t kKeptHandles = 16;

Json message(const char* event, Json data) {
  Json out = Json::object();
  out["event"] = event;
  out["data"] = std::move(data);
  return out;
}

// A package is installed only as the version its signature names: that version must
// be the one offered and newer than this program, or an old signed program could be
// offered again under a newer number. The machine, when named, must be this one's.
std::optional<Failure> signed_release_failure(const Signature& signature,
                                              const PendingUpdate& update,
                                              const UpdaterSettings& settings) {
  const std::optional<std::string> signed_text =
      trusted_comment_field(signature.trusted_comment, "version");
  if (!signed_text)
    return Failure{
        "The update's signature names no version, so it may be an older program: "
        "not installed"};
  // Parsed numbers are compared, not texts, so "4.185.0" and "4.185.00" count as the same version.
  // A text that does not parse is refused like a mismatch.
  const std::optional<Version> signed_version = parse_version(*signed_text);
  const std::optional<Version> offered = parse_version(update.version);
  const std::optional<Version> current = parse_version(settings.current_version);
  if (!signed_version || !offered || *signed_version != *offered)
    return Failure{"The update package is signed as version " + *signed_text +
                   ", not as the offered " + update.version + ": not installed"};
  if (!current || *signed_version <= *current)
    return Failure{"The update package is signed as version " + *signed_text +
                   ", which is not newer than this program's " + settings.current_version +
                   ": not installed"};
  if (const auto machine = trusted_comment_field(signature.trusted_comment, "machine");
      machine && "linux-" + *machine != settings.platform)
    return Failure{"The update package is signed for " + *machine + ", not for " +
                   settings.platform + ": not installed"};
  return std::nullopt;
}

}  // namespace

Updater::Updater(UpdaterSettings settings) : settings_(std::move(settings)) {}

// Every page start checks, and so does each return of the network: an update host
// that stays unreachable is named once, until a check gets through or fails otherwise.
void Updater::warn_check_failure(const std::string& message) {
  {
    // The lock covers only the comparison and the store; the log is written after its release.
    std::lock_guard lock(mutex_);
    if (message == last_check_warning_)
      return;
    last_check_warning_ = message;
  }
  log_warn(kTarget, message);
}

Outcome<Json> Updater::check(const std::vector<Header>& headers) {
  const std::optional<Version> current = parse_version(settings_.current_version);
  if (!current)
    return Failure{"The configured version \"" + settings_.current_version +
                   "\" is not three numbers"};
  if (settings_.endpoints.empty())
    return Failure{"No update endpoint is configured"};

  HttpsOptions options;
  options.ca_file = settings_.ca_file;
  options.headers = headers;
  options.connect_timeout = settings_.connect_timeout;
  options.total_timeout = settings_.manifest_timeout;
  options.stall_timeout = settings_.stall_timeout;
  options.max_bytes = settings_.max_manifest_bytes;

  std::optional<Manifest> manifest;
  // Holds the failure of the endpoint tried last. The list is not empty, so when no manifest was
  // read this has been filled.
  Failure last{""};
  for (const std::string& endpoint : settings_.endpoints) {
    Outcome<std::string> body = https_get_text(endpoint, options, "Update manifest");
    if (const Failure* failure = failure_of(body)) {
      last = *failure;
      warn_check_failure(failure->message);
      continue;
    }
    Outcome<Manifest> parsed = parse_manifest(*value_of(body), settings_.platform);
    if (const Failure* failure = failure_of(parsed)) {
      // A parse failure does not say where the manifest came from, so the endpoint is added here.
      last = Failure{failure->message + " (" + endpoint + ")"};
      warn_check_failure(last.message);
      continue;
    }
    manifest = std::get<Manifest>(std::move(parsed));
    // The first manifest that can be read decides, even when it offers nothing newer; the
    // endpoints after it are not asked.
    break;
  }
  if (!manifest)
    return last;
  {
    std::lock_guard lock(mutex_);
    last_check_warning_.clear();
  }

  // An equal or older version and a missing platform entry are both ordinary answers: the caller
  // gets JSON null, not a failure.
  if (manifest->version <= *current || !manifest->entry) {
    log_info(kTarget, "no update: the manifest offers " + manifest->version_text +
                          (manifest->entry ? "" : " without " + settings_.platform));
    return Json(nullptr);
  }

  std::int64_t rid = 0;
  {
    std::lock_guard lock(mutex_);
    rid = next_rid_++;
    pending_[rid] =
        PendingUpdate{manifest->version_text, manifest->entry->url, manifest->entry->signature};
    // The map is ordered by rid and rids only grow, so begin() is the oldest handle. With 16 kept,
    // storing rid 17 drops rid 1.
    while (pending_.size() > kKeptHandles)
      pending_.erase(pending_.begin());
  }
  log_info(kTarget, "update " + manifest->version_text + " found");
  Json reply = Json::object();
  reply["rid"] = rid;
  reply["currentVersion"] = settings_.current_version;
  reply["version"] = manifest->version_text;
  reply["date"] = manifest->pub_date;
  reply["body"] = manifest->notes;
  reply["rawJson"] = std::move(manifest->raw);
  return reply;
}

// The lookup and the taking of the slot happen under one lock, so two callers cannot both get it.
// An unknown rid fails before the slot is touched.
Outcome<PendingUpdate> Updater::reserve_install(std::int64_t rid) {
  std::lock_guard lock(mutex_);
  const auto it = pending_.find(rid);
  if (it == pending_.end())
    return Failure{"No update is known under the handle " + std::to_string(rid) +
                   ": check for updates again"};
  if (installing_)
    return Failure{"An update is being installed already"};
  installing_ = true;
  // A copy, so later checks may drop the handle while the install runs. The entry stays in the
  // map, and the same rid can be tried again after a failed install.
  return it->second;
}

std::optional<Failure> Updater::install(const PendingUpdate& update, const InstallEvents& events) {
  log_info(kTarget, "installing update " + update.version + " from " + update.url);
  std::optional<Failure> failure = download_and_verify(update, events);
  {
    std::lock_guard lock(mutex_);
    // The slot is freed after a failed download_and_verify as well as a successful one, so another
    // attempt can be reserved.
    installing_ = false;
  }
  if (failure) {
    log_warn(kTarget, "update " + update.version + " not installed: " + failure->message);
  } else {
    log_info(kTarget, "update " + update.version + " installed as " + settings_.program.string());
  }
  return failure;
}

std::optional<Failure> Updater::download_and_verify(const PendingUpdate& update,
                                                    const InstallEvents& events) {
  if (settings_.program.empty())
    return Failure{"The program's own file is unknown, so it cannot be replaced"};
  // Key and signature are read before anything is fetched: a package that cannot be
  // checked is not worth a download.
  const Outcome<PublicKey> key = parse_public_key(settings_.pubkey);
  if (const Failure* failure = failure_of(key))
    return *failure;
  const Outcome<Signature> signature = parse_signature(update.signature, *value_of(key));
  if (const Failure* failure = failure_of(signature))
    return *failure;
  // Checked again with the comment's own signature once the package is in.
  if (auto failure = signed_release_failure(*value_of(signature), update, settings_))
    return failure;

  // Created only after key, signature and version have passed, so an update refused on those
  // grounds creates no file. From here on, an early return removes the file through the destructor
  // of `staged`.
  Outcome<StagedFile> created = StagedFile::create(settings_.program);
  if (const Failure* failure = failure_of(created))
    return *failure;
  StagedFile staged = std::get<StagedFile>(std::move(created));

  PrehashedVerifier verifier;
  using Clock = std::chrono::steady_clock;
  Clock::time_point last_progress = Clock::now();
  std::uint64_t unsent = 0;
  // Sends the bytes gathered since the last message and starts a new interval; with nothing
  // gathered it stays silent. The chunk lengths of a complete transfer add up to the size of its
  // body.
  const auto send_progress = [&] {
    if (unsent == 0)
      return;
    events(message("Progress", Json{{"chunkLength", unsent}}));
    unsent = 0;
    last_progress = Clock::now();
  };

  // Both callbacks refer to locals of this function, so they may run only while https_get is
  // working.
  BodySink sink;
  sink.on_start = [&](std::optional<std::uint64_t> length) {
    events(message("Started", Json{{"contentLength", length ? Json(*length) : Json(nullptr)}}));
    last_progress = Clock::now();
  };
  sink.on_data = [&](const char* data, std::size_t size) -> std::optional<Failure> {
    // The hash is fed the same bytes that were written, in the same order; a failed write ends the
    // transfer before they are counted.
    if (auto failure = staged.write(data, size))
      return failure;
    verifier.update(data, size);
    unsent += size;
    // With an interval of 100 ms, pieces of 16384 bytes arriving 40, 80 and 120 ms after the start
    // give one message, at the third, with 49152.
    if (Clock::now() - last_progress >= settings_.progress_interval)
      send_progress();
    return std::nullopt;
  };

  // total_timeout keeps its default of 0, so a large package may take as long as it needs while
  // bytes keep moving; the stall limit and max_bytes still apply. The headers given to check are
  // not sent here.
  HttpsOptions options;
  options.ca_file = settings_.ca_file;
  options.headers = {{"Accept", "application/octet-stream"}};
  options.connect_timeout = settings_.connect_timeout;
  options.stall_timeout = settings_.stall_timeout;
  options.max_bytes = settings_.max_package_bytes;
  if (auto failure = https_get(update.url, options, sink, "Update package"))
    return failure;
  // Sends what the last interval had not yet reported, so that it comes before "Finished".
  send_progress();
  // Tells that the body has arrived, not that it is installed: the signature checks and the rename
  // follow, and their result is the return value.
  events(message("Finished", Json(nullptr)));

  // Must come before the install: until it returns no failure, neither the bytes nor the comment's
  // version and machine are confirmed by the key.
  if (auto failure = verifier.finish(*value_of(key), *value_of(signature)))
    return failure;
  return staged.install();
}

}  // namespace qv::updater
