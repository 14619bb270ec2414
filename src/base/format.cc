/*
 * Turns a Go-style format string and typed arguments into text, and converts durations to and from
 * text such as "1h30m". FormatCollect, FormatList and FormatListEscaped share one walker,
 * FormatImpl, which parses each directive into a Spec and hands it with the next argument to
 * FormatOne. FormatOne picks the text for the verb and passes it to Pad, which applies width and,
 * for the escaped variant, the control escapes. Mistakes in a format never fail the call: they
 * appear in the result as "%!..." notes. ParseDuration does report bad input, as an Error that
 * quotes the text.
 */
#include "base/format.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/escape.h"

namespace hux {

namespace {

// What one directive asked for. In width and prec, -1 means not given, which differs from an
// explicit 0: "%f" prints six decimals, "%.0f" none.
struct Spec {
  bool minus = false, plus = false, zero = false, space = false, sharp = false;
  int width = -1;
  int prec = -1;
  bool escape = false;  // FormatEscaped: the argument is outside text
};

// Appends body, filled up to the width. Numeric says whether the zero flag may apply; other texts
// are filled with spaces even when it is set.
void Pad(std::string& out, std::string_view body, const Spec& sp, bool numeric) {
  // Owns the escaped text that body then points into, so it has to live until the end of the
  // function. Escaping comes before counting, so that the width covers what is shown: "a\n" under
  // "%-6s" becomes three characters and gets three spaces.
  std::string escaped;
  if (sp.escape && NeedsEscape(body)) {
    escaped = EscapeControls(body);
    body = escaped;
  }
  size_t w = sp.width < 0 ? 0 : static_cast<size_t>(sp.width);
  // Width counts runes, not bytes.
  size_t runes = 0;
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so a two-byte "é" takes one
  // column.
  for (unsigned char c : body) runes += (c & 0xC0) != 0x80;
  if (runes >= w) {
    out.append(body);
    return;
  }
  size_t fill = w - runes;
  // Tested before the zero flag: left alignment wins, as zeros after a number would change its
  // value.
  if (sp.minus) {
    out.append(body);
    out.append(fill, ' ');
  } else if (sp.zero && numeric) {
    // Zeros go between the sign and the digits: "%05d" of -42 has three characters and a fill of
    // 2, giving "-0042".
    size_t sign = (!body.empty() && (body[0] == '-' || body[0] == '+')) ? 1 : 0;
    out.append(body.substr(0, sign));
    out.append(fill, '0');
    out.append(body.substr(sign));
  } else {
    out.append(fill, ' ');
    out.append(body);
  }
}

// Texts are put together by appending to a named string throughout: g++ 12
// at -O2 draws false -Wrestrict warnings from inserting at the front of a
// string, which is what prepending to a temporary does.
std::string Int(int64_t v, const Spec& sp) {
  std::string s = sp.plus && v >= 0 ? "+" : "";
  s += std::to_string(v);
  return s;
}

// Takes the lowest four bits first and puts each digit in front: 26 gives "a", then "1a". Zero is
// answered apart, since the loop would leave the text empty.
std::string Hex(uint64_t v, bool upper) {
  if (v == 0) return "0";
  std::string s;
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  while (v) {
    s.insert(s.begin(), digits[v & 15]);
    v >>= 4;
  }
  return s;
}

// Shortest text that reads back as the same double, in Go's %v form.
std::string FloatV(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Zero compares equal to its negative, so only the sign bit tells "-0" from "0".
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  char buf[64];
  int digits = 1;
  // Tries one significant digit more each time until the text reads back as v. 17 digits are
  // enough for every double, so buf is always good after the loop; 0.1 already stops at one digit.
  for (; digits <= 17; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*e", digits - 1, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  // buf holds d.ddde[+-]XX
  const char* e = std::strchr(buf, 'e');
  int exp = std::atoi(e + 1);
  std::string mant(static_cast<const char*>(buf), e);
  bool neg = mant[0] == '-';
  if (neg) mant.erase(0, 1);
  // From here the value is its bare digits and a decimal exponent, the point standing after the
  // first digit: 125 is "125" with exp 2.
  std::string ds;
  for (char c : mant)
    if (c != '.') ds += c;
  while (ds.size() > 1 && ds.back() == '0') ds.pop_back();
  std::string out = neg ? "-" : "";
  // Exponent form for very small values and from a million up: 1234567 gives "1.234567e+06", while
  // 100000 and 0.0001 are written out.
  if (exp < -4 || exp >= 6) {
    out += ds[0];
    if (ds.size() > 1) {
      out += '.';
      out.append(ds, 1);
    }
    char eb[16];
    std::snprintf(eb, sizeof eb, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
    out += eb;
    return out;
  }
  if (exp < 0) {
    // 0.00012 has digits "12" and exp -4, so three zeros follow the point.
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += ds;
  } else if (static_cast<size_t>(exp) + 1 >= ds.size()) {
    // No digit falls behind the point, so zeros fill the integer up: 1200 has digits "12" and exp
    // 3, which takes 3 + 1 - 2 = 2 zeros.
    out += ds;
    out.append(static_cast<size_t>(exp) + 1 - ds.size(), '0');
  } else {
    // 12.5 has digits "125" and exp 1, so the point goes after two of them.
    const size_t point = static_cast<size_t>(exp) + 1;
    out.append(ds, 0, point);
    out += '.';
    out.append(ds, point);
  }
  return out;
}

std::string QuoteRune(uint32_t r) {
  std::string out = "'";
  if (r < 0x80) {
    AppendQuotedBody(&out, std::string(1, static_cast<char>(r)), '\'');
  } else {
    char b[16];
    std::snprintf(b, sizeof b, "\\u%04x", r);
    out += b;
  }
  out += "'";
  return out;
}

// The text of an argument under %v, also used for %s and inside BadVerb's notes. A character shows
// as its number, and list elements are joined by spaces without quotes.
std::string ArgDefault(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kChar:
      return std::to_string(a.i());
    case FmtArg::Kind::kUint:
      return std::to_string(a.u());
    case FmtArg::Kind::kDouble:
      return FloatV(a.d());
    case FmtArg::Kind::kBool:
      return a.b() ? "true" : "false";
    case FmtArg::Kind::kString:
      return std::string(a.s());
    case FmtArg::Kind::kError:
      return a.e().Text();
    case FmtArg::Kind::kDuration:
      return FormatDuration(Duration(a.i()));
    case FmtArg::Kind::kStrings: {
      std::string s = "[";
      for (size_t i = 0; i < a.l().size(); ++i) {
        if (i) s += ' ';
        s += a.l()[i];
      }
      return s + "]";
    }
  }
  return "";
}

// Go's names for the argument kinds, as they appear in BadVerb's notes.
const char* KindName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kDouble:
      return "float64";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kChar:
      return "uint8";
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kError:
      return "error";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
    case FmtArg::Kind::kStrings:
      return "[]string";
  }
  return "?";
}

// Shows a verb that does not fit its argument, with the value kept readable: %d given the string x
// yields "%!d(string=x)".
std::string BadVerb(char verb, const FmtArg& a) {
  return std::string("%!") + verb + "(" + KindName(a) + "=" + ArgDefault(a) + ")";
}

bool IsNumber(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint ||
         a.kind() == FmtArg::Kind::kChar;
}

// Appends one argument as its verb asks. A verb that does not fit the argument's kind appends
// BadVerb's note directly, past Pad, so width does not apply to it and FormatImpl has to escape it
// afterwards.
void FormatOne(std::string& out, char verb, const Spec& sp, const FmtArg& a,
               std::vector<Error>* wrapped) {
  switch (verb) {
    case 'v':
    case 's': {
      // Apart from the general case so that a double counts as numeric and can be filled with
      // zeros; IsNumber covers integer kinds only.
      if (a.kind() == FmtArg::Kind::kDouble && verb == 'v') {
        Pad(out, FloatV(a.d()), sp, true);
        return;
      }
      std::string s = ArgDefault(a);
      // Precision shortens string arguments only; errors and lists are shown whole.
      if (sp.prec >= 0 && a.kind() == FmtArg::Kind::kString && s.size() > size_t(sp.prec))
        s.resize(static_cast<size_t>(sp.prec));
      Pad(out, s, sp, IsNumber(a));
      return;
    }
    case 'w':
      if (a.kind() == FmtArg::Kind::kError) {
        // Collects the error itself, besides its text, for a caller that wants to wrap it. An
        // empty error is not collected, and without a list only the text is written.
        if (wrapped && a.e()) wrapped->push_back(a.e());
        Pad(out, a.e().Text(), sp, false);
      } else {
        out += BadVerb('w', a);
      }
      return;
    case 'd':
      if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kChar ||
          a.kind() == FmtArg::Kind::kDuration) {
        // A duration under %d is its plain count of nanoseconds: 1.5s prints 1500000000.
        Pad(out, Int(a.i(), sp), sp, true);
      } else if (a.kind() == FmtArg::Kind::kUint) {
        std::string s = sp.plus ? "+" : "";
        s += std::to_string(a.u());
        Pad(out, s, sp, true);
      } else {
        out += BadVerb('d', a);
      }
      return;
    case 'x':
    case 'X': {
      bool up = verb == 'X';
      if (a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kChar) {
        int64_t v = a.i();
        std::string s = v < 0 ? "-" : "";
        if (sp.sharp) s += up ? "0X" : "0x";
        // Adding 1 before negating keeps the smallest int64 in range: -2^63 turns into 2^63 - 1,
        // and the last 1 is added unsigned.
        const uint64_t magnitude =
            v < 0 ? static_cast<uint64_t>(-(v + 1)) + 1 : static_cast<uint64_t>(v);
        s += Hex(magnitude, up);
        Pad(out, s, sp, true);
      } else if (a.kind() == FmtArg::Kind::kUint) {
        std::string s = !sp.sharp ? "" : up ? "0X" : "0x";
        s += Hex(a.u(), up);
        Pad(out, s, sp, true);
      } else if (a.kind() == FmtArg::Kind::kString || a.kind() == FmtArg::Kind::kError) {
        std::string src = a.kind() == FmtArg::Kind::kString ? std::string(a.s()) : a.e().Text();
        std::string s;
        const char* digits = up ? "0123456789ABCDEF" : "0123456789abcdef";
        // Two digits for each byte, high half first: "hi" gives "6869".
        for (unsigned char c : src) {
          s += digits[c >> 4];
          s += digits[c & 15];
        }
        Pad(out, s, sp, false);
      } else {
        out += BadVerb(verb, a);
      }
      return;
    }
    case 'q':
      if (a.kind() == FmtArg::Kind::kString) {
        Pad(out, Quote(a.s()), sp, false);
      } else if (a.kind() == FmtArg::Kind::kError) {
        Pad(out, Quote(a.e().Text()), sp, false);
      } else if (IsNumber(a)) {
        Pad(out, QuoteRune(static_cast<uint32_t>(a.i())), sp, false);
      } else if (a.kind() == FmtArg::Kind::kStrings) {
        std::string s = "[";
        for (size_t i = 0; i < a.l().size(); ++i) {
          if (i) s += ' ';
          s += Quote(a.l()[i]);
        }
        Pad(out, s + "]", sp, false);
      } else {
        out += BadVerb('q', a);
      }
      return;
    case 't':
      if (a.kind() == FmtArg::Kind::kBool) {
        Pad(out, a.b() ? "true" : "false", sp, false);
      } else {
        out += BadVerb('t', a);
      }
      return;
    case 'c':
      if (IsNumber(a)) {
        uint32_t r = static_cast<uint32_t>(a.i());
        std::string s;
        if (r < 0x80) {
          s += static_cast<char>(r);
        } else if (r < 0x800) {
          s += static_cast<char>(0xC0 | (r >> 6));
          s += static_cast<char>(0x80 | (r & 0x3F));
        } else if (r < 0x10000) {
          s += static_cast<char>(0xE0 | (r >> 12));
          s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (r & 0x3F));
        } else {
          s += static_cast<char>(0xF0 | (r >> 18));
          s += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
          s += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
          s += static_cast<char>(0x80 | (r & 0x3F));
        }
        Pad(out, s, sp, false);
      } else {
        out += BadVerb('c', a);
      }
      return;
    case 'f':
    case 'F':
    case 'e':
    case 'g': {
      double v;
      if (a.kind() == FmtArg::Kind::kDouble) {
        v = a.d();
      } else {
        out += BadVerb(verb, a);
        return;
      }
      char fmt[16];
      // Builds the directive for snprintf from sign, precision and verb alone. Width is left to
      // Pad, which fills every kind of argument by the same rules.
      std::snprintf(fmt, sizeof fmt, "%%%s.%d%c", sp.plus ? "+" : "", sp.prec < 0 ? 6 : sp.prec,
                    verb == 'F' ? 'f' : verb);
      // %g without a precision means the shortest exact text, not six digits.
      if (verb == 'g' && sp.prec < 0) {
        Pad(out, FloatV(v), sp, true);
        return;
      }
      // Room for the largest double under %f with the default precision: a sign, 309 digits, the
      // point and six decimals.
      char buf[512];
      std::snprintf(buf, sizeof buf, fmt, v);
      Pad(out, buf, sp, true);
      return;
    }
    default:
      out += BadVerb(verb, a);
  }
}

}  // namespace

