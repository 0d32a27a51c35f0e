/*
 * Validates and converts the values of the Int64 and DateTime custom scalars. Int64FromText and
 * ParseDateTimeText check the text. The scalar methods hand back an accepted value unchanged, or
 * as an Int value when it came as text, and wrap every refusal in a FieldError through Fail.
 * ParseDateTimeText reads fixed character positions, checks the calendar, and reduces the text to
 * microseconds since the epoch plus the offset it was written in; IsDateTimeText only asks whether
 * that succeeds. AddPluginScalars registers both types on a schema.
 */
#include "fenn/resolve/Scalars.h"

#include <charconv>
#include <memory>
#include <string>

namespace graphqlresolve {

namespace {

tl::unexpected<graphql::FieldError> Fail(std::string m) {
  return tl::unexpected(graphql::FieldError(std::move(m)));
}

// Reads exactly n decimal digits starting at `at` into out; false if the text is too short or any
// of them is not a digit, with out then partly filled.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// The month must already be 1-12, which the caller checks before this runs. A year divisible by 4
// is leap unless it is divisible by 100 but not 400: February 2000 has 29 days, February 1900 has
// 28.
int DaysIn(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

}  // namespace

std::optional<std::int64_t> Int64FromText(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const char* b = text.data();
  const char* e = b + text.size();
  const char* digits = *b == '-' ? b + 1 : b;
  // from_chars takes a leading '-' but not '+', so this check makes the text start with a digit
  // after an optional minus: "-" alone, "+1" and " 1" all fail. An out-of-range value fails
  // through ec, and p != e refuses trailing characters such as "12a".
  if (digits == e || *digits < '0' || *digits > '9') return std::nullopt;  // no "+", no blanks
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(b, e, v);
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

std::optional<DateTimeParts> ParseDateTimeText(std::string_view s) {
  int y = 0, mo = 0, d = 0;
  // The date part is fixed-width "YYYY-MM-DD"; anything past position 10 is the optional time,
  // handled below.
  if (s.size() < 10 || !Digits(s, 0, 4, y) || s[4] != '-' || !Digits(s, 5, 2, mo) || s[7] != '-' ||
      !Digits(s, 8, 2, d))
    return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > DaysIn(y, mo)) return std::nullopt;
  // Days since 1970-01-01 of the civil date.
  const std::int64_t yy = mo <= 2 ? y - 1 : y;
  const std::int64_t era = yy / 400;
  const std::int64_t yoe = yy - era * 400;
  // The year is shifted to start in March so the leap day falls last, and doy counts days from
  // March 1. For 1970-01-01: yy=1969, era=4, yoe=369, doy=306, so days =
  // 584388+134685+92-3+306-719468 = 0.
  const std::int64_t doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
  DateTimeParts out;
  std::int64_t seconds = days * 86400;
  if (s.size() > 10) {
    int h = 0, mi = 0, se = 0;
    if ((s[10] != 'T' && s[10] != ' ') || s.size() < 19 || !Digits(s, 11, 2, h) || s[13] != ':' ||
        !Digits(s, 14, 2, mi) || s[16] != ':' || !Digits(s, 17, 2, se))
      return std::nullopt;
    // A seconds value of 60 is let through for a leap second; it simply adds one more second.
    if (h > 23 || mi > 59 || se > 60) return std::nullopt;
    seconds += h * 3600 + mi * 60 + se;
    std::size_t at = 19;
    std::int64_t micros = 0;
    if (at < s.size() && s[at] == '.') {
      const std::size_t start = ++at;
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
      if (at == start || at - start > 9) return std::nullopt;
      // Only the first six fraction digits count, padded with zeros: ".5" gives 500000
      // microseconds, and ".1234567" gives 123456 with the seventh digit dropped.
      for (std::size_t i = start; i < start + 6; ++i) micros = micros * 10 + (i < at ? s[i] - '0' : 0);
    }
    if (at < s.size()) {
      if (s[at] == 'Z') {
        // Z must be the last character; it leaves offsetSeconds at 0.
        if (at + 1 != s.size()) return std::nullopt;
      } else {
        int oh = 0, om = 0;
        // The offset must be exactly "+HH:MM" or "-HH:MM" and end the text, six characters from
        // `at`.
        if ((s[at] != '+' && s[at] != '-') || at + 6 != s.size() || !Digits(s, at + 1, 2, oh) ||
            s[at + 3] != ':' || !Digits(s, at + 4, 2, om) || oh > 23 || om > 59)
          return std::nullopt;
        out.offsetSeconds = (s[at] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
      }
    }
    // The wall time minus its offset gives UTC: 1970-01-01T08:00:00+08:00 has seconds 28800 and
    // offset 28800, so unixMicros is 0.
    out.unixMicros = (seconds - out.offsetSeconds) * 1000000 + micros;
    return out;
  }
  // A date alone is taken as midnight UTC with offset 0.
  out.unixMicros = seconds * 1000000;
  return out;
}

bool IsDateTimeText(std::string_view s) { return ParseDateTimeText(s).has_value(); }

// A string that spells a 64-bit integer comes out as an Int value; every other non-Int value is
// refused.
graphql::ScalarResult<graphql::Value> Int64Scalar::Serialize(const graphql::Value& v) const {
  if (v.IsInt()) return v;
  if (v.IsString())
    if (auto n = Int64FromText(v.AsString())) return graphql::Value(*n);
  return Fail("Int64 cannot represent value: " + graphql::Inspect(v));
}

graphql::ScalarResult<graphql::Value> Int64Scalar::ParseValue(const graphql::Value& v) const {
  if (v.IsInt()) return v;
  if (v.IsString()) {
    if (auto n = Int64FromText(v.AsString())) return graphql::Value(*n);
    return Fail("Int64 cannot represent value: " + graphql::Inspect(v));
  }
  // Values for which graphql::NumberTextOf gives a text are refused with that text in the message,
  // instead of Inspect's rendering.
  if (const std::string* t = graphql::NumberTextOf(v))
    return Fail("Int64 cannot represent non 64-bit signed integer value: " + *t);
  return Fail("Int64 cannot represent non-integer value: " + graphql::Inspect(v));
}

graphql::ScalarResult<graphql::Value> Int64Scalar::ParseLiteral(const graphql::Literal& l) const {
  using K = graphql::Literal::Kind;
  if (l.kind == K::Int) {
    // An Int literal whose value is not held as an Int is refused, quoting its source text.
    if (l.value.IsInt()) return l.value;
    return Fail("Int64 cannot represent non 64-bit signed integer value: " + l.text);
  }
  if (l.kind == K::String && l.value.IsString())
    if (auto n = Int64FromText(l.value.AsString())) return graphql::Value(*n);
  return Fail("Int64 cannot represent value: " + l.text);
}

graphql::ScalarResult<graphql::Value> DateTimeScalar::ParseValue(const graphql::Value& v) const {
  // The accepted string is returned as written, not rewritten into one canonical form.
  if (v.IsString() && IsDateTimeText(v.AsString())) return v;
  return Fail("DateTime cannot represent value: " + graphql::Inspect(v));
}

graphql::ScalarResult<graphql::Value> DateTimeScalar::ParseLiteral(const graphql::Literal& l) const {
  if (l.kind == graphql::Literal::Kind::String && l.value.IsString() && IsDateTimeText(l.value.AsString()))
    return l.value;
  return Fail("DateTime cannot represent value: " + l.text);
}

PluginScalars AddPluginScalars(graphql::Schema& s) {
  PluginScalars out;
  // The returned pointers are what AddScalarType gives back for each registration.
  out.int64 = s.AddScalarType("Int64", "A signed 64-bit integer (an integer or a text of one).",
                              std::make_shared<Int64Scalar>());
  out.dateTime = s.AddScalarType(
      "DateTime", "A point in time: YYYY-MM-DD, optionally with HH:MM:SS, a fraction and an offset.",
      std::make_shared<DateTimeScalar>());
  return out;
}

}  // namespace graphqlresolve
