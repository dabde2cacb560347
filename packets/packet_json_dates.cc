// JSON dates: ISO 8601 text in UTC, and the shape of text read as a date.
#include <cmath>
#include <cstdio>
#include <string>

#include "packets/packet_json.h"
#include "platform/date_time.h"
#include "platform/text.h"
#include "platform/time_zone.h"

namespace vt {
namespace {

// Date-times of years 1 to 9999, the range ISO text is written for.
constexpr double kMinIsoDate = -693593.0;
constexpr double kMaxIsoDate = 2958466.0;

// The month must be 1 to 12; February follows the Gregorian leap rule, so 2000 gives 29 and 1900
// gives 28.
int DaysInMonth(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

// Reads exactly `count` digits from `i` and moves `i` past them; on failure `i` and `out` are left
// partial, and every caller then gives up. Example: "2024-01" with count 4 gives 2024 and leaves
// `i` at 4.
bool ReadDigits(std::string_view s, size_t& i, int count, int& out) {
  out = 0;
  for (int k = 0; k < count; ++k) {
    if (i >= s.size() || !IsAsciiDigit(s[i])) return false;
    out = out * 10 + (s[i++] - '0');
  }
  return true;
}

}  // namespace

bool IsJsonDateText(std::string_view s) {
  // ^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(([+-]\d\d:\d\d)|Z)?$, ignoring case
  if (s.size() < 19 || !IsAsciiDigit(s[0])) return false;
  static const char kShape[] = "dddd-dd-ddTdd:dd:dd";
  for (size_t i = 0; i < 19; ++i) {
    const char want = kShape[i];
    const char c = s[i];
    if (want == 'd') {
      if (!IsAsciiDigit(c)) return false;
    } else if (want == 'T') {
      if (c != 'T' && c != 't') return false;
    } else if (c != want) {
      return false;
    }
  }
  // After the fixed 19 characters, a fraction needs at least one digit, so "...T10:00:00." does
  // not match.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && IsAsciiDigit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i == s.size()) return true;
  if (s[i] == 'Z' || s[i] == 'z') return i + 1 == s.size();
  if (s[i] == '+' || s[i] == '-') {
    // An offset must be exactly "+hh:mm" and end the text; its values are not range-checked here.
    return i + 6 == s.size() && IsAsciiDigit(s[i + 1]) && IsAsciiDigit(s[i + 2]) &&
           s[i + 3] == ':' && IsAsciiDigit(s[i + 4]) && IsAsciiDigit(s[i + 5]);
  }
  return false;
}

std::string TCustomConverter::FixedDateTimeToISOStr(double value) {
  const auto writable = [](double v) {
    const double linear = DateTimeToLinear(v);
    return linear >= kMinIsoDate && linear < kMaxIsoDate;
  };
  // A value that does not convert, or converts to no year 1..9999, is written by its date.
  double utc;
  // When the value does not convert, or converts out of range, its truncated whole part stands in
  // as the UTC value.
  if (!TryLocalToUtc(value, utc) || !writable(utc)) utc = std::trunc(value);
  char buf[64];
  // A whole part of 0 marks a pure time of day.
  if (std::trunc(value) != 0) {
    // Even the fallback may lie outside the years 1 to 9999; such values give "".
    if (!writable(utc)) return std::string();
    const CivilTime c = DecodeDateTime(utc);
    std::snprintf(buf, sizeof buf, "%.4d-%.2d-%.2dT%.2d:%.2d:%.2d.%.3dZ", c.year, c.month, c.day,
                  c.hour, c.minute, c.second, c.millisecond);
  } else {
    // Keeps DecodeDateTime from getting a non-finite time of day.
    if (!std::isfinite(utc)) utc = 0;
    const CivilTime c = DecodeDateTime(utc);
    std::snprintf(buf, sizeof buf, "%.2d:%.2d:%.2d.%.3dZ", c.hour, c.minute, c.second,
                  c.millisecond);
  }
  return buf;
}

double TCustomConverter::FixedISOStrToDateTime(std::string_view text) {
  // Text shorter than 9 characters reads as 0.
  if (text.size() < 9) return 0;
  std::string prefixed;
  // Text with a ':' but no '-' counts as a time of day and is read on this fixed date, so
  // "10:00:00Z" becomes a time on that date.
  if (text.find(':') != std::string_view::npos && text.find('-') == std::string_view::npos) {
    prefixed = "1899-12-30T";
    prefixed.append(text);
    text = prefixed;
  }
  size_t i = 0;
  int y, mo, d, h = 0, mi = 0, sec = 0, ms = 0;
  if (!ReadDigits(text, i, 4, y) || i >= text.size() || text[i++] != '-' ||
      !ReadDigits(text, i, 2, mo) || i >= text.size() || text[i++] != '-' ||
      !ReadDigits(text, i, 2, d)) {
    return 0;
  }
  // The day is checked against the month's length, so "2023-02-29" gives 0.
  if (y < 1 || mo < 1 || mo > 12 || d < 1 || d > DaysInMonth(y, mo)) return 0;
  double offset_minutes = 0;
  if (i < text.size()) {
    const char sep = text[i++];
    if (sep != 'T' && sep != 't' && sep != ' ') return 0;
    if (!ReadDigits(text, i, 2, h) || i >= text.size() || text[i++] != ':' ||
        !ReadDigits(text, i, 2, mi))
      return 0;
    // Seconds are optional, so "2024-01-31T10:00" reads.
    if (i < text.size() && text[i] == ':') {
      ++i;
      if (!ReadDigits(text, i, 2, sec)) return 0;
      if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
        ++i;
        const size_t start = i;
        // Only the first three fraction digits count, as milliseconds: ".5" gives 500 and ".1234"
        // gives 123.
        int scale = 100;
        while (i < text.size() && IsAsciiDigit(text[i])) {
          if (scale > 0) ms += (text[i] - '0') * scale;
          scale /= 10;
          ++i;
        }
        if (i == start) return 0;
      }
    }
    if (h > 23 || mi > 59 || sec > 59) return 0;
    if (i < text.size()) {
      const char z = text[i];
      if (z == 'Z' || z == 'z') {
        ++i;
      } else if (z == '+' || z == '-') {
        ++i;
        int oh, om = 0;
        if (!ReadDigits(text, i, 2, oh)) return 0;
        // The offset's colon is optional, and its minutes too when the offset ends the text, so
        // "+05" is five hours.
        if (i < text.size() && text[i] == ':') ++i;
        if (i < text.size() && !ReadDigits(text, i, 2, om)) return 0;
        if (oh > 23 || om > 59) return 0;
        // The offset is subtracted to reach UTC: 10:00 with "+02:00" becomes 08:00.
        offset_minutes = (z == '-' ? -1 : 1) * (oh * 60 + om);
      } else {
        return 0;
      }
    }
    if (i != text.size()) return 0;
  }
  CivilTime c;
  c.year = y;
  c.month = mo;
  c.day = d;
  // The time is added to the date's day count as a fraction of a day, then taken from linear form
  // to local time.
  const double days = EncodeDateTime(c);
  const double linear =
      days + ((h * 60.0 + mi - offset_minutes) * 60.0 + sec + ms / 1000.0) / 86400.0;
  return UtcToLocal(LinearToDateTime(linear));
}

}  // namespace vt