namespace {

// Walks the format once, copying plain text and using up arguments in order. A directive without
// an argument leaves "%!d(MISSING)"; arguments left over are ignored.
std::string FormatImpl(std::string_view fmt, const FmtArg* args, size_t n,
                       std::vector<Error>* wrapped, bool escape) {
  std::string out;
  out.reserve(fmt.size() + 16 * n);
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    ++i;
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    Spec sp;
    sp.escape = escape;
    // Flags may come in any order and repeat. A 0 is a flag only before the width's first digit:
    // "%05d" sets zero and width 5, "%10d" only width 10.
    for (; i < fmt.size(); ++i) {
      char f = fmt[i];
      if (f == '-') {
        sp.minus = true;
      } else if (f == '+') {
        sp.plus = true;
      } else if (f == '0') {
        sp.zero = true;
      } else if (f == ' ') {
        sp.space = true;
      } else if (f == '#') {
        sp.sharp = true;
      } else {
        break;
      }
    }
    if (i < fmt.size() && fmt[i] == '*') {
      // A star takes its width from the next argument, which is used up even when it is not an
      // int. A negative width means left alignment, so -6 acts like "%-6".
      if (next < n && args[next].kind() == FmtArg::Kind::kInt) {
        sp.width = static_cast<int>(args[next].i());
        if (sp.width < 0) {
          sp.minus = true;
          sp.width = -sp.width;
        }
      }
      ++next;
      ++i;
    } else {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.width = (sp.width < 0 ? 0 : sp.width) * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A point without digits after it means precision 0.
      sp.prec = 0;
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        sp.prec = sp.prec * 10 + (fmt[i] - '0');
        ++i;
      }
    }
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[i];
    // Comes before the argument check, because a literal percent sign needs no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= n) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    // Marks where this argument's output begins, so that the escaping below leaves the format's
    // own tabs and newlines alone.
    const size_t start = out.size();
    FormatOne(out, verb, sp, args[next++], wrapped);
    // What did not pass through Pad (a verb that does not fit its argument
    // shows the argument's text).
    if (escape && NeedsEscape(std::string_view(out).substr(start))) {
      // A copy, since the resize and the append overwrite the bytes it came from. What Pad has
      // escaped holds no controls any more and is not changed again.
      const std::string piece = out.substr(start);
      out.resize(start);
      AppendEscapedControls(&out, piece);
    }
  }
  return out;
}

}  // namespace

