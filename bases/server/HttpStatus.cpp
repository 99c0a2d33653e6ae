/*
 * Looks up the texts for status codes in a fixed table, and converts between time_t and the HTTP
 * date form in UTC. Formatting and parsing share one table of month names, so a date written here
 * can be read back.
 */
#include "bases/server/HttpStatus.hpp"

#include <cstdio>
#include <cstring>

namespace qvn::server {

namespace {

struct StatusInfo {
  int code;
  const char* reason;
  const char* explanation;
};

constexpr StatusInfo STATUSES[] = {
    {200, "OK", "Request fulfilled, document follows"},
    {204, "No Content", "Request fulfilled, nothing follows"},
    {206, "Partial Content", "Partial content follows"},
    {301, "Moved Permanently", "Object moved permanently -- see URI list"},
    {304, "Not Modified", "Document has not changed since given time"},
    {400, "Bad Request", "Bad request syntax or unsupported method"},
    {401, "Unauthorized", "No permission -- see authorization schemes"},
    {403, "Forbidden", "Request forbidden -- authorization will not help"},
    {404, "Not Found", "Nothing matches the given URI"},
    {405, "Method Not Allowed", "Specified method is invalid for this resource"},
    {408, "Request Timeout", "Request timed out; try again later"},
    {413, "Request Entity Too Large", "Entity is too large"},
    {414, "Request-URI Too Long", "URI is too long"},
    {416, "Requested Range Not Satisfiable", "Cannot satisfy request range"},
    {431, "Request Header Fields Too Large",
     "The server refused this request because the request header fields are too large"},
    {500, "Internal Server Error", "Server got itself in trouble"},
    {501, "Not Implemented", "Server does not support this operation"},
    {502, "Bad Gateway", "Invalid responses from another server/proxy"},
    {503, "Service Unavailable", "The server cannot process the request due to a high load"},
};

// Gives null for a code outside the table; both callers below replace it with a text of their own.
// The views they return point at string literals and so stay valid for the whole run.
const StatusInfo* find(int code) {
  for (const auto& s : STATUSES)
    if (s.code == code) return &s;
  return nullptr;
}

// The order is that of struct tm, where tm_wday 0 is Sunday and tm_mon 0 is January. Fixed English
// names keep the output independent of the locale.
constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

std::string_view statusReason(int code) {
  const auto* s = find(code);
  return s ? s->reason : "Unknown";
}

std::string_view statusExplanation(int code) {
  const auto* s = find(code);
  return s ? s->explanation : "";
}

std::string httpDate(std::time_t when) {
  std::tm tm{};
  gmtime_r(&when, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[tm.tm_wday], tm.tm_mday, MONTHS[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // The form has a fixed width: 25 characters up to the seconds, then " GMT". The suffix is tested
  // here because the sscanf count below stops at the seventh field and would not reveal a missing
  // one.
  if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
  std::string s(text);
  char day[4] = {}, mon[4] = {};
  int mday = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(s.c_str(), "%3s, %2d %3s %4d %2d:%2d:%2d GMT", day, &mday, mon, &year, &hh, &mm, &ss) != 7)
    return std::nullopt;
  int month = -1;
  // The month must match in case too, so "dec" is refused. The day name is read but not compared
  // with the date.
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(mon, MONTHS[i]) == 0) month = i;
  if (month < 0 || mday < 1 || mday > 31 || hh > 23 || mm > 59 || ss > 60 || year < 1970) return std::nullopt;
  std::tm tm{};
  tm.tm_mday = mday;
  tm.tm_mon = month;
  // struct tm counts years from 1900, so 2026 is stored as 126.
  tm.tm_year = year - 1900;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, where mktime would apply the local time zone. Second 60
  // carries over into the next minute.
  return timegm(&tm);
}

}  // namespace qvn::server
