// The daemon's descriptor limit, and the one its children get.
//
// The daemon holds a few descriptors for every service (its pipes, its
// process handle, the pipes of ended runs whose output is still being read),
// so the soft RLIMIT_NOFILE a container hands it (1024, often less) runs out
// long before the services do. At start-up the daemon raises its soft limit
// to the hard one. The raise stays the daemon's own: every program it runs
// gets back the soft limit the daemon was started with, so a program sized
// for the inherited limit, or one that uses select() (which cannot take a
// descriptor of 1024 or above), sees what it would have seen without us.
// When nothing was raised, children inherit the daemon's limit as it is.
#pragma once

#include <sys/resource.h>

#include <optional>

namespace hux::process {

// Raises this process's soft descriptor limit to its hard limit and records
// the limit it had, for the children. Called once at the daemon's start,
// before any thread runs. Nothing is recorded when the soft limit is at the
// hard limit already or the raise fails. A later call (after
// RestoreFdLimit, when the exec failed) raises again and keeps the record.
void RaiseFdLimit();

// The limit a child is given: the soft limit the daemon was started with,
// under the hard limit. Empty when the daemon's limit was not raised.
std::optional<rlimit> ChildFdLimit();

// Puts the recorded limit back on this process, for a program that replaces
// the daemon by exec. False when there is none (nothing was raised) or it
// could not be set.
bool RestoreFdLimit();

// Forgets the record, so that a test can raise anew. Tests only.
void ForgetFdLimitForTesting();

}  // namespace hux::process
