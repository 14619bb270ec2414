/*
 * Control goes down from the loop over the stages through one stage and its discovered hooks to a
 * single hook, and a failure comes back up as an error that the levels above wrap. The wraps keep
 * their cause through %w, so a caller can still test for the two fixed errors by identity, while
 * the exit code is attached once, at the top. No state is kept between calls: what varies comes in
 * through the context, the runner and the options. A failing hook emits its two failure events
 * before its error starts back up.
 */
#include "daemon/hookstages.h"

#include <chrono>
#include <cstdint>

#include "base/format.h"
#include "base/paths.h"
#include "base/time.h"
#include "daemon/endpoints.h"
#include "daemon/exit_codes.h"
#include "events/events.h"
#include "quillet/quillet.h"

namespace hux::daemon {

namespace {

using json = nlohmann::ordered_json;

// Cuts toward zero instead of rounding: 1.9 ms is reported as 1, and a hook that took under a
// millisecond as 0.
int64_t Millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Without a callback the event is not built, but the caller has already built its data by then.
void Emit(const Options& opts, const char* type, json data) {
  if (!opts.EventCallback) return;
  events::EmitEvent(opts.EventCallback,
                    events::NewEvent(type, events::kPhaseHooks, std::move(data)));
}

// A hook that just exits non-zero carries no runner error, so its events keep the "error" field
// with an empty string.
std::string ErrorText(const Error& err) { return err ? err.Text() : std::string(); }

}  // namespace

// The static matters: errors are recognised by identity, so a fresh error with the same text on
// each call would not match.
const Error& ErrDiscoverHooks() {
  static const Error e = NewError("discover hooks");
  return e;
}

const Error& ErrHookFailed() {
  static const Error e = NewError("hook failed");
  return e;
}

// The CI-only stages are listed too; runHookStage is what skips them outside CI mode.
const std::vector<hooks::Stage>& PreServiceStages() {
  static const std::vector<hooks::Stage> stages = {
      std::string(hooks::kStagePreInitTests), std::string(hooks::kStagePreInit),
      std::string(hooks::kStageInit), std::string(hooks::kStagePreExecTests),
      std::string(hooks::kStagePreExec)};
  return stages;
}

Error runPreServiceHooks(const Context& ctx, hooks::HookRunner& runner,
                         const std::shared_ptr<notify::Socket>& notify_socket,
                         const Options& opts) {
  auto log = quillet::FromContext(ctx);
  for (const hooks::Stage& stage : PreServiceStages()) {
    if (opts.CIMode) log.Infof("CI mode: executing %s.d hooks", stage);
    Error err = runHookStage(ctx, runner, stage, opts);
    if (!err) continue;
    if (opts.CIMode) log.Errorf("CI mode: %s.d hooks failed: %v", stage, err);
    // The socket may be null. The normal runner's way out closes the same socket again, because
    // its close flag is still set at this point, so the close has to bear a second call.
    closeNotifySocket(ctx, notify_socket, opts, true);
    return WithExitCode(err, kExitHookStageFailed);
  }
  return Error();
}

Error runHookStage(const Context& ctx, hooks::HookRunner& runner, const hooks::Stage& stage,
                   const Options& opts) {
  if (!opts.CIMode && hooks::CIOnlyStages().count(stage) > 0) return Error();

  // With the context's end removed here, a stage without hooks passes even after a stop request;
  // the end is checked only before each hook in executeHooksInStage.
  Result<std::vector<std::string>> found =
      hooks::DiscoverHooksContext(WithoutCancel(ctx), opts.ConfigDir, stage);
  if (!found.ok()) {
    quillet::FromContext(ctx).Errorf("Hook discovery failed for stage %s: %v", stage,
                                     found.error());
    json data = json::object();
    data["stage"] = stage;
    data["error"] = found.error().Text();
    Emit(opts, "hook.stage.failed", std::move(data));
    return Errorf("%w: discover hooks for stage %s: %w", ErrDiscoverHooks(), stage, found.error());
  }
  // Returning here means an empty stage leaves a log line but neither a start nor a complete
  // event.
  if (found->empty()) {
    quillet::FromContext(ctx).Infof("Hook stage %s completed (0 hooks)", stage);
    return Error();
  }
  return executeHooksInStage(ctx, runner, stage, *found, opts);
}

Error executeHooksInStage(const Context& ctx, hooks::HookRunner& runner, const hooks::Stage& stage,
                          const std::vector<std::string>& paths, const Options& opts) {
  if (opts.EventCallback) {
    json names = json::array();
    for (const std::string& p : paths) names.push_back(BasePath(p));
    json data = json::object();
    data["stage"] = stage;
    data["hooks_count"] = paths.size();
    data["hooks"] = std::move(names);
    Emit(opts, "hook.stage.start", std::move(data));
  }
  const SteadyTime start = std::chrono::steady_clock::now();

  for (const std::string& path : paths) {
    // The cause's own text follows the prefix, so a plain cancel reads "context canceled: context
    // canceled".
    if (Error cerr = ctx.Err()) return Errorf("context canceled: %w", cerr);
    // This wrap adds the full path, where the inner error has only the base name: "execute hook
    // /c/init.d/10-x in stage init: hook failed: 10-x in stage init (exit code 1)".
    if (Error err = executeHook(ctx, runner, stage, path, opts)) {
      return Errorf("execute hook %s in stage %s: %w", path, stage, err);
    }
  }

  const int64_t ms = Millis(std::chrono::steady_clock::now() - start);
  json data = json::object();
  data["stage"] = stage;
  data["duration_ms"] = ms;
  Emit(opts, "hook.stage.complete", std::move(data));
  quillet::FromContext(ctx).Infof("Hook stage %s completed (%d hooks, %dms)", stage, paths.size(),
                                  ms);
  return Error();
}

Error executeHook(const Context& ctx, hooks::HookRunner& runner, const hooks::Stage& stage,
                  const std::string& path, const Options& opts) {
  const std::string name = BasePath(path);
  json start = json::object();
  start["stage"] = stage;
  start["hook"] = name;
  Emit(opts, "hook.start", std::move(start));
  quillet::FromContext(ctx).Infof("Hook %s/%s starting", stage, name);

  hooks::HookResult r = runner.ExecuteHook(ctx, stage, path);
  if (r.Failed()) return handleHookFailure(ctx, r, stage, name, opts);

  const int64_t ms = Millis(r.Duration);
  json done = json::object();
  done["stage"] = stage;
  done["hook"] = name;
  done["exit_code"] = 0;
  done["duration_ms"] = ms;
  Emit(opts, "hook.complete", std::move(done));
  quillet::FromContext(ctx).Infof("Hook %s/%s completed (%dms)", stage, name, ms);
  return Error();
}

Error handleHookFailure(const Context& ctx, const hooks::HookResult& r, const hooks::Stage& stage,
                        const std::string& name, const Options& opts) {
  auto log = quillet::FromContext(ctx);
  if (!r.Started) {
    // No program ran, so there is no exit code to show: an exit=0 here
    // would read as a run that passed.
    log.Errorf("Hook %s failed in stage %s: could not start: %v", name, stage, r.Err);
  } else if (r.Err) {
    // A hook ended by a signal lands here: it did start, and shows exit=-1 beside the runner's
    // error.
    log.Errorf("Hook %s failed in stage %s (exit=%d): %v", name, stage, r.ExitCode, r.Err);
  } else {
    log.Errorf("Hook %s failed in stage %s (exit=%d)", name, stage, r.ExitCode);
  }

  json failed = json::object();
  failed["stage"] = stage;
  failed["hook"] = name;
  failed["exit_code"] = r.ExitCode;
  failed["duration_ms"] = Millis(r.Duration);
  failed["error"] = ErrorText(r.Err);
  Emit(opts, "hook.failed", std::move(failed));

  // The same event type reports a failed discovery in runHookStage, but there without the "hook"
  // and "exit_code" fields, so a consumer can't count on them.
  json stage_failed = json::object();
  stage_failed["stage"] = stage;
  stage_failed["hook"] = name;
  stage_failed["exit_code"] = r.ExitCode;
  stage_failed["error"] = ErrorText(r.Err);
  Emit(opts, "hook.stage.failed", std::move(stage_failed));

  // Both errors are wrapped, so the result matches ErrHookFailed() and the runner's cause alike.
  // Without a cause, the exit code in the text is all that explains the failure.
  if (r.Err) return Errorf("%w: %s in stage %s: %w", ErrHookFailed(), name, stage, r.Err);
  return Errorf("%w: %s in stage %s (exit code %d)", ErrHookFailed(), name, stage, r.ExitCode);
}

}  // namespace hux::daemon