// Like FormatList, but also appends the errors given to %w to wrapped, in the order of their
// verbs.
std::string FormatCollect(std::string_view fmt, const FmtArg* args, size_t n,
                          std::vector<Error>* wrapped) {
  return FormatImpl(fmt, args, n, wrapped, false);
}

std::string FormatList(std::string_view fmt, const FmtArg* args, size_t n) {
  return FormatImpl(fmt, args, n, nullptr, false);
}

// For text shown to a person: the arguments are escaped, the format is not.
std::string FormatListEscaped(std::string_view fmt, const FmtArg* args, size_t n) {
  return FormatImpl(fmt, args, n, nullptr, true);
}

namespace {

// Writes the fraction of v/10^prec into the tail of buf (before w), omitting
// trailing zeros and the point when the fraction is zero.
size_t FmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  // Stays false over the trailing zeros. For v = 1500 and prec 3 the digits 0, 0, 5 come up; only
  // the 5 is written, then the point, and 1 is left in rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>(digit + '0');
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Writes v so that it ends just before w and returns where it starts. Zero gets a digit too, which
// "1m0s" depends on.
size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>(v % 10 + '0');
    v /= 10;
  }
  return w;
}

}  // namespace

// Fills buf from its end towards its start, with w as the start of the text so far, so units and
// digits are written last to first. The longest result, "-2562047h47m16.854775808s", has 25
// characters.
std::string FormatDuration(Duration d) {
  char buf[40];
  size_t w = sizeof buf;
  int64_t raw = d.count();
  uint64_t u = static_cast<uint64_t>(raw);
  bool neg = raw < 0;
  // Negated as unsigned, since the smallest int64 has no positive counterpart.
  if (neg) u = ~u + 1;
  // Below one second a single smaller unit is used, with a fraction: 1500 gives "1.5µs".
  if (u < 1000000000ull) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      buf[--w] = '0';
      return std::string(buf + w, sizeof buf - w);
    }
    if (u < 1000ull) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000ull) {
      prec = 3;
      // The two bytes of the sign go in reverse order too, as the buffer grows downwards.
      buf[--w] = '\xB5';  // U+00B5 micro sign
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec, &u);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9, &u);
    // Minutes and hours appear only when the value reaches them, but lower units are then kept
    // even at zero: 3600 seconds give "1h0m0s", 90 give "1m30s".
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

