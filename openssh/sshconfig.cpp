/*
 * Writes values so that OpenSSH reads them back unchanged, and reads client configurations the way
 * OpenSSH splits them. On the writing side, sshOption and sshIncludeValue both end in
 * sshConfigValue, which escapes or refuses a value. On the reading side, literalHostNames and
 * placeOfLine walk the text line by line and take each line apart with splitConfigWords. The
 * pattern lists that placeOfLine collects have the form hostPatternsMatch takes.
 */
#include "openssh/sshconfig.h"

#include <array>
#include <utility>

#include "platform/fs.h"
#include "support/text.h"

namespace holt {
namespace {

// The keywords holt writes whose values OpenSSH runs through "%" token
// expansion.
constexpr std::array<std::string_view, 4> expandsTokens{"CertificateFile", "HostName",
                                                        "IdentityFile", "UserKnownHostsFile"};

bool isControl(char32_t r) { return r <= 0x1F || (r >= 0x7F && r <= 0x9F); }

std::unexpected<Error> refuse(std::string_view keyword, std::string_view value,
                              std::string_view why) {
  return fail(std::string(keyword) + " " + quote(value) +
              " cannot be written to an OpenSSH configuration: " + std::string(why));
}

}  // namespace

Result<std::string> sshConfigValue(std::string_view keyword, std::string_view value) {
  if (value.empty()) return refuse(keyword, value, "it is empty");
  bool tokens = false;
  for (auto k : expandsTokens) tokens = tokens || equalFoldASCII(k, keyword);

  bool needsQuotes = value.front() == '=';
  std::string out;
  out.reserve(value.size() + 2);
  // Escapes are added rune by rune and the quotes go around the finished text, because backslashes
  // are doubled inside quotes too. For IdentityFile, the value /k/50% a becomes "/k/50%% a"; for
  // Include the "%" would stay single.
  for (size_t pos = 0; pos < value.size();) {
    size_t len = 0;
    char32_t r = decodeRune(value, pos, len);
    // An invalid byte decodes as U+FFFD and is kept: paths are bytes.
    if (isControl(r) || r == U'"') {
      return refuse(keyword, value, "it holds a double quote or a control character");
    }
    if (r == U'\\') {
      out += "\\\\";
    } else if (r == U'%' && tokens) {
      out += "%%";
    } else {
      needsQuotes = needsQuotes || r == U'\'' || r == U'#' || isUnicodeSpace(r);
      out.append(value.substr(pos, len));
    }
    pos += len;
  }
  if (needsQuotes) return "\"" + out + "\"";
  return out;
}

Result<std::string> sshOption(std::string_view keyword, std::string_view value) {
  HOLT_TRY_ASSIGN(auto v, sshConfigValue(keyword, value));
  return std::string(keyword) + "=" + v;
}

// The two escapes stack, glob's first and the configuration's second: on POSIX /a*b becomes /a\*b
// for glob and is written /a\\*b. Reading the word takes off one layer and glob the other.
Result<std::string> sshIncludeValue(std::string_view path) {
  if (pathSeparator == '\\') return sshConfigValue("Include", path);
  std::string globbed;
  globbed.reserve(path.size() + 2);
  for (char c : path) {
    if (c == '*' || c == '?' || c == '[' || c == '\\') globbed += '\\';
    globbed += c;
  }
  // Glob escaping adds nothing but backslashes, which sshConfigValue accepts, so a failure here
  // comes from the path itself and the second call below fails as well.
  auto v = sshConfigValue("Include", globbed);
  // The error quotes the path as the user knows it.
  if (!v) return sshConfigValue("Include", path);
  return v;
}

std::vector<std::string> splitConfigWords(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (true) {
    while (i < line.size() && isBlank(line[i])) ++i;
    // "#" is tested only where a word would begin, so "a#b" stays one word.
    if (i == line.size() || line[i] == '#') return words;
    std::string word;
    char quote = 0;
    for (; i < line.size(); ++i) {
      char c = line[i];
      if (quote == 0 && isBlank(c)) break;
      // Escapes are looked at before quotes, so an escaped quote neither opens nor closes a quoted
      // part. A backslash that ends the line has no next character and is kept by the last branch.
      if (c == '\\' && i + 1 < line.size()) {
        char next = line[i + 1];
        if (next == '\\' || next == '"' || next == '\'' || (quote == 0 && next == ' ')) {
          word += next;
          ++i;
          continue;
        }
        word += c;
      } else if (quote == 0 && (c == '"' || c == '\'')) {
        // A quote does not end the word: a"b c"d reads as the single word "ab cd", and "" alone
        // gives an empty word.
        quote = c;
      } else if (quote != 0 && c == quote) {
        quote = 0;
      } else {
        word += c;
      }
    }
    if (quote != 0) return {};
    words.push_back(std::move(word));
  }
}

namespace {

// The keyword of a configuration line and the words after it: "Host web1",
// "Host=web1" and "Host = web1" read alike. An empty keyword for a blank or
// comment line.
std::pair<std::string, std::vector<std::string>> keywordAndWords(std::string_view line) {
  auto words = splitConfigWords(line);
  if (words.empty()) return {};
  std::string keyword = words[0];
  std::string first;
  // Takes "Host=web1" apart, which arrives as one word. For "Host= web1" nothing follows the "=",
  // so first stays empty and web1 is already the next word.
  if (size_t eq = keyword.find('='); eq != std::string::npos) {
    first = keyword.substr(eq + 1);
    keyword.resize(eq);
  }
  words.erase(words.begin());
  // Covers an "=" set apart from the keyword: "Host =web1" leaves web1 in first, while for "Host =
  // web1" the lone "=" is dropped and first stays empty.
  if (first.empty() && !words.empty() && words[0].starts_with('=')) {
    first = words[0].substr(1);
    words.erase(words.begin());
  }
  if (!first.empty()) words.insert(words.begin(), first);
  return {keyword, words};
}

// Calls f with each line without its "\n". Text ending in "\n" gives no extra empty line, and a
// "\r" stays in the line, where splitConfigWords treats it as white space.
template <class F>
void forEachConfigLine(std::string_view text, F&& f) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    f(text.substr(0, nl));
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
  }
}

