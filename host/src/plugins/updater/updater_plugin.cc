/*
 * Offers updates to the page and installs them over the running program. check() asks the
 * endpoints in turn through CheckRun and CheckSink and files a newer release in pending_ under a
 * rid; download_and_install() takes that rid and streams the installer through an InstallSink,
 * which verifies and installs it. Transfers report on a worker, and their results are posted to
 * the main thread, where the finish callbacks touch pending_. A rid exists only after a successful
 * check.
 */
#include "plugins/updater/updater_plugin.h"

#include <chrono>

#include "plugins/updater/minisign.h"
#include "runtime/app.h"

namespace orvel {
namespace {

constexpr std::string_view kNoEndpoints = "Updater does not have any endpoints set.";
constexpr std::string_view kInsecureEndpoint =
    "The configured updater endpoint must use a secure protocol like `https`.";
constexpr std::string_view kInsecureDownload =
    "The update's download URL must use a secure protocol like `https`.";
constexpr std::string_view kNoReleaseJson = "Could not fetch a valid release JSON from the remote";

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

std::string user_agent(const App& app) {
  return app.context().config.package_name + "/" + app.context().config.version;
}

// One check: the endpoints asked one after another, each from the worker that finished the
// one before; the answer is settled on the main thread.
struct CheckRun : std::enable_shared_from_this<CheckRun> {
  App* app = nullptr;
  HttpClient* http = nullptr;
  std::vector<std::string> urls;
  std::string user_agent;
  // Index of the next address to ask, already moved past the one in flight.
  std::size_t next = 0;
  // The latest transfer or parsing failure, shown only if no later endpoint settles the check.
  std::optional<std::string> error;
  std::function<void(Result<std::optional<ReleaseRecord>>)> finish;  // main thread

  void ask_next();
};

// Receives one endpoint's answer. A new sink is made for each request, so status and received
// start fresh, while the shared run carries on from one to the next.
struct CheckSink final : HttpResponseSink {
  std::shared_ptr<CheckRun> run;
  std::string url;
  long status = 0;
  std::string received;

  bool head(const HttpResponseHead& h) override {
    status = h.status;
    // A 204 is a success without a record, so there is no body to collect; done() tells the cases
    // apart by the status kept here.
    return status >= 200 && status < 300 && status != 204;
  }
  bool body(std::string_view piece) override {
    received.append(piece);
    return true;
  }
  void done(Status outcome) override {
    CheckRun& r = *run;
    // Moves the callback out of the run, so it may be used once per check; each path that settles
    // returns or ends right after it.
    auto settle = [&r](Result<std::optional<ReleaseRecord>> result) {
      auto finish = std::move(r.finish);
      r.app->post_to_main([finish = std::move(finish), result = std::move(result)]() mutable {
        finish(std::move(result));
      });
    };
    if (!outcome.ok()) {
      // A failed transfer is only remembered; control falls through to the next endpoint below.
      r.error = outcome.message();
    } else if (status == 204) {
      // An empty optional means "no update". It ends the check, and the remaining endpoints are
      // not asked.
      settle(std::optional<ReleaseRecord>());
      return;
    } else if (status >= 200 && status < 300) {
      Result<ReleaseRecord> record = parse_release_record(received);
      if (record.ok()) {
        settle(std::optional<ReleaseRecord>(std::move(*record)));
        return;
      }
      r.error = record.error().message;
    } else {
      // A bad status is logged but leaves the error as it was. If every endpoint answers 404 the
      // page gets the general text; if the first timed out and the second answers 404, it gets the
      // timeout's message. The lambda takes copies because it runs later, on the main thread.
      r.app->post_to_main(
          [app = r.app, line = "update endpoint answered status " + std::to_string(status)] {
            app->platform().debug_log().write(line);
          });
    }
    // With two addresses, next is 1 after the first answer, so the second is asked; after that it
    // is 2 and the check settles with an error.
    if (r.next < r.urls.size()) {
      r.ask_next();
      return;
    }
    settle(MakeError(r.error ? *r.error : std::string(kNoReleaseJson)));
  }
};

// Needs an address left in the list, which check() ensures for the first call and done() for later
// ones. The run must be owned by a shared_ptr, since each sink holds a share of it.
void CheckRun::ask_next() {
  auto sink = std::make_shared<CheckSink>();
  sink->run = shared_from_this();
  // The index moves on before the request starts, so done() compares the right value whenever it
  // is called.
  sink->url = urls[next++];
  http->get({sink->url, {{"Accept", "application/json"}, {"User-Agent", user_agent}}}, sink);
}

// One download: written into a staged file beside the program as it arrives, hashed on the
// way, checked and installed once the last byte is in; all on the transfer's worker.
// "Progress" messages are held and sent together at most this often: a fast download hands
// over a piece every few milliseconds, and each script run costs the page about a millisecond.
// The banner draws its bar at most five times a second, so this is as often as the member can
// see a change. Every piece still gets its own message.
constexpr auto kProgressGap = std::chrono::milliseconds(200);

// Carries its own copies of what it needs from the plug-in, so the worker does not read pending_
// or the settings. The errors set in head() and body() are picked up by done().
struct InstallSink final : HttpResponseSink {
  App* app = nullptr;
  Channel channel;
  std::unique_ptr<StagedProgram> staged;
  Blake2b512 hash;
  std::string pubkey;
  std::string signature;
  std::string offered_version;
  SemVer running;
  bool started = false;
  std::optional<std::uint64_t> content_length;
  std::vector<nlohmann::json> held_events;
  // Starts at the clock's epoch, so the first piece is normally sent at once.
  std::chrono::steady_clock::time_point progress_sent;
  // Why this sink itself stopped the transfer; it takes precedence over the transfer's own
  // outcome.
  std::optional<std::string> error;
  std::function<void(Status)> finish;  // main thread

