// How outside text is written where a person or a program reads it as lines:
// the log, the client's views and its error line.
//
// Outside text is whatever the daemon did not write itself: file names,
// commands, arguments, environment keys and values, names, datagrams, and
// errors that quote them. Written raw, a newline in it would end the line
// and let it forge lines of its own, and an ESC or a C1 control (U+0080 to
// U+009F, such as U+009B, the one-character CSI) would drive the terminal.
// So every such text passes through EscapeControls on its way out:
//
//   - C0 controls and DEL: \n \t \r \a \b \f \v, the rest as \xNN;
//   - C1 controls: \u0080 ... \u009f;
//   - a byte that does not start a valid UTF-8 character (a terminal in an
//     8-bit mode reads 0x9b as CSI too): \xNN;
//   - everything else, the backslash included, as it stands, so that "é"
//     stays "é" and text that was escaped once is not changed again.
//
// The notation is the one of %q (base/format.h), which also escapes what
// does not print and quotes the delimiter and the backslash; both are
// written by the one walker below.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace hux {

// C0 (U+0000 to U+001F), DEL (U+007F) or C1 (U+0080 to U+009F).
bool IsControl(uint32_t code_point);

// True when EscapeControls would change text: it holds a control character
// or a byte that does not start a valid UTF-8 character.
bool NeedsEscape(std::string_view text);

std::string EscapeControls(std::string_view text);
void AppendEscapedControls(std::string* out, std::string_view text);

// The body of %q without its delimiters: also the delimiter and '\\'
// escaped, and every code point that does not print (base/printable.h) as
// \uXXXX or \UXXXXXXXX.
void AppendQuotedBody(std::string* out, std::string_view text, char quote = '"');

// The length of the valid UTF-8 character at the start of s and its code
// point in *r; 0 when s is empty or does not start with one (a stray byte,
// an overlong form, a surrogate, a code point beyond U+10FFFF).
size_t DecodeRune(std::string_view s, uint32_t* r);

}  // namespace hux