namespace {

// The quoting of duration parse errors: non-ASCII and control bytes as \xNN.
std::string DurationQuote(std::string_view s) {
  std::string out = "\"";
  const char* hex = "0123456789abcdef";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Nanoseconds in a unit, or 0 for an unknown one. Microseconds may be spelled with the micro sign
// (U+00B5) or the Greek mu (U+03BC).
int64_t UnitOf(std::string_view u) {
  if (u == "ns") return 1;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return 1000;
  if (u == "ms") return 1000000;
  if (u == "s") return 1000000000;
  if (u == "m") return 60ll * 1000000000;
  if (u == "h") return 3600ll * 1000000000;
  return 0;
}

}  // namespace

// Reads an optional sign, then one or more pairs of number and unit, which are added up: "1h30m"
// is 3600 s plus 1800 s. The sign holds for the whole sum, and "0" is the only number that may
// stand without a unit.
Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  auto invalid = [&] { return NewError("time: invalid duration " + DurationQuote(text)); };
  // The magnitude of the smallest int64, one more than the largest positive value. Sums may reach
  // it, because a minus sign makes it valid; the check at the end refuses it otherwise.
  constexpr uint64_t kLimit = 1ull << 63;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, so that v * 10 cannot wrap.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Digits too many for f are still stepped over, so that the unit is found, but they no
        // longer count.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A digit is needed on one side of the point: ".5s" and "1.s" pass, ".s" does not.
    if (!pre && !post) return invalid();
    size_t k = 0;
    // The unit runs up to the next digit or point, so a space or a sign within the text becomes
    // part of a unit and is refused as unknown.
    for (; k < s.size() && !(s[k] == '.' || (s[k] >= '0' && s[k] <= '9')); ++k) {
    }
    if (k == 0) return NewError("time: missing unit in duration " + DurationQuote(text));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    int64_t unit = UnitOf(unit_text);
    if (unit == 0) {
      return NewError("time: unknown unit " + DurationQuote(unit_text) + " in duration " +
                      DurationQuote(text));
    }
    uint64_t u = static_cast<uint64_t>(unit);
    if (v > kLimit / u) return invalid();
    v *= u;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so half of an hour's 3600000000000 ns is added to the
      // whole hour in v.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(u) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Negated while unsigned, so that a total of 2^63 becomes the smallest int64.
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

// The text in double quotes, as %q shows it.
std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  AppendQuotedBody(&out, text);
  out += '"';
  return out;
}

}  // namespace hux
