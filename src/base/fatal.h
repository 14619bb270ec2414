// The process's last resort. When memory runs out (in any thread, at any
// point) or an exception escapes a thread, the process cannot go on safely
// and must not abort with a core dump either: it writes one FATAL line to
// standard error, in the log's text form, SIGKILLs every process group it
// started (see started_groups.h), runs the few emergency clean-ups
// registered (the pid file's removal), and ends with _exit and the code
// given to InstallFatalHandlers.
//
// Nothing on this path allocates, locks, logs through the logger or waits:
// the line is formatted on the stack, time-stamped with the UTC offset taken
// at installation, and written in one attempt that does not wait (a reader
// that is not reading loses it); lines that the log writer still held are
// lost. The first thread to get here ends the process; any other one waits
// for that. Any other process that gets here (a child forked or cloned from
// this one) exits at once with the code, touching nothing.
//
// An allocation failure has this one path: the new handler. Nothing catches
// std::bad_alloc to end the process.
#pragma once

#include <string_view>

namespace hux {

// Makes an allocation failure of operator new (through the new handler) and
// std::terminate (an exception that nothing caught, a noexcept violation)
// end the process as above, with exit_code. Call once, early in main, in the
// process that owns the clean-ups.
void InstallFatalHandlers(int exit_code);

// The exit code InstallFatalHandlers was given (1 before that).
int FatalExitCode();

// A clean-up run just before the fatal exit of the process that installed
// the handlers (not of a child forked from it). It must not allocate, lock
// or throw; it may be run on any thread.
using FatalCleanup = void (*)(void* arg);

// Registers fn(arg); returns a slot for RemoveFatalCleanup, or -1 when the
// small fixed table is full. Both are safe from any thread.
int AddFatalCleanup(FatalCleanup fn, void* arg);
void RemoveFatalCleanup(int slot);

// Ends the process: "<reason>; exiting with code N".
[[noreturn]] void FatalExit(std::string_view reason);

}  // namespace hux
