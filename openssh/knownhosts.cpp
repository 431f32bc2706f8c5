// The private known-hosts file: a line is appended unless present, and a
// host's lines with another key give way to the new one.
#include "openssh/knownhosts.h"

#include "platform/fs.h"
#include "support/text.h"

namespace holt {
namespace {

// Calls `f` with every piece of `content` split at "\n"; content ending in
// "\n" (and empty content) gives a last, empty piece.
template <class F>
void forEachLine(std::string_view content, F&& f) {
  size_t start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    if (nl == std::string_view::npos) {
      f(content.substr(start));
      return;
    }
    f(content.substr(start, nl - start));
    start = nl + 1;
  }
}

// Appends `line` + "\n" with one write, preceded by "\n" when the file's
// last line lacks its own.
// `wrote` tells whether a write was attempted, so a caller knows the file
// may have changed even when the result is a failure.
Status appendLine(const std::string& path, std::string_view line, bool mendLastLine, bool& wrote) {
  std::string data;
  data.reserve(line.size() + 2);
  if (mendLastLine) data.push_back('\n');
  data.append(line);
  data.push_back('\n');
  return appendFile(path, data, 0600, &wrote);
}

// A known-hosts line comes from the manager's record. A line break inside it
// would add lines of its own to the file (a "@cert-authority" line, say), so
// such a line is refused rather than written.
Status checkOneLine(std::string_view line) {
  if (line.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) {
    return fail("invalid known-hosts line " + quote(line) + ": it holds a line break");
  }
  return {};
}

// The host field of a trimmed known-hosts line: its first word.
std::string_view hostFieldOf(std::string_view trimmed) {
  return trimmed.substr(0, trimmed.find_first_of(" \t"));
}

// Whether a piece of the file is a line of `host` (its trimmed first word).
bool isLineOf(std::string_view piece, std::string_view host) {
  return !host.empty() && hostFieldOf(trimSpace(piece)) == host;
}

// Whether `content` holds a line of `host`.
bool holdsHost(std::string_view content, std::string_view host) {
  bool found = false;
  forEachLine(content, [&](std::string_view piece) { found = found || isLineOf(piece, host); });
  return found;
}

// Replaces the file with `content` less the lines of the new line's host
// (whose keys differ from the new one: the caller found no equal line),
// then the new line and "\n": written to a temporary file and renamed over
// the old one, so a reader sees either file whole.
Status replaceHostLines(const std::string& path, std::string_view content, std::string_view line) {
  const std::string_view host = hostFieldOf(trimSpace(line));
  std::string data;
  data.reserve(content.size() + line.size() + 2);
  // Each kept line with its "\n" (a last line without one gets it); the
  // empty piece after the final "\n" is no line.
  const char* end = content.data() + content.size();
  forEachLine(content, [&](std::string_view piece) {
    if (isLineOf(piece, host)) return;
    if (piece.empty() && piece.data() == end) return;
    data.append(piece);
    data.push_back('\n');
  });
  data.append(line);
  data.push_back('\n');
  return writeFileAtomic(path, data, 0600);
}

}  // namespace

std::string knownHostsText(std::string_view host, int64_t port, std::string_view key) {
  std::string line;
  line.reserve(host.size() + key.size() + 10);
  if (port == 22) {
    line.append(host);
  } else {
    line.push_back('[');
    line.append(host);
    line.append("]:");
    line.append(itoa(port));
  }
  line.push_back(' ');
  line.append(key);
  return line;
}

knownHostsLine makeKnownHostsLine(const checkedServer& s) {
  return knownHostsLine(knownHostsText(s.hostname(), s.port(), s.hostKey()));
}

Status appendKnownHost(const std::string& path, const knownHostsLine& checked) {
  const std::string_view line = checked.text();
  HOLT_TRY(checkOneLine(line));
  auto content = readFile(path);
  const std::string_view wanted = trimSpace(line);
  bool found = false;
  if (content) {
    forEachLine(*content, [&](std::string_view piece) {
      if (!found && trimSpace(piece) == wanted) found = true;
    });
  }
  if (found) return {};
  // The host's line with another key (a server given a new key) stops
  // being trusted here.
  if (content && holdsHost(*content, hostFieldOf(wanted))) {
    return replaceHostLines(path, *content, line);
  }
  bool mend = content && !content->empty() && content->back() != '\n';
  bool wrote = false;
  return appendLine(path, line, mend, wrote);
}

knownHostsAppender::knownHostsAppender(std::string path) : path_(std::move(path)) { load(); }

void knownHostsAppender::load() {
  present_.clear();
  hosts_.clear();
  endsWithNewline_ = true;
  stale_ = false;
  auto content = readFile(path_);
  if (!content) return;  // an unreadable file holds no lines
  forEachLine(*content, [&](std::string_view piece) {
    std::string_view trimmed = trimSpace(piece);
    present_.emplace(trimmed);
    if (auto host = hostFieldOf(trimmed); !host.empty()) hosts_.emplace(host);
  });
  endsWithNewline_ = content->empty() || content->back() == '\n';
}

Status knownHostsAppender::append(const knownHostsLine& checked) {
  const std::string_view line = checked.text();
  // After a failed write the file's end is unknown: look again.
  HOLT_TRY(checkOneLine(line));
  if (stale_) load();
  std::string wanted(trimSpace(line));
  if (present_.contains(wanted)) return {};
  if (hosts_.contains(std::string(hostFieldOf(wanted)))) {
    // Another key of the host: the file is rewritten, then read again.
    auto st = appendKnownHost(path_, checked);
    load();
    return st;
  }
  bool wrote = false;
  auto st = appendLine(path_, line, !endsWithNewline_, wrote);
  if (!st) {
    stale_ = wrote;
    return st;
  }
  if (auto host = hostFieldOf(wanted); !host.empty()) hosts_.emplace(host);
  present_.insert(std::move(wanted));
  present_.emplace();  // the file now ends with "\n": an empty last piece
  endsWithNewline_ = true;
  return {};
}

}  // namespace holt
