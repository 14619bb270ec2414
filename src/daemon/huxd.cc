/*
 * Chooses how the daemon runs and hands over to the matching runner. The environment is read
 * first, because pass-through must be decided before defaults, paths or logging are touched. In
 * the other modes the options are completed, the logging context is built from them, and both go
 * to the runner, whose result becomes the exit code.
 */
#include "daemon/huxd.h"

#include <memory>

#include "daemon/exit_codes.h"
#include "daemon/run_sequence.h"
#include "events/events.h"
#include "helpers/truthy.h"
#include "quillet/quillet.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace hux::daemon {

namespace {

void EmitModeDetected(const events::EventCallback& cb, std::string_view mode) {
  if (!cb) return;
  nlohmann::ordered_json data = nlohmann::ordered_json::object();
  data["mode"] = std::string(mode);
  events::EmitEvent(cb, events::NewEvent("system.mode.detected", events::kPhaseInit, data));
}

}  // namespace

modes::EnvMap EnvironToMap(const std::vector<std::string>& entries) {
  modes::EnvMap env;
  for (const std::string& e : entries) {
    size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    env.insert_or_assign(e.substr(0, eq), e.substr(eq + 1));
  }
  return env;
}

modes::EnvMap GetSystemEnv() {
  std::vector<std::string> entries;
  // environ itself can be null, for example after clearenv in glibc, so it is checked before it is
  // read.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  return EnvironToMap(entries);
}

Context ContextWithLogging(const Context& ctx, const Options& opts) {
  // The lookup falls back to the process environment when Env lacks the name or holds it empty.
  bool debug = opts.Debug || helpers::IsTruthy(LookupEnv(opts.Env, "HUX_DEBUG"));
  Context out = quillet::ContextWithFormatter(ctx, std::make_shared<quillet::TextFormatter>());
  out = quillet::ContextWithOutput(out, quillet::StderrWriter());
  return quillet::ContextWithLevel(out, debug ? quillet::Level::kDebug : quillet::Level::kInfo);
}

int Run(const Context& ctx, const Options& in) {
  // This thread runs the start-up and the end: its lines (the start-up's
  // failure, the CI report and verdict, the shutdown) are never dropped,
  // however far the log's reader has fallen behind.
  quillet::KeptLines keep;
  modes::EnvMap env = in.Env ? *in.Env : GetSystemEnv();
  modes::Mode mode = modes::DetectMode(env);
  if (mode == modes::Mode::kDisableEntrypoint) {
    EmitModeDetected(in.EventCallback, modes::String(mode));
    return modes::ExecuteCommand(ctx, in.Args, "/bin/sh", in.EventCallback);
  }

  Result<Options> resolved = in.WithDefaults().WithAbsolutePaths();
  // Built even when the paths could not be resolved, from the options as given, so that this
  // failure is logged with the right format and level.
  Context lctx = ContextWithLogging(ctx, resolved.ok() ? *resolved : in);
  if (!resolved.ok()) {
    quillet::FromContext(lctx).Errorf("Failed to resolve the daemon's paths: %v", resolved.error());
    return kExitSetupFailed;
  }
  const Options& opts = *resolved;
  // The runner sees exec mode as services disabled, while the event below still says "exec".
  // CIMode is tested after this and wins when both are set.
  modes::Mode run_mode = opts.ExecMode ? modes::Mode::kDisableServices : mode;
  EmitModeDetected(opts.EventCallback, opts.ExecMode ? "exec" : modes::String(mode));
  if (opts.CIMode) return runCIMode(lctx, run_mode, opts);
  return runNormalMode(lctx, run_mode, opts);
}

}  // namespace hux::daemon
