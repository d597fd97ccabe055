/*
 * Turns received bytes into a request head and a decoded chunked body, doing no socket work
 * itself, so the caller runs the loop that waits for more input. head_end first tells how many
 * bytes the head takes, and parse_head gets exactly that prefix and yields either a Head or the
 * status to refuse with. Parsing works on views into the caller's buffer, but Head holds its own
 * copies, so the buffer may be erased afterwards. Chunked::feed then eats a chunked body from the
 * front of that buffer, keeping its place between calls.
 */
#include "tr_cli/serve_wire.hpp"

#include <algorithm>
#include <charconv>

namespace tr_cli::serve::wire {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `word`.
bool lists(std::string_view value, std::string_view word) {
  while (!value.empty()) {
    // Without a comma substr takes the whole rest, so the last item is compared too: "Upgrade,
    // Close" lists "close".
    const auto comma = value.find(',');
    if (same_name(trim_ows(value.substr(0, comma)), word)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

std::optional<std::uint64_t> decimal(std::string_view s) {
  std::uint64_t n = 0;
  // from_chars alone would stop quietly at the first non-digit. A number past 64 bits, such as
  // 18446744073709551616, fails below instead of wrapping.
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// The next line of the head, without its line end (CRLF, or a bare LF).
std::string_view next_line(std::string_view& rest) {
  const auto lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  // Only one CR goes; a second stays in the line, and parse_head refuses it inside a header value.
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

}  // namespace

// Gives the length of the head including its empty line, or nothing while that line is incomplete.
// "GET / HTTP/1.1\r\n\r\n" gives 18: the LF at 15 is followed by CR and LF at 16 and 17.
std::optional<std::size_t> head_end(std::string_view received) {
  // An empty line: CRLF CRLF, or bare LFs.
  for (std::size_t at = received.find('\n'); at != std::string_view::npos; at = received.find('\n', at + 1)) {
    std::size_t next = at + 1;
    if (next < received.size() && received[next] == '\r') ++next;
    if (next < received.size() && received[next] == '\n') return next + 1;
  }
  return std::nullopt;
}

std::variant<Head, Refusal> parse_head(std::string_view text) {
  Head head;
  std::string_view rest = text;
  // Empty lines before the request line are allowed.
  std::string_view line = next_line(rest);
  while (line.empty() && !rest.empty()) line = next_line(rest);

  const auto sp1 = line.find(' ');
  // When there is no first space the search is skipped, since npos + 1 wraps to 0. The line must
  // hold exactly two spaces.
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) return Refusal{400};
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!token(method) || target.empty() || target.front() != '/') return Refusal{400};
  if (std::any_of(target.begin(), target.end(), [](char c) {
        // As a signed char, bytes from 128 up would be negative and count as control characters;
        // unsigned, they pass.
        const auto u = static_cast<unsigned char>(c);
        return u <= 32 || u == 127;
      }))
    return Refusal{400};
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9')
    return Refusal{400};
  // A well-formed version with another major number gets 505 rather than 400; any minor digit of
  // version 1 is accepted.
  if (version[5] != '1') return Refusal{505};
  head.method = std::string(method);
  head.target = std::string(target);
  head.minor = version[7] - '0';

  while (!rest.empty()) {
    line = next_line(rest);
    if (line.empty()) break;
    // A folded line or a name with white space before the colon is refused.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || !token(line.substr(0, colon))) return Refusal{400};
    const std::string_view value = trim_ows(line.substr(colon + 1));
    if (value.find('\r') != std::string_view::npos || value.find('\0') != std::string_view::npos) return Refusal{400};
    head.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }

  int hosts = 0;
  std::optional<std::uint64_t> length;
  bool has_te = false;
  // HTTP/1.1 stays open by default and 1.0 closes; a Connection header can change either. Within
  // one value "close" wins over "keep-alive".
  head.keep_alive = head.minor >= 1;
  for (const auto& [name, value] : head.headers) {
    if (same_name(name, "host")) {
      // One request, one host: two of them could be read differently by two readers.
      if (++hosts > 1) return Refusal{400};
    } else if (same_name(name, "content-length")) {
      auto n = decimal(value);
      // Repeated lengths are accepted only when equal: 5 and 5 pass, 5 and 6 are refused.
      if (!n || (length && *length != *n)) return Refusal{400};
      length = n;
    } else if (same_name(name, "transfer-encoding")) {
      if (has_te || !same_name(value, "chunked")) return Refusal{has_te ? 400 : 501};
      has_te = true;
    } else if (same_name(name, "connection")) {
      if (lists(value, "close"))
        head.keep_alive = false;
      else if (lists(value, "keep-alive") && head.minor == 0)
        head.keep_alive = true;
    } else if (same_name(name, "expect")) {
      head.expects_continue = same_name(value, "100-continue");
    }
  }
  // With both headers the end of the body would be ambiguous, and leftover bytes would be taken
  // for the next request.
  if (has_te && length) return Refusal{400};
  head.chunked = has_te;
  head.length = length.value_or(0);
  if (!head.chunked && head.length == 0) head.expects_continue = false;
  return head;
}

// Consumes what it can from `in` and returns more, done or bad. "4\r\nabcd\r\n0\r\n\r\n" appends
// "abcd" and returns done; bytes after that stay in `in` for the next request.
Chunked::Step Chunked::feed(std::string& in, std::string& body) {
  std::size_t pos = 0;
  auto take = [&](std::string_view data) {
    // Past the limit data is dropped but the framing is still followed, so the end of the body is
    // found. The swap below frees the memory, which clear() need not do.
    if (too_large_) return;
    if (body.size() + data.size() > limit_) {
      too_large_ = true;
      std::string().swap(body);
      return;
    }
    body.append(data);
  };
  Step step = Step::more;
  for (;;) {
    if (state_ == State::data) {
      // The minimum is taken in 64 bits before the cast, so a huge declared chunk cannot be
      // truncated.
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, in.size() - pos));
      take(std::string_view(in).substr(pos, n));
      pos += n;
      left_ -= n;
      // Bytes are still owed only when the buffer has run out, so the caller must read more.
      if (left_ > 0) break;
      state_ = State::data_end;
      continue;
    }
    const auto lf = in.find('\n', pos);
    if (lf == std::string::npos) {
      // A line of this part cannot be longer than a head.
      if (in.size() - pos > kMaxHead) step = Step::bad;
      break;
    }
    std::string_view line(in.data() + pos, lf - pos);
    pos = lf + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (state_ == State::size) {
      line = line.substr(0, line.find(';'));  // chunk extensions are ignored
      line = trim_ows(line);
      std::uint64_t size = 0;
      auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
      // The whole line must be hex digits: "1A" is 26, while "0x10" stops at the x and is refused.
      if (line.empty() || ec != std::errc() || end != line.data() + line.size()) {
        step = Step::bad;
        break;
      }
      left_ = size;
      state_ = size == 0 ? State::trailer : State::data;
    } else if (state_ == State::data_end) {
      // A chunk longer than its declared size shows up here: "3\r\nabcd\r\n" leaves "d" where an
      // empty line must be.
      if (!line.empty()) {
        step = Step::bad;
        break;
      }
      state_ = State::size;
    } else if (line.empty()) {  // the trailer ends
      step = Step::done;
      break;
    }
  }
  // Runs on every outcome; an unfinished line lies after pos, so it is kept and scanned again on
  // the next call.
  in.erase(0, pos);
  return step;
}

std::string_view reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      // The empty phrase makes status_line write the number alone.
      return "";
  }
}

}  // namespace tr_cli::serve::wire
