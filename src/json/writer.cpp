/*
 * Streams a JsonValue into a ByteSink as compact JSON. write_json recurses through arrays and
 * objects and puts commas between elements. It hands numbers to write_number, strings to the
 * shared escaper, and Raw values to their source or stored text. Doubles are shaped from their
 * shortest round-trip digits. to_json and format_double run the same calls into a StringSink to
 * return the text.
 */
#include "json/writer.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "json/escape.h"

namespace qn {

namespace {

void write_number(ByteSink& out, const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::Unsigned:
      write_json_unsigned(out, n.as_unsigned());
      return;
    case JsonNumber::Kind::Negative: {
      // The magnitude of INT64_MIN does not fit in int64_t; negate unsigned.
      out.put('-');
      // For INT64_MIN the cast gives 2^63 and 0 minus it wraps to 2^63, so "-9223372036854775808"
      // is written.
      write_json_unsigned(out, 0 - static_cast<std::uint64_t>(n.as_negative()));
      return;
    }
    case JsonNumber::Kind::Double:
      write_json_double(out, n.as_double());
      return;
  }
}

}  // namespace

void write_json_unsigned(ByteSink& out, std::uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void write_json_unsigned128(ByteSink& out, unsigned __int128 v) {
  // Digits are filled from the end of buf backwards; the do-while writes "0" for zero, and 40
  // bytes cover the 39 digits of the largest 128-bit value.
  char buf[40];
  char* p = buf + sizeof buf;
  do {
    *--p = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  out.append(p, static_cast<std::size_t>(buf + sizeof buf - p));
}

void write_json_string(ByteSink& out, std::string_view s) {
  escape_json_string(s, [&out](const char* p, std::size_t n) { out.append(p, n); });
}

void write_json_double(ByteSink& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null", 4);
    return;
  }
  char text[64];
  char* p = text;
  // The sign is written and removed first, so negative zero prints as "-0.0" and the rest works on
  // the magnitude.
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0) {
    std::memcpy(p, "0.0", 3);
    out.append(text, static_cast<std::size_t>(p + 3 - text));
    return;
  }
  // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]xx".
  char sci[40];
  const auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
  char digits[24];
  int n = 0;
  const char* q = sci;
  // The significand's digits are kept without the point: 1.25e-3 gives "125", n = 3.
  for (; q != r.ptr && *q != 'e'; ++q) {
    if (*q != '.') digits[n++] = *q;
  }
  int x = 0;  // scientific exponent: value = d.ddd * 10^x
  // A leading '+' is stepped over because from_chars does not accept one; a '-' stays for it to
  // read.
  std::from_chars(q + 1 + (q[1] == '+' ? 1 : 0), r.ptr, x);
  while (n > 1 && digits[n - 1] == '0') --n;
  const int e = x + 1;  // 10^(e-1) <= value < 10^e
  const int k = e - n;
  // A whole number of at most 16 digits: 100 has digits "1", e = 3, k = 2, giving "100.0".
  if (k >= 0 && e <= 16) {
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
    std::memset(p, '0', static_cast<std::size_t>(k));
    p += k;
    *p++ = '.';
    *p++ = '0';
  } else if (e > 0 && e <= 16) {
    std::memcpy(p, digits, static_cast<std::size_t>(e));
    p += e;
    *p++ = '.';
    std::memcpy(p, digits + e, static_cast<std::size_t>(n - e));
    p += n - e;
  } else if (e > -5 && e <= 0) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-e));
    p += -e;
    std::memcpy(p, digits, static_cast<std::size_t>(n));
    p += n;
  } else {
    *p++ = digits[0];
    if (n > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(n - 1));
      p += n - 1;
    }
    *p++ = 'e';
    p = std::to_chars(p, text + sizeof text, e - 1).ptr;
  }
  out.append(text, static_cast<std::size_t>(p - text));
}

void write_json(ByteSink& out, const JsonValue& v) {
  switch (v.kind()) {
    case JsonValue::Kind::Null:
      out.append("null", 4);
      return;
    case JsonValue::Kind::Bool:
      if (v.as_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case JsonValue::Kind::Number:
      write_number(out, v.as_number());
      return;
    case JsonValue::Kind::String:
      write_json_string(out, v.as_string());
      return;
    case JsonValue::Kind::Array: {
      out.put('[');
      bool first = true;
      for (const JsonValue& item : v.as_array()) {
        if (!first) out.put(',');
        first = false;
        write_json(out, item);
      }
      out.put(']');
      return;
    }
    case JsonValue::Kind::Object: {
      out.put('{');
      bool first = true;
      for (const auto& [key, item] : v.as_object()) {
        if (!first) out.put(',');
        first = false;
        write_json_string(out, key);
        out.put(':');
        write_json(out, item);
      }
      out.put('}');
      return;
    }
    case JsonValue::Kind::Raw:
      // A source, when set, writes the value; a Raw made from text is appended verbatim and
      // unchecked.
      if (const RawSource* src = v.raw_source()) {
        src->write(out);
      } else {
        out.append(v.as_raw());
      }
      return;
  }
}

std::string to_json(const JsonValue& v) {
  StringSink sink;
  write_json(sink, v);
  // str() flushes the buffered bytes before the text is copied out.
  return sink.str();
}

std::string format_double(double d) {
  StringSink sink(64);
  write_json_double(sink, d);
  return sink.str();
}

}  // namespace qn
