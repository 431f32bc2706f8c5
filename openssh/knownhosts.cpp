// The private known-hosts file: lines are only ever appended.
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
  bool mend = content && !content->empty() && content->back() != '\n';
  bool wrote = false;
  return appendLine(path, line, mend, wrote);
}

knownHostsAppender::knownHostsAppender(std::string path) : path_(std::move(path)) { load(); }

void knownHostsAppender::load() {
  present_.clear();
  endsWithNewline_ = true;
  stale_ = false;
  auto content = readFile(path_);
  if (!content) return;  // an unreadable file holds no lines
  forEachLine(*content, [&](std::string_view piece) { present_.emplace(trimSpace(piece)); });
  endsWithNewline_ = content->empty() || content->back() == '\n';
}

Status knownHostsAppender::append(const knownHostsLine& checked) {
  const std::string_view line = checked.text();
  // After a failed write the file's end is unknown: look again.
  HOLT_TRY(checkOneLine(line));
  if (stale_) load();
  std::string wanted(trimSpace(line));
  if (present_.contains(wanted)) return {};
  bool wrote = false;
  auto st = appendLine(path_, line, !endsWithNewline_, wrote);
  if (!st) {
    stale_ = wrote;
    return st;
  }
  present_.insert(std::move(wanted));
  present_.emplace();  // the file now ends with "\n": an empty last piece
  endsWithNewline_ = true;
  return {};
}

}  // namespace holt
