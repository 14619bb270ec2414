// The output handler of the daemon's own children: every line is logged
// behind the child's label ("[service:web] " and the line), standard output
// at INFO and standard error at WARN.
//
// Services, timer runs and hooks (through the default handler) all use this
// one type, and the output loop recognises it (OutputHandler::target): it
// then logs a whole read's worth of a stream's lines at once
// (quillet::JoinedLines) instead of calling the handler per line. Both ways
// write the same lines.
#pragma once

#include <string>
#include <string_view>

#include "process/manager.h"
#include "quillet/level.h"
#include "quillet/logger.h"

namespace hux::process {

struct LoggingOutputHandler {
  quillet::Entry entry;
  std::string label;            // put before each line
  bool keep[2] = {true, true};  // per stream (stdout, stderr): false drops its lines

  // 0 for stdout, 1 for any other stream.
  static int StreamIndex(std::string_view stream) { return stream == kStdout ? 0 : 1; }
  static quillet::Level LevelOf(int stream) {
    return stream == 0 ? quillet::Level::kInfo : quillet::Level::kWarn;
  }

  void operator()(const Process&, std::string_view stream, std::string_view line) const {
    const int s = StreamIndex(stream);
    if (keep[s]) entry.Joined(LevelOf(s), label, line);
  }
};

inline OutputHandler MakeLoggingOutputHandler(quillet::Entry entry, std::string label,
                                              bool keep_stdout = true, bool keep_stderr = true) {
  return LoggingOutputHandler{std::move(entry), std::move(label), {keep_stdout, keep_stderr}};
}

}  // namespace hux::process
