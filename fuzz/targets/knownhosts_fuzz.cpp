// Known-hosts appends against arbitrary existing file contents.
//
// Input: the existing file, then a NUL byte, then the lines to append
// separated by "\n" (so no line holds a newline). Each line is appended with
// appendKnownHost to one copy of the file and with one knownHostsAppender to
// another. Both copies must end identical; a line that was absent appears
// exactly once after its append, last, and the file then ends with "\n"; an
// append keeps the old content as a prefix unless the file held lines of the
// new line's host field (its first word) with another key, which are then
// the only lines gone; a present line changes nothing; a line holding CR or
// NUL is refused by both and changes nothing.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "check.h"
#include "openssh/knownhosts.h"
#include "support/text.h"
#include "tests/testlib/raw_known_hosts.h"

using namespace holt;
using holt::fuzz::startsWith;

namespace {

std::string dir;

void removeDir() {
  if (dir.empty()) return;
  ::unlink((dir + "/a").c_str());
  ::unlink((dir + "/b").c_str());
  ::rmdir(dir.c_str());
}

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeAll(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  FUZZ_CHECK(out.good(), "cannot write " + path);
}

// Pieces of the file split at "\n", the way the appender reads them.
size_t countTrimmed(std::string_view content, std::string_view wanted) {
  size_t count = 0, start = 0;
  while (true) {
    size_t nl = content.find('\n', start);
    std::string_view piece =
        content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (trimSpace(piece) == wanted) ++count;
    if (nl == std::string_view::npos) return count;
    start = nl + 1;
  }
}

// The host field of a piece: the first word of the trimmed piece.
std::string_view hostOf(std::string_view piece) {
  std::string_view t = trimSpace(piece);
  return t.substr(0, t.find_first_of(" \t"));
}

// The pieces of `content` whose host field is not `host`, each ended by
// "\n" but an empty last piece: what stays when `host` gets a new key.
std::string withoutHost(std::string_view content, std::string_view host, bool& dropped) {
  std::string out;
  size_t start = 0;
  dropped = false;
  while (true) {
    size_t nl = content.find('\n', start);
    std::string_view piece =
        content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    const bool last = nl == std::string_view::npos;
    if (!host.empty() && hostOf(piece) == host) {
      dropped = true;
    } else if (!(last && piece.empty())) {
      out.append(piece);
      out.push_back('\n');
    }
    if (last) return out;
    start = nl + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/holt-fuzz-kh.XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  dir = pattern;
  std::atexit(removeDir);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in = holt::fuzz::bytes(data, size);
  const size_t z = in.find('\0');
  const std::string_view existing = in.substr(0, z);
  std::vector<std::string_view> lines;
  if (z != std::string_view::npos) {
    std::string_view rest = in.substr(z + 1);
    while (true) {
      size_t nl = rest.find('\n');
      lines.push_back(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  if (lines.size() > 64) lines.resize(64);

  const std::string a = dir + "/a", b = dir + "/b";
  writeAll(a, existing);
  writeAll(b, existing);

  knownHostsAppender appender(b);
  std::string before(existing);
  for (std::string_view line : lines) {
    // A line holding a line break (CR; LF cannot occur here) or NUL is
    // refused by both, and neither file changes.
    if (line.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) {
      auto st = appendKnownHost(a, rawLine(line));
      FUZZ_CHECK(!st && startsWith(st.error().text, "invalid known-hosts line "),
                 std::string(line));
      auto st2 = appender.append(rawLine(line));
      FUZZ_CHECK(!st2 && st2.error().text == st.error().text, std::string(line));
      FUZZ_CHECK(readAll(a) == before && readAll(b) == before, "refused line changed the file");
      continue;
    }
    const std::string_view wanted = trimSpace(line);
    const bool present = countTrimmed(before, wanted) > 0;
    auto st = appendKnownHost(a, rawLine(line));
    FUZZ_CHECK(st.has_value(), st ? "" : st.error().text);
    auto st2 = appender.append(rawLine(line));
    FUZZ_CHECK(st2.has_value(), st2 ? "" : st2.error().text);
    const std::string after = readAll(a);
    bool replaced = false;
    const std::string kept = withoutHost(before, hostOf(line), replaced);
    replaced = replaced && !present;
    if (replaced) {
      FUZZ_CHECK(after == kept + std::string(line) + "\n",
                 "a host's other lines not replaced by: " + std::string(line));
    } else {
      FUZZ_CHECK(startsWith(after, before), "old content lost");
    }
    if (present) {
      FUZZ_CHECK(after == before, "present line appended: " + std::string(line));
    } else {
      FUZZ_CHECK(replaced || after.size() > before.size(), "absent line not appended");
      FUZZ_CHECK(after.back() == '\n', "no final newline");
      if (!wanted.empty()) {
        FUZZ_CHECK(countTrimmed(after, wanted) == 1, "line not exactly once: " + std::string(line));
      }
      FUZZ_CHECK(after.ends_with(std::string(line) + "\n"), "line not at the end");
    }
    FUZZ_CHECK(readAll(b) == after,
               "appender and appendKnownHost differ after: " + std::string(line));
    before = after;
  }
  return 0;
}
