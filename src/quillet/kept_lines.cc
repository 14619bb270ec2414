/*
 * Marks a thread's lines through a thread-local flag; restoring the earlier value lets scopes
 * nest.
 */
#include "quillet/kept_lines.h"

namespace quillet {

namespace {

thread_local bool keeping = false;

}  // namespace

KeptLines::KeptLines() : previous_(keeping) { keeping = true; }

KeptLines::~KeptLines() { keeping = previous_; }

bool KeptLines::Active() { return keeping; }

}  // namespace quillet
