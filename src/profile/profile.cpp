#include "profile/profile.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/readable_pipe.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>

#include "logger/log.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "profile/errors.hpp"
#include "profile/line_splitter.hpp"
#include "profile/output_rules.hpp"
#include "utils/network_reset.hpp"
#include "utils/paths.hpp"

namespace profile {

namespace asio = boost::asio;

namespace {

constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
constexpr unsigned kProfileFileMode = 0600;

// The payload of an "output" event: which profile wrote which line.
class OutputData final : public event::Payload {
 public:
  OutputData(std::string id, std::string output) : id_(std::move(id)), output_(std::move(output)) {}
  boost::json::value ToJson() const override {
    boost::json::object object;
    object["id"] = id_;
    object["output"] = output_;
    return object;
  }

 private:
  std::string id_;
  std::string output_;
};

// A task of a run: a failure that escapes it is a fault of the service and ends the process.
void spawn(const asio::any_io_executor& executor, asio::awaitable<void> task) {
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr failure) {
    // Rethrowing inside the completion handler sends the exception out of the io_context's run
    // call, which is what ends the process.
    if (failure) std::rethrow_exception(failure);
  });
}

asio::awaitable<void> sleepFor(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(kUseTuple);
}

// Ids name files directly inside the data directory.
bool usableId(std::string_view id) {
  // The explicit length 4 puts the NUL character into the set, so an id holding a NUL, backslash,
  // slash or colon is refused before it can become part of a file path.
  return id.find_first_of(std::string_view("\\/:\0", 4)) == std::string_view::npos;
}

}  // namespace

// One caller blocked in Wait: the clean-up cancels its timer to wake it.
struct Waiter {
  // A deadline at time_point::max() never expires on its own, so only cancel() from cleanUp
  // resumes the waiter.
  explicit Waiter(const asio::any_io_executor& executor)
      : timer(executor, asio::steady_timer::time_point::max()) {}
  asio::steady_timer timer;
};

// The values of one run that are not fields of the record.
struct Profile::Run {
  explicit Run(const asio::any_io_executor& executor) : out(executor), err(executor) {}
  asio::readable_pipe out;
  asio::readable_pipe err;
  platform::Process process;
  // Set only after the process has started, and cleared by watchExit once it has ended. Stop,
  // Reset and timeoutTask read it to avoid signalling a finished run.
  std::atomic<bool> running{false};
};

ProfilePtr Profile::Create(Module& module, Fields fields) {
  // The Token parameter lets only Create construct a Profile, which keeps every record inside a
  // shared_ptr so that shared_from_this works.
  return std::make_shared<Profile>(Token{}, module, std::move(fields));
}

Profile::Profile(Token, Module& module, Fields fields)
    : Id(std::move(fields.id)),
      Data(std::move(fields.data)),
      Username(std::move(fields.username)),
      Password(std::move(fields.password)),
      module_(module) {}

boost::json::value Profile::ToJson() const {
  boost::json::object object;
  std::lock_guard lock(fields_);
  object["id"] = Id;
  object["status"] = status_;
  object["timestamp"] = timestamp_;
  object["server_addr"] = server_addr_;
  object["client_addr"] = client_addr_;
  return object;
}

std::string Profile::Status() const {
  std::lock_guard lock(fields_);
  return status_;
}

std::int64_t Profile::Timestamp() const {
  std::lock_guard lock(fields_);
  return timestamp_;
}

std::string Profile::ServerAddr() const {
  std::lock_guard lock(fields_);
  return server_addr_;
}

std::string Profile::ClientAddr() const {
  std::lock_guard lock(fields_);
  return client_addr_;
}

ProfilePtr Profile::Copy() const {
  return Create(module_, {Id, Data, Username, Password});
}

void Profile::publish(const char* type, std::shared_ptr<const event::Payload> data) {
  module_.bus.Publish(event::Event{{}, type, std::move(data)});
}

void Profile::update() {
  publish("update", shared_from_this());
  // The second event reports the registry's overall state, not this record's own status.
  publish(module_.Profiles.GetStatus() ? "connected" : "disconnected", nullptr);
}

void Profile::pushOutput(std::string_view line) {
  publish("output", std::make_shared<const OutputData>(Id, std::string(line)));
}

