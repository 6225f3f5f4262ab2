// pramvel: the data-plane service. Started by the desktop client with an
// environment, the keep-alive lock file and three lines on standard input;
// serves the local REST interface until the client releases the lock.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "kit/chan.h"
#include "kit/clock.h"
#include "kit/thread.h"
#include "logger/logger.h"
#include "logger/panichandler.h"
#include "lumarc-sys/runtime.h"
#include "main/options.h"
#include "main/stdin.h"
#include "platform/mainthread.h"
#include "platform/system.h"
#include "restserver/restserver.h"
#include "secret/decrypt_secret.h"
#include "types/utils.h"
#include "troubleshoot/profiler.h"

namespace {

constexpr char kDefaultLogDirectory[] = "/tmp/HalvoInstall";
constexpr char kLogFileName[] = "pramvel.log";
constexpr int kLogBackups = 8;
constexpr int kLogFileSizeMB = 1;
constexpr auto kLocationWaitLimit = std::chrono::seconds(10);
constexpr auto kLocationPoll = std::chrono::milliseconds(100);

// Ends the process from any thread: other tasks may still run, so no
// destructors or exit handlers; only quick-exit handlers (a loaded engine
// may record its state there).
[[noreturn]] void ExitProcess(int status) {
  std::fflush(nullptr);
  std::quick_exit(status);
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

void ApplyMaxProcs(logger::Logger& log) {
  const std::string value = Env("DATAPLANE_MAX_PROCS");
  if (value.empty()) return;
  // A leading "+" is a sign, as "-" is.
  std::string_view digits = value;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() ||
      (value[0] == '+' && digits.starts_with('-'))) {
    log.Error({"Error", "Invalid DATAPLANE_MAX_PROCS value: " + value});
    return;
  }
  if (n >= 1) platform::SetMaxProcs(static_cast<int>(std::min<long long>(n, 1 << 20)));
  log.Info({"message", "Set MAX_PROCS to " + std::to_string(n)});
}

[[noreturn]] void runLocationPermissionOnlyMode(const std::shared_ptr<logger::Logger>& log) {
  log->Info({"message", "Running in location-permission-only mode"});
  kit::Error err = kit::Go(
      [log] {
        brackwell::panichandler::PanicHandler(log.get(), [&] {
          kit::Timer timeout(kLocationWaitLimit);
          kit::Ticker tick(kLocationPoll);
          for (;;) {
            kit::RecvCase<kit::Time> timedOut(timeout.C());
            kit::RecvCase<kit::Time> ticked(tick.C());
            if (kit::Select(timedOut, ticked) == 0) {
              log->Info({"message", "Timeout waiting for location permission request"});
              ExitProcess(0);
            }
            if (platform::locationPermissionRequestCompleted() == 1) ExitProcess(0);
          }
        });
      },
      kit::ThreadOptions::Named("location-watch"));
  if (err) log->Error({"Error", "cannot start the location watcher", "error", err});
  platform::requestLocationAccess();
  ExitProcess(0);
}

[[noreturn]] void Run(const std::shared_ptr<logger::Logger>& log, const std::string& program,
                      const std::vector<std::string>& args) {
  utils::LogUlimit([&](std::string_view level, const auto& kv) {
    std::vector<logger::Value> items;
    for (const auto& [k, v] : kv) {
      items.emplace_back(k);
      items.emplace_back(v);
    }
    if (level == "error") log->ErrorAt(logger::Site::current(), items);
    else log->InfoAt(logger::Site::current(), items);
  });
  ApplyMaxProcs(*log);

  mainopts::ParseResult parsed = mainopts::ParseOptions(args);
  if (parsed.outcome == mainopts::ParseOutcome::kHelp) {
    std::fputs(mainopts::Usage(program).c_str(), stderr);
    ExitProcess(0);
  }
  if (parsed.outcome == mainopts::ParseOutcome::kError) {
    std::fputs((parsed.message + "\n" + mainopts::Usage(program)).c_str(), stderr);
    ExitProcess(2);
  }
  const mainopts::Options& opts = parsed.options;
  if (opts.locationPermissionOnly) runLocationPermissionOnlyMode(log);

  // The first engine dispatcher fixes the engine's thread counts for good.
  if (kit::Error err = lumarc_sys::InitEngineRuntime(static_cast<uint32_t>(platform::MaxProcs())); err)
    log->Error({"Error", "Error starting the engine runtime: " + err.Text()});

  auto items = mainopts::readStdinData(STDIN_FILENO);
  if (!items.ok()) {
    log->Error({"Error", "Error reading from stdin: " + items.error().Text()});
    ExitProcess(1);
  }
  log->Info({"message", "Received items from stdin"});

  auto secret = security::DecryptSecret((*items)[0], (*items)[1], platform::SystemKeychainPath());
  if (!secret.ok()) {
    log->Error({"Error", "Error decrypting secret: " + secret.error().Text()});
    ExitProcess(1);
  }

  troubleshoot::InitPasswordWord(std::getenv(troubleshoot::kPasswordWordVariable), log.get());

  const bool isAdminModeProcess = Env("PROCESS_MODE") != "User";
  const std::string profiling = Lower(Env("PROFILING_ENABLED"));
  const bool profilingEnabled = profiling == "1" || profiling == "true";

  // Lives as long as the process: nothing stops the server.
  auto* server = new restserver::RestServer();
  server->SetExitFunc([](int status) { ExitProcess(status); });
  if (server->InitRestServer(log, isAdminModeProcess, std::move(*secret), (*items)[2])) {
    log->Error({"Error", "Error in Initializing rest server..Exiting"});
    // A service without its REST interface has failed to start.
    ExitProcess(1);
  }
  if (profilingEnabled) server->CreateProfileServer();
  log->Info({"message", "Initializing rest server with process lock name: " + opts.L});
  (void)server->StartRestSrv(opts.L);

  log->Info({"message", "Requesting location permission on main thread..."});
  platform::requestLocationAccess();
  log->Info({"message", "Location permission request completed (unreachable)"});
  log->Info({"message", "Main thread entering wait state..."});
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that goes away mid-reply must not end the service.
  std::signal(SIGPIPE, SIG_IGN);
  std::string logDir = Env("LOG_DIRECTORY");
  if (logDir.empty()) logDir = kDefaultLogDirectory;
  auto log = logger::InitLogger(logDir, kLogFileName, kLogBackups, kLogFileSizeMB, "debug");
  kit::SetCrashHandler([log](std::string_view task, std::string_view what) {
    log->Error({"Error", "Dataplane Crash", "task", task, "Panic", what});
  });
  std::string program = argc > 0 ? argv[0] : "pramvel";
  if (auto slash = program.rfind('/'); slash != std::string::npos) program.erase(0, slash + 1);
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  brackwell::panichandler::PanicHandler(log.get(), [&] { Run(log, program, args); });
  return 0;
}
