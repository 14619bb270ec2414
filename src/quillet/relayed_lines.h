// The lines a program relays for others: the messages that local programs
// send to its syslog socket, and those that hooks send to its notify socket.
// Anyone may flood them, so they take their own share of the log.
//
// While a RelayedLines is alive on a thread, the lines that thread logs go to
// their output as relayed lines (Writer::WriteRelayed): an output that holds
// lines while its reader is slow (BackgroundWriter) keeps a bounded amount of
// them apart from the program's own lines and drops the rest, counted, so
// that a flood of them never costs the program's own lines or the
// children's. A KeptLines on the same thread wins.
//
//   {
//     quillet::RelayedLines relayed;
//     log.Infof("[syslog:%s] %s", service, text);
//   }
#pragma once

#include "quillet/line_scope.h"

namespace quillet {

using RelayedLines = LineScope<struct RelayedLineKind>;

}  // namespace quillet