  bool head(const HttpResponseHead& h) override {
    if (h.status < 200 || h.status > 299) {
      error = "Download request failed with status: " + std::to_string(h.status);
      return false;
    }
    content_length = h.content_length;
    return true;
  }

  bool body(std::string_view piece) override {
    // "Started" goes in the same script as the first piece's "Progress".
    if (!started) {
      started = true;
      // An unknown length reaches the page as null.
      nlohmann::json length = content_length ? nlohmann::json(*content_length) : nlohmann::json();
      held_events.push_back({{"event", "Started"}, {"data", {{"contentLength", length}}}});
    }
    if (Status s = staged->append(piece); !s.ok()) {
      error = s.message();
      return false;
    }
    // Hashed only once the piece is written, in the same order, so the hash describes the bytes in
    // the staged file.
    hash.update(piece);
    held_events.push_back({{"event", "Progress"}, {"data", {{"chunkLength", piece.size()}}}});
    auto now = std::chrono::steady_clock::now();
    // With pieces at 0, 50, 100 and 210 ms, the first goes out at once and the other three
    // together at 210. What is still held at the end is sent by done().
    if (now - progress_sent >= kProgressGap) {
      send_held();
      progress_sent = now;
    }
    return true;
  }

  void send_held() {
    channel.send_all(held_events);
    held_events.clear();
  }

  void done(Status outcome) override {
    bool complete = outcome.ok() && !error;
    // Means the download is complete, not that the installer was accepted: verification comes
    // after it and can still fail.
    if (complete) held_events.push_back({{"event", "Finished"}});
    // Runs on failure too, so held progress is handed over before the final answer is posted.
    send_held();
    Status result =
        complete ? verify_and_install() : Status(MakeError(error ? *error : outcome.message()));
    // Whatever failed, nothing unverified is left beside the program.
    staged.reset();
    app->post_to_main([finish = std::move(finish), result] { finish(result); });
  }