// OpenSSH's wildcard match: "*" any run of characters, "?" one, ASCII case
// ignored.
bool wildcardMatch(std::string_view text, std::string_view pattern) {
  // On a mismatch the match goes back to the latest "*" and lets it take one more character; star
  // is its place in the pattern and mark the text position tried after it. For "web12" against
  // "w*2", mark moves from 1 to 4, where "2" fits.
  size_t t = 0, p = 0, star = std::string_view::npos, mark = 0;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || lower(pattern[p]) == lower(text[t]))) {
      ++t;
      ++p;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

std::vector<std::string> literalHostNames(std::string_view configText) {
  std::vector<std::string> names;
  forEachConfigLine(configText, [&](std::string_view line) {
    auto [keyword, words] = keywordAndWords(line);
    if (!equalFoldASCII(keyword, "host")) return;
    for (auto& w : words) {
      // A quoted "" on a Host line gives an empty word, so emptiness is tested before w[0] is
      // looked at.
      if (w.empty() || w[0] == '!' || w.find_first_of("*?") != std::string::npos) continue;
      names.push_back(toLower(w));
    }
  });
  return names;
}

linePlacement placeOfLine(std::string_view configText, std::string_view line) {
  linePlacement out;
  bool blocks = false;
  forEachConfigLine(configText, [&](std::string_view l) {
    // The walk cannot be stopped early, so lines after the first match are passed over and leave
    // the result as it is.
    if (out.found) return;
    // Compared before the keyword is read, so a Host line that is itself the one looked for does
    // not count among the earlier blocks.
    if (trimSpace(l) == trimSpace(line)) {
      out.found = true;
      out.beforeBlocks = !blocks;
      return;
    }
    auto [keyword, words] = keywordAndWords(l);
    // A Match line ends the part that applies to every host but adds no pattern list, so
    // beforeBlocks can be false while earlierHosts is empty.
    if (equalFoldASCII(keyword, "match")) blocks = true;
    if (equalFoldASCII(keyword, "host")) {
      blocks = true;
      out.earlierHosts.push_back(std::move(words));
    }
  });
  if (!out.found) out.earlierHosts.clear();
  return out;
}

bool hostPatternsMatch(const std::vector<std::string>& patterns, std::string_view host) {
  bool matched = false;
  for (const auto& p : patterns) {
    if (p.starts_with('!')) {
      // A matching "!" pattern decides at once, wherever it stands: {"*", "!db*"} accepts web1 and
      // rejects db1. A list of "!" patterns alone, or an empty one, matches nothing.
      if (wildcardMatch(host, std::string_view(p).substr(1))) return false;
    } else if (wildcardMatch(host, p)) {
      matched = true;
    }
  }
  return matched;
}

}  // namespace holt
