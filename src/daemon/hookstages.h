// The hook-stage driver: runs the hook programs of a stage one at a time on
// the caller's thread, logs and emits an event for every step, and turns the
// first failure into an error. The normal and CI runners use it for the five
// pre-service stages; the CI runner also for "tests". "healthcheck" hooks are
// the health monitor's, never this driver's.
//
// Guarantees:
// - Stages run in the order "pre-init-tests", "pre-init", "init",
//   "pre-exec-tests", "pre-exec"; the CI-only stages are skipped outside CI
//   mode without looking at the disk or logging anything.
// - Discovery runs under the daemon context's values without its end, so a
//   signal never cuts a directory walk short.
// - Only the first failure counts: later hooks of that stage and all later
//   stages do not run. The end of the daemon context ends a running hook
//   (the hook runner binds the hook to it) and, before each further hook,
//   fails the stage with "context canceled: <why>".
// - Events go to Options::EventCallback, when set, on the caller's thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "daemon/options.h"
#include "hooks/discovery.h"
#include "hooks/executor.h"
#include "notify/socket.h"

namespace hux::daemon {

// Fixed errors, recognised by identity.
const Error& ErrDiscoverHooks();  // "discover hooks"
const Error& ErrHookFailed();     // "hook failed"

// The five stages before the services start, in run order.
const std::vector<hooks::Stage>& PreServiceStages();

// Nothing when all five pre-service stages passed; otherwise the first
// failure, with exit code 4, after closing the hook notify socket (when
// there is one) and emitting "notify.socket.closed". In CI mode each stage
// is announced ("CI mode: executing %s.d hooks") and a failure is logged
// again ("CI mode: %s.d hooks failed: %v").
Error runPreServiceHooks(const Context& ctx, hooks::HookRunner& runner,
                         const std::shared_ptr<notify::Socket>& notify_socket, const Options& opts);

// One stage: nothing when it passed, was skipped or had no hooks.
Error runHookStage(const Context& ctx, hooks::HookRunner& runner, const hooks::Stage& stage,
                   const Options& opts);

// The discovered hooks of a stage, in order, between "hook.stage.start" and
// "hook.stage.complete".
Error executeHooksInStage(const Context& ctx, hooks::HookRunner& runner, const hooks::Stage& stage,
                          const std::vector<std::string>& paths, const Options& opts);

// One hook, between "hook.start" and "hook.complete".
Error executeHook(const Context& ctx, hooks::HookRunner& runner, const hooks::Stage& stage,
                  const std::string& path, const Options& opts);

// Logs and reports a failed hook; returns the error wrapping ErrHookFailed().
Error handleHookFailure(const Context& ctx, const hooks::HookResult& result,
                        const hooks::Stage& stage, const std::string& name, const Options& opts);

}  // namespace hux::daemon
