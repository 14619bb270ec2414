/*
 * Turns text into a form where control characters and bytes that are not valid UTF-8 show as
 * visible escapes. DecodeRune splits the text into characters, and AppendEscaped decides for each
 * whether to copy or escape it. EscapeControls and AppendEscapedControls first ask NeedsEscape and
 * copy text that needs nothing; AppendQuotedBody goes straight to the walker with its quote
 * character.
 */
#include "base/escape.h"

#include <cstdio>

#include "base/printable.h"

namespace hux {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexByte(std::string* out, unsigned char b) {
  out->append("\\x");
  // High half first: 0x1b gives 1 and 11, written as \x1b.
  out->push_back(kHex[b >> 4]);
  out->push_back(kHex[b & 15]);
}

// An ASCII control character (below 0x20, or DEL) by its letter where it has
// one, else as \xNN.
void AppendEscapedASCIIControl(std::string* out, unsigned char c) {
  // The controls that have a letter, each letter at its control's place.
  constexpr std::string_view kLettered = "\n\t\r\a\b\f\v", kLetters = "ntrabfv";
  // The view ends before the literal's closing NUL, so a NUL character is not found here and comes
  // out as \x00.
  const size_t at = kLettered.find(static_cast<char>(c));
  if (at == std::string_view::npos) {
    AppendHexByte(out, c);
    return;
  }
  out->push_back('\\');
  out->push_back(kLetters[at]);
}

void AppendEscapedCodePoint(std::string* out, uint32_t r) {
  char b[16];
  const int n = r < 0x10000 ? std::snprintf(b, sizeof b, "\\u%04x", r)
                            : std::snprintf(b, sizeof b, "\\U%08x", r);
  out->append(b, static_cast<size_t>(n));
}

// The one walker of both notations. quote is '\0' for EscapeControls: then
// only control characters and stray bytes are escaped.
void AppendEscaped(std::string* out, std::string_view text, char quote) {
  while (!text.empty()) {
    uint32_t r = 0;
    size_t len = DecodeRune(text, &r);
    if (len == 0) {  // a byte that starts no character: that byte alone
      len = 1;
      // Only one byte is consumed, so the bytes after a broken lead byte are examined afresh and a
      // valid character among them is kept.
      AppendHexByte(out, static_cast<unsigned char>(text[0]));
    } else if (len == 1 && (r < 0x20 || r == 0x7f)) {
      AppendEscapedASCIIControl(out, static_cast<unsigned char>(r));
    } else if (len == 1 && quote != '\0' && (r == static_cast<unsigned char>(quote) || r == '\\')) {
      out->push_back('\\');
      out->push_back(static_cast<char>(r));
    } else if (quote != '\0' ? len > 1 && !IsPrintable(r) : IsControl(r)) {
      // In quoted text this takes characters beyond ASCII that are not printable; otherwise only
      // the controls from U+0080 to U+009F get this far, since the ASCII ones were handled above.
      AppendEscapedCodePoint(out, r);
    } else {
      out->append(text.substr(0, len));
    }
    text.remove_prefix(len);
  }
}

}  // namespace

bool IsControl(uint32_t code_point) {
  return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

bool NeedsEscape(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7f) {  // the usual case: printable ASCII
      ++i;
      continue;
    }
    uint32_t r = 0;
    const size_t len = DecodeRune(text.substr(i), &r);
    // Returning on a length of 0 also guarantees that i moves forward below. Backslashes and
    // quotes are no reason to escape here.
    if (len == 0 || IsControl(r)) return true;
    i += len;
  }
  return false;
}

std::string EscapeControls(std::string_view text) {
  std::string out;
  AppendEscapedControls(&out, text);
  return out;
}

void AppendEscapedControls(std::string* out, std::string_view text) {
  if (!NeedsEscape(text)) {
    out->append(text);
    return;
  }
  out->reserve(out->size() + text.size() + 8);
  AppendEscaped(out, text, '\0');
}

void AppendQuotedBody(std::string* out, std::string_view text, char quote) {
  // Adds no surrounding quotes. quote must not be '\0', which would switch the walker to escaping
  // controls only.
  AppendEscaped(out, text, quote);
}

// Returns the number of bytes used, or 0 for empty or invalid input. *r may already hold a partial
// value when 0 is returned, so look at the length first. The bytes C3 A9 give 3, shifted by six
// bits to 0xC0, plus 0x29: U+00E9, length 2.
size_t DecodeRune(std::string_view s, uint32_t* r) {
  if (s.empty()) return 0;
  const auto c = static_cast<unsigned char>(s[0]);
  size_t len;
  uint32_t min;
  if (c < 0x80) {
    *r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    len = 2;
    *r = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    *r = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    *r = c & 0x07;
    min = 0x10000;
  } else {
    return 0;
  }
  // A character cut off at the end of the text is invalid, and this keeps the loop within s.
  if (s.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    const auto k = static_cast<unsigned char>(s[i]);
    if ((k & 0xC0) != 0x80) return 0;
    *r = (*r << 6) | (k & 0x3F);
  }
  // min rejects forms longer than needed: C0 AF would decode to 0x2F, which is below 0x80.
  // Surrogates and values above 0x10FFFF are no characters either.
  if (*r < min || *r > 0x10FFFF || (*r >= 0xD800 && *r <= 0xDFFF)) return 0;
  return len;
}

}  // namespace hux
