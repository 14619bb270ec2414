// The lines a person must read at a program's end: its report, its verdict,
// the error that ended it and its shutdown lines.
//
// While a KeptLines is alive on a thread, the lines that thread logs go to
// their output as vital lines (Writer::WriteVital): an output that drops its
// program's own lines past a bound (BackgroundWriter) takes these whatever
// its backlog, and at the end gives up on children's lines before them.
// FATAL and PANIC lines are vital on every thread.
//
//   quillet::KeptLines keep;  // for the run's main thread
//
// Meant for a thread whose lines are few and bounded by what the program
// does (the daemon's main thread, which runs its start-up and its end);
// every other thread's own lines keep their bound, so a flood of them cannot
// grow the log's backlog without limit.
#pragma once

#include "quillet/line_scope.h"

namespace quillet {

using KeptLines = LineScope<struct KeptLineKind>;

}  // namespace quillet