void Profile::parseLine(std::string_view line) {
  pushOutput(line);
  const LineMeaning meaning = ReadLine(line);
  using Kind = LineMeaning::Kind;
  switch (meaning.kind) {
    case Kind::None:
      return;
    case Kind::Connected: {
      const auto now =
          std::chrono::duration_cast<std::chrono::seconds>(module_.now().time_since_epoch());
      std::lock_guard lock(fields_);
      status_ = "connected";
      // The stamp is the current time in whole seconds minus one. For example, at 1000.7 s after
      // the epoch it is 999.
      timestamp_ = now.count() - 1;
      break;
    }
    case Kind::Reconnecting: {
      std::lock_guard lock(fields_);
      status_ = "reconnecting";
      break;
    }
    case Kind::AuthFailed: {
      const auto now = module_.now();
      {
        std::lock_guard lock(fields_);
        // The throttle is measured from the last "auth_error" that was published. Dropped failures
        // do not move last_auth_err_. With a 10 s window, failures at 0 s, 5 s and 12 s publish at
        // 0 s and 12 s. This case returns before update(), so it publishes no "update".
        if (last_auth_err_ != Clock::time_point{} &&
            now - last_auth_err_ <= module_.durations.auth_error_window) {
          return;
        }
        last_auth_err_ = now;
      }
      publish("auth_error", shared_from_this());
      return;
    }
    case Kind::ServerAddress: {
      std::lock_guard lock(fields_);
      server_addr_ = meaning.address;
      break;
    }
    case Kind::ClientAddress: {
      std::lock_guard lock(fields_);
      client_addr_ = meaning.address;
      break;
    }
  }
  update();
}

std::string Profile::getOpenvpnPath() const {
  // Looks first for openvpn/<arch>/openvpn.exe under the root. Only when that path is reported
  // Missing does it fall back to ../openvpn_win/<arch>/openvpn.exe. Any other QueryPath result
  // keeps the first path.
  const std::filesystem::path root = module_.root_dir ? module_.root_dir() : utils::GetRootDir();
  const std::string arch = utils::GetWinArch();
  const std::string beside = (root / "openvpn" / arch / "openvpn.exe").string();
  std::error_code ec;
  if (platform::QueryPath(beside, ec) == platform::PathState::Missing) {
    return (root / ".." / "openvpn_win" / arch / "openvpn.exe").lexically_normal().string();
  }
  return beside;
}

asio::awaitable<errors::Error> Profile::Start(bool timeout) {
  if (!usableId(Id)) {
    co_return WriteError::Make(errors::FromText("id \"" + Id + "\" cannot name a file"),
                               "profile: Invalid profile id");
  }
  const Clock::time_point start = module_.now();
  {
    std::lock_guard lock(fields_);
    rem_paths_.clear();
    status_ = "connecting";
  }
  {
    std::lock_guard lock(stateLock);
    state = true;
  }
  // When the registry refuses the record, Start returns no error and writes no files.
  if (!module_.Profiles.Insert(shared_from_this())) co_return nullptr;

  // From here on every failure goes back through the failed-start clean-up.
  const auto dir = utils::GetTempDir();
  if (dir.error) {
    failStart(start);
    co_return dir.error;
  }
  const std::string config_path = (std::filesystem::path(dir.path) / (Id + ".ovpn")).string();
  if (auto ec = platform::WriteFile(config_path, Data, kProfileFileMode)) {
    failStart(start);
    co_return WriteError::Make(errors::FromCode(ec, "open", config_path),
                               "profile: Failed to write profile");
  }
  {
    std::lock_guard lock(fields_);
    rem_paths_.push_back(config_path);
  }
  std::string auth_path;
  // A credentials file is written when either the username or the password is non-empty. It holds
  // the username and the password on separate lines.
  if (!Username.empty() || !Password.empty()) {
    const auto auth_dir = utils::GetTempDir();
    if (auth_dir.error) {
      failStart(start);
      co_return auth_dir.error;
    }
    auth_path = (std::filesystem::path(auth_dir.path) / (Id + ".auth")).string();
    if (auto ec =
            platform::WriteFile(auth_path, Username + "\n" + Password + "\n", kProfileFileMode)) {
      failStart(start);
      co_return WriteError::Make(errors::FromCode(ec, "open", auth_path),
                                 "profile: Failed to write profile auth");
    }
    std::lock_guard lock(fields_);
    rem_paths_.push_back(auth_path);
  }

  update();

  std::vector<std::string> args{"--config", config_path, "--verb", "2"};
  // intf_ is stored before the error check, so failStart, through clearStatus, releases any
  // adapter that was handed back together with an error.
  auto acquired = co_await module_.taps.AcquireTap();
  {
    std::lock_guard lock(fields_);
    intf_ = acquired.adapter;
  }
  if (acquired.error) {
    failStart(start);
    co_return acquired.error;
  }
  if (acquired.adapter) {
    args.push_back("--dev-node");
    args.push_back(acquired.adapter->Name);
  }
  args.push_back("--script-security");
  args.push_back("1");
  if (!auth_path.empty()) {
    args.push_back("--auth-user-pass");
    args.push_back(auth_path);
  }
  const std::string program = getOpenvpnPath();

  // The Run is shared by the readers, the exit watcher and the time-out task, and each of them
  // keeps it alive independently of run_.
  auto run = std::make_shared<Run>(module_.executor);
  std::error_code ec;
  auto out = platform::CreateOutputPipe(module_.executor, ec);
  if (ec) {
    failStart(start);
    co_return ExecError::Make(errors::FromCode(ec, "pipe"), "profile: Failed to get stdout");
  }
  auto err = platform::CreateOutputPipe(module_.executor, ec);
  if (ec) {
    failStart(start);
    co_return ExecError::Make(errors::FromCode(ec, "pipe"), "profile: Failed to get stderr");
  }
  run->out = std::move(out.reader);
  run->err = std::move(err.reader);
  {
    std::lock_guard lock(fields_);
    run_ = run;
  }
  // The readers start before the process. Each reader holds a reference to the profile, so the
  // record lives at least until both streams end.
  spawn(module_.executor, readOutput(shared_from_this(), run, true));
  spawn(module_.executor, readOutput(shared_from_this(), run, false));

  // Starting closes both write ends, so the readers see the end of their streams when no
  // process starts.
  run->process =
      platform::StartProcess(module_.executor, program, args, platform::ProgramLookup::Exact,
                             std::move(out.writer), std::move(err.writer), ec);
  // run_ is cleared so that Stop and Reset find no run. The readers still finish, because the
  // write ends have already been closed.
  if (ec) {
    {
      std::lock_guard lock(fields_);
      run_.reset();
    }
    failStart(start);
    co_return ExecError::Make(errors::FromCode(ec, "fork/exec", program),
                              "profile: Failed to start openvpn");
  }
  // The exit watcher is the only path to clean-up for a started run, and the time-out task checks
  // running before it kills.
  run->running = true;
  spawn(module_.executor, watchExit(shared_from_this(), run, start));
  if (timeout) spawn(module_.executor, timeoutTask(shared_from_this(), run));
  co_return nullptr;
}

