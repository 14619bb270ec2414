// Lines that count lines the log gave up on: the end's one count line per
// stream of a child's output. A count is what tells a reader that lines are
// missing, so it is never given up on in turn.
//
// While a CountLines is alive on a thread, the lines that thread logs go to
// their output as counts (Writer::WriteCount), after whatever the thread's
// current LineBatch holds: an output that gives up on lines at its bound or
// at the end's deadline (BackgroundWriter) writes these whatever it gives
// up on. Meant for lines bounded by the streams, not by the lines.
//
//   {
//     quillet::CountLines count;
//     log.Warnf("log: gave up on %d lines of %s %s at the end", n, id, stream);
//   }
#pragma once

#include "quillet/line_scope.h"

namespace quillet {

using CountLines = LineScope<struct CountLineKind>;

}  // namespace quillet
