/*
 * Marks a scope with a per-thread flag.
 */
#include "quillet/relayed_lines.h"

namespace quillet {

namespace {

thread_local bool relaying = false;

}  // namespace

RelayedLines::RelayedLines() : previous_(relaying) { relaying = true; }

// Restoring rather than clearing keeps an enclosing scope active.
RelayedLines::~RelayedLines() { relaying = previous_; }

bool RelayedLines::Active() { return relaying; }

}  // namespace quillet