void Profile::failStart(Clock::time_point start) {
  // clearStatus must come first. It schedules cleanUp, which needs the record's fields and paths,
  // before the record leaves the registry.
  clearStatus(start);
  module_.Profiles.Remove(Id, this);
}

asio::awaitable<void> Profile::readOutput(ProfilePtr self, std::shared_ptr<Run> run,
                                          bool is_stdout) {
  asio::readable_pipe& pipe = is_stdout ? run->out : run->err;
  LineSplitter splitter;
  // Room() caps each read, so the buffered part plus the new bytes never exceed kBufferSize and
  // Feed can always accept them.
  std::array<char, LineSplitter::kBufferSize> buffer{};
  const auto emit = [&self](std::string_view line) { self->parseLine(line); };
  for (;;) {
    auto [ec, n] =
        co_await pipe.async_read_some(asio::buffer(buffer.data(), splitter.Room()), kUseTuple);
    // Bytes that arrive together with an error or EOF are still split before the error is handled,
    // so the last output is not lost.
    if (n > 0) splitter.Feed(std::string_view(buffer.data(), n), emit);
    if (!ec) continue;
    boost::system::error_code ignored;
    pipe.close(ignored);
    if (ec == asio::error::eof) {
      splitter.Finish(emit);
    } else {
      const char* what =
          is_stdout ? "profile: Failed to read stdout" : "profile: Failed to read stderr";
      logger::LogError(is_stdout ? "profile: Stdout error" : "profile: Stderr error",
                       ExecError::Make(errors::FromText("read: " + ec.message()), what));
    }
    co_return;
  }
}

asio::awaitable<void> Profile::watchExit(ProfilePtr self, std::shared_ptr<Run> run,
                                         Clock::time_point start) {
  // The result of Wait is ignored. Whether the child was reaped or the wait failed, the run ends
  // the same way.
  co_await run->process.Wait();
  run->running = false;
  self->clearStatus(start);
  self->module_.Profiles.Remove(self->Id, self.get());
}

void Profile::clearStatus(Clock::time_point start) {
  std::optional<utils::Interface> adapter;
  {
    std::lock_guard lock(fields_);
    adapter = intf_;
  }
  // The adapter is released at once, while the status reset runs later in cleanUp.
  if (adapter) module_.taps.ReleaseTap(*adapter);
  spawn(module_.executor, cleanUp(shared_from_this(), start));
}