  // Each step returns at its first failure, and install() is reached only when all have passed.
  // The signature is verified before its comment is read, because the version checks rest on that
  // comment.
  Status verify_and_install() {
    Result<MinisignSignature> sig = parse_minisign_signature(signature);
    if (!sig.ok()) return sig.error();
    Result<MinisignPublicKey> key = parse_minisign_public_key(pubkey);
    if (!key.ok()) return key.error();
    // finish() closes the hash of all the pieces. The staged file is read back only for a
    // signature over the file itself.
    if (Status ok =
            verify_minisign(*key, *sig, hash.finish(), [this] { return staged->contents(); });
        !ok.ok()) {
      return ok;
    }
    // The version is bound by the signature: an older program signed in its day must not come
    // back under a newer number.
    std::optional<std::string> signed_text = signed_version(sig->trusted_comment);
    if (!signed_text) {
      return MakeError(
          "The signature names no version (its trusted comment has no \"version:\"), "
          "so the installer cannot be matched to version " +
          offered_version);
    }
    // The texts must be identical, not just equal in rank: "1.2.0" and "1.2.0+b1" do not match.
    if (*signed_text != offered_version) {
      return MakeError("The signed installer is version " + *signed_text +
                       ", not the offered version " + offered_version);
    }
    // Repeats the comparison made in check(), this time on the signed text. With 1.4.0 running, an
    // installer signed as 1.3.0 is refused even if it was offered as 1.3.0.
    Result<SemVer> signed_version_parsed = parse_semver(*signed_text);
    if (!signed_version_parsed.ok() || compare_semver(*signed_version_parsed, running) <= 0) {
      return MakeError("The signed installer's version " + *signed_text +
                       " is not newer than the running version " + running.to_string());
    }
    return staged->install();
  }
};

}  // namespace

// The more specific key comes first because select_download takes the first match. Target
// "windows", arch "x86_64" and kind "nsis" give "windows-x86_64-nsis", then "windows-x86_64".
std::vector<std::string> UpdaterPlugin::platform_keys() const {
  std::string base = services_.target + "-" + services_.arch;
  return {base + "-" + services_.installer_kind, base};
}

Status UpdaterPlugin::initialize(App& app) {
  app_ = &app;
  running_version_ = app.context().config.version;
  const nlohmann::json& all = app.context().config.plugin_settings;
  auto it = all.find("updater");
  if (it == all.end() || !it->is_object()) return MakeError("no updater settings");
  auto endpoints = it->find("endpoints");
  auto pubkey = it->find("pubkey");
  // The endpoint list may be missing, which leaves it empty and makes check() reject later. The
  // key may not be: without it no signature could be verified.
  if ((endpoints != it->end() && !endpoints->is_array()) || pubkey == it->end() ||
      !pubkey->is_string() || pubkey->get<std::string>().empty()) {
    return MakeError("updater settings need an endpoint list and a pubkey");
  }
  UpdaterSettings settings;
  if (endpoints != it->end()) {
    for (const auto& e : *endpoints) {
      if (!e.is_string()) return MakeError("updater endpoint is not a string");
      settings.endpoints.push_back(e.get<std::string>());
    }
  }
  settings.pubkey = pubkey->get<std::string>();
  // Assigned only after the whole section has been read, so a failed start leaves no half-filled
  // settings.
  settings_ = std::move(settings);
  if (!services_.program_path.empty()) ProgramFile(services_.program_path).forget_previous();
  return {};
}

// Returns true once an operation is recognised, even if it was rejected; false means the name is
// not one of this plug-in's.
bool UpdaterPlugin::handle_operation(std::string_view operation, CommandRequest& request,
                                     const CommandScope&) {
  if (operation == "check") {
    check(request);
    return true;
  }
  if (operation == "downloadAndInstall") {
    download_and_install(request);
    return true;
  }
  return false;
}

// Resolves with null when there is nothing to offer and rejects when the check itself failed, so
// the page can tell the two apart. Tests that need no network come first.
void UpdaterPlugin::check(CommandRequest& request) {
  if (settings_.endpoints.empty()) return request.responder.reject(std::string(kNoEndpoints));
  const std::map<std::string, std::string> values = {
      {"current_version", running_version_},
      {"target", services_.target},
      {"arch", services_.arch},
      {"bundle_type", services_.installer_kind},
  };
  std::vector<std::string> urls;
  for (const std::string& templ : settings_.endpoints) {
    urls.push_back(fill_endpoint(templ, values));
    // Tested after the placeholders are filled in, on the address that will be requested. One
    // insecure endpoint rejects the whole check before any is asked.
    if (!is_https(urls.back())) {
      return request.responder.reject(std::string(kInsecureEndpoint));
    }
  }
  // An update this program could not put in place is not offered at all.
  Status replaceable = services_.program_path.empty()
                           ? Status(MakeError("the program's own file is not known"))
                           : ProgramFile(services_.program_path).check_replaceable();
  if (!replaceable.ok() || services_.http == nullptr) {
    app_->platform().debug_log().write(
        "updater: no update offered, this program cannot replace itself: " +
        (replaceable.ok() ? std::string("no HTTP client") : replaceable.message()));
    return request.responder.resolve(nullptr);
  }

  // The answer comes after this method has returned, so the responder is moved out of the request.
  // Sharing it lets the callback be stored in a std::function, which must be copyable.
  auto answer = std::make_shared<CommandResponder>(std::move(request.responder));
  auto run = std::make_shared<CheckRun>();
  run->app = app_;
  run->http = services_.http;
  run->urls = std::move(urls);
  run->user_agent = user_agent(*app_);
  // Runs on the main thread, which is why the rid counter and pending_ need no lock here. The
  // plug-in must still exist when it does.
  run->finish = [this, answer](Result<std::optional<ReleaseRecord>> result) {
    if (!result.ok()) return answer->reject(result.error().message);
    if (!*result) return answer->resolve(nullptr);
    ReleaseRecord& record = **result;
    Result<SemVer> running = parse_semver(running_version_);
    // An equal or older version is no update: with 1.4.0 running, both 1.4.0 and 1.3.9 resolve
    // with null.
    if (!running.ok() || compare_semver(record.version, *running) <= 0) {
      return answer->resolve(nullptr);
    }
    Result<ReleaseDownload> download = select_download(record, platform_keys());
    if (!download.ok()) return answer->reject(download.error().message);
    // The installer travels as the release record does, over https only: the signature
    // vouches for its bytes, but over plain http anyone on the way would see which update the
    // member takes and could hold it back or stall it. No update is offered that way.
    if (!is_https(download->url)) return answer->reject(std::string(kInsecureDownload));
    std::uint32_t rid = next_rid_++;
    // Built before the record is moved into pending_, as it copies the record's fields.
    nlohmann::json out = {
        {"rid", rid},
        {"currentVersion", running_version_},
        {"version", record.version_text},
        {"date", record.pub_date ? nlohmann::json(*record.pub_date) : nlohmann::json()},
        {"body", record.notes ? nlohmann::json(*record.notes) : nlohmann::json()},
        {"rawJson", record.raw},
    };
    // Keeps the signature and address on the host side; the page hands back only the rid. The
    // entry stays until its installation succeeds.
    pending_[rid] = Pending{std::move(record), std::move(*download)};
    answer->resolve(out);
  };
  run->ask_next();
}

// Tests everything that can be refused at once, then marks the update busy and starts the
// transfer. The request is answered later, by the sink's finish callback.
void UpdaterPlugin::download_and_install(CommandRequest& request) {
  auto rid_arg = request.args.find("rid");
  // The type is tested before the value is read, and the range (0 to 4294967295) makes the cast to
  // 32 bits below exact.
  if (rid_arg == request.args.end() || !rid_arg->is_number_integer() ||
      rid_arg->get<std::int64_t>() < 0 || rid_arg->get<std::int64_t>() > UINT32_MAX) {
    return request.responder.reject("updater.downloadAndInstall: rid must be a number");
  }
  Result<Channel> channel = app_->channel(request, "onEvent");
  if (!channel.ok()) return request.responder.reject(channel.error().message);
  if (services_.http == nullptr || services_.program_path.empty()) {
    return request.responder.reject("This program cannot replace itself");
  }
  auto rid = static_cast<std::uint32_t>(rid_arg->get<std::int64_t>());
  auto it = pending_.find(rid);
  if (it == pending_.end()) {
    return request.responder.reject("No pending update with rid " + std::to_string(rid));
  }
  // One download at a time across all rids, the requested one included, since each would replace
  // the same program file.
  for (const auto& [other, p] : pending_) {
    if (p.busy) return request.responder.reject("An update is already being downloaded");
  }
  ProgramFile program(services_.program_path);
  // Staged before the update is marked busy: a failure here or in the version parsing returns with
  // the entry still free to be tried again.
  Result<std::unique_ptr<StagedProgram>> staged = program.stage();
  if (!staged.ok()) return request.responder.reject(staged.error().message);
  Result<SemVer> running = parse_semver(running_version_);
  if (!running.ok()) return request.responder.reject(running.error().message);

  Pending& pending = it->second;
  // No rejection may come between this and the request, or the flag would stay set and block later
  // downloads.
  pending.busy = true;
  auto answer = std::make_shared<CommandResponder>(std::move(request.responder));
  auto sink = std::make_shared<InstallSink>();
  sink->app = app_;
  sink->channel = *channel;
  sink->staged = std::move(*staged);
  sink->pubkey = settings_.pubkey;
  sink->signature = pending.download.signature;
  sink->offered_version = pending.record.version_text;
  sink->running = *running;
  // Success removes the entry, so its rid cannot be used again. Failure clears only the busy flag,
  // and the page may retry with the same rid without a new check.
  sink->finish = [this, rid, answer](Status result) {
    if (result.ok()) {
      pending_.erase(rid);
      return answer->resolve(nullptr);
    }
    if (auto p = pending_.find(rid); p != pending_.end()) p->second.busy = false;
    answer->reject(result.message());
  };
  services_.http->get({pending.download.url,
                       {{"Accept", "application/octet-stream"}, {"User-Agent", user_agent(*app_)}}},
                      sink);
}

}  // namespace orvel
