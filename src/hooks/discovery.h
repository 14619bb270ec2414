// Hook stages and the discovery of a stage's hook programs.
//
// A stage is one of seven fixed names; its hooks live in the directory
// "<config dir>/<stage>.d". Discovery walks that tree without following any
// symbolic link and returns the executable regular files in it, sorted by
// base name (byte order). Names beginning with "." are left out; only
// sub-directories whose names end in ".d" are entered. A symbolic link
// anywhere in the walked tree fails the whole stage, so that no hook can be
// reached through a link. A missing stage directory simply has no hooks.
//
// Discovery reads names and modes only (it opens no hook), holds no state and
// may run on any thread.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace hux::hooks {

// The name of a hook stage. Compared exactly (case-sensitive).
using Stage = std::string;

inline constexpr std::string_view kStagePreInitTests = "pre-init-tests";
inline constexpr std::string_view kStagePreInit = "pre-init";
inline constexpr std::string_view kStageInit = "init";
inline constexpr std::string_view kStagePreExecTests = "pre-exec-tests";
inline constexpr std::string_view kStagePreExec = "pre-exec";
inline constexpr std::string_view kStageTests = "tests";
inline constexpr std::string_view kStageHealthcheck = "healthcheck";

// The seven stages in the order in which the daemon uses them.
const std::vector<Stage>& AllStages();
// The stages that run in CI mode only: pre-init-tests, pre-exec-tests, tests.
// A new set at each call.
std::set<Stage> CIOnlyStages();
// The stages whose hooks may not publish environment values: healthcheck.
// A new set at each call.
std::set<Stage> SetEnvDeniedStages();

// Fixed errors, recognised by identity.
const Error& ErrInvalidHookStage();           // "invalid hook stage"
const Error& ErrHookPathOutsideRoot();        // "hook path outside configured root"
const Error& ErrHookPathIsSymlink();          // "hook path is a symbolic link"
const Error& ErrFailedToWalkHookDirectory();  // "failed to walk hook directory"

// root joined with the stage name followed by ".d".
std::string StageDir(std::string_view root, std::string_view stage);

// The hook paths of one stage under the configuration directory, in run
// order. The context is checked at every visited entry; its end stops the
// walk with an error.
Result<std::vector<std::string>> DiscoverHooksContext(const Context& ctx,
                                                      std::string_view config_dir,
                                                      std::string_view stage);

namespace internal {

// True for the seven stage names only.
bool IsValidStage(std::string_view stage);

// The components of target below base (both cleaned lexically), or nothing
// when target does not lie at or below base. base itself gives an empty list.
std::optional<std::vector<std::string>> RelComponents(std::string_view base,
                                                      std::string_view target);

// Whether target lies at or below base (lexically).
inline bool IsContainedPath(std::string_view base, std::string_view target) {
  return RelComponents(base, target).has_value();
}

// The sorted hook paths under one stage directory (the walk of
// DiscoverHooksContext after the root checks).
Result<std::vector<std::string>> FindExecutableFiles(const Context& ctx,
                                                     const std::string& stage_dir);

}  // namespace internal
}  // namespace hux::hooks