asio::awaitable<void> Profile::cleanUp(ProfilePtr self, Clock::time_point start) {
  Module& module = self->module_;
  const auto age = module.now() - start;
  // For example, with short_run 3 s and short_run_report 5 s, a run that ended after 1 s waits 4
  // s. A clock set back 2 s would give 7 s, which is clamped to 5 s.
  if (age < module.durations.short_run) {
    // A clock set back gives a negative age; the wait never exceeds the report delay.
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
        module.durations.short_run_report - age);
    wait = std::min(wait, module.durations.short_run_report);
    co_await sleepFor(wait);
  }
  std::vector<std::string> paths;
  {
    std::lock_guard lock(self->fields_);
    self->status_ = "disconnected";
    self->timestamp_ = 0;
    self->client_addr_.clear();
    self->server_addr_.clear();
    paths = self->rem_paths_;
  }
  self->update();
  // A newer run of the same Id may have started meanwhile: the files are then its own.
  const ProfilePtr current = module.Profiles.GetProfile(self->Id);
  // The files are removed only when the registry holds no record for this Id or holds this same
  // record.
  if (!current || current == self) {
    for (const auto& path : paths) platform::RemoveFile(path);
  }
  std::vector<std::shared_ptr<Waiter>> waiters;
  {
    std::lock_guard lock(self->stateLock);
    self->state = false;
    // Waiters are taken out under the lock and cancelled after it is released, so a resumed Wait
    // never runs while stateLock is held.
    waiters.swap(self->waiters);
  }
  for (const auto& waiter : waiters) waiter->timer.cancel();
}

asio::awaitable<void> Profile::timeoutTask(ProfilePtr self, std::shared_ptr<Run> run) {
  co_await sleepFor(self->module_.durations.connect_timeout);
  // The run is spared when it has connected, or when its process has already ended and is being
  // cleaned up.
  if (self->Status() == "connected") co_return;
  if (!run->running) co_return;
  run->process.Kill();
  self->publish("timeout_error", self);
}

asio::awaitable<errors::Error> Profile::Stop() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(fields_);
    run = run_;
  }
  // A process that has ended is on its way through the exit watcher, which reports
  // "disconnected"; marking it "disconnecting" now could outlast that report.
  if (!run || !run->running) co_return nullptr;
  {
    std::lock_guard lock(fields_);
    status_ = "disconnecting";
  }
  update();
  // When the kill fails, ResetNetworking is skipped and the error is returned. The status stays
  // "disconnecting" until the exit watcher reports otherwise.
  if (auto ec = run->process.Kill()) {
    co_return ExecError::Make(errors::FromCode(ec, "kill"), "profile: Failed to stop openvpn");
  }
  co_await utils::ResetNetworking();
  co_return nullptr;
}

errors::Error Profile::Reset() {
  std::shared_ptr<Run> run;
  {
    std::lock_guard lock(fields_);
    run = run_;
  }
  if (!run || !run->running) return nullptr;
  // SIGHUP is sent only to a run that is still running, and the run is left in place.
  if (auto ec = run->process.Hangup()) {
    return ExecError::Make(errors::FromCode(ec, "signal"), "profile: Failed to reset openvpn");
  }
  return nullptr;
}

asio::awaitable<void> Profile::Wait() {
  auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor);
  {
    std::lock_guard lock(stateLock);
    // When no run is active, Wait returns at once without the settle delay.
    if (!state) co_return;
    waiters.push_back(waiter);
  }
  co_await waiter->timer.async_wait(kUseTuple);
  // After cleanUp wakes it, the caller still waits wait_settle before it returns.
  co_await sleepFor(module_.durations.wait_settle);
}

Module::Module(asio::any_io_executor ex, event::Bus& b, utils::LockedInterfaces& t, Durations d)
    : executor(std::move(ex)), bus(b), taps(t), durations(d), ping(Clock::now()) {}

void StartWatchdog(Module& module) {
  spawn(module.executor, [](Module& m) -> asio::awaitable<void> {
    for (;;) {
      // Records are stopped one after another, each Stop awaited in turn. The check then waits a
      // full period before it looks again.
      if (m.now() - m.ping.Get() > m.durations.ping_max_age) {
        for (const auto& [id, record] : m.Profiles.GetProfiles()) co_await record->Stop();
      }
      co_await sleepFor(m.durations.watchdog_period);
    }
  }(module));
}

}  // namespace profile
