// Lines of the private known-hosts file, and appending them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "manager/validate.h"
#include "support/error.h"

namespace holt {

// "HOST KEY" at port 22, else "[HOST]:PORT KEY", as text. Nothing is
// trimmed or checked.
std::string knownHostsText(std::string_view host, int64_t port, std::string_view key);

// One line for the private known-hosts file. Only makeKnownHostsLine makes
// one, from a checked record, so no host pattern, marker or line break of an
// unchecked record can reach the file.
class knownHostsLine {
 public:
  const std::string& text() const { return text_; }

 private:
  explicit knownHostsLine(std::string text) : text_(std::move(text)) {}
  friend knownHostsLine makeKnownHostsLine(const checkedServer& s);
  friend struct knownHostsLineForTests;  // defined by the tests only
  std::string text_;
};

// The line of the record's host name, port and canonical host key.
knownHostsLine makeKnownHostsLine(const checkedServer& s);

// Appends `line` + "\n" unless the file already holds it (lines compared
// trimmed of white space at both ends). The file is created with 0600; its
// directory is not created. If the file's last line lacks its "\n", one is
// written first in the same write so the new line stands on its own.
//
// A line of the same host field ("HOST" or "[HOST]:PORT", the first word of
// a trimmed line) with another key is a key the server no longer has (it
// was rebuilt and its record given the new key): then the file is
// rewritten without the host's lines, the new line last, through a
// temporary file renamed over it (mode 0600), so the old key stops being
// trusted. Every other line stays byte for byte; without such a line the
// file is only appended to.
Status appendKnownHost(const std::string& path, const knownHostsLine& line);

// The same rule for many lines: reads the file once, then appends each new
// line with its own write (or rewrites the file for a host's new key), so
// the result and the failure behaviour are those of one appendKnownHost
// per line, in linear time while no key changes.
class knownHostsAppender {
 public:
  explicit knownHostsAppender(std::string path);
  Status append(const knownHostsLine& line);

 private:
  void load();

  std::string path_;
  std::unordered_set<std::string> present_;  // trimmed lines of the file
  std::unordered_set<std::string> hosts_;    // their host fields
  bool endsWithNewline_ = true;
  bool stale_ = false;  // a write failed: the file is read again first
};

}  // namespace holt
