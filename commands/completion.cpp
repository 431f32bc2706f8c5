// holt completion bash|zsh|fish|powershell: a completion script for the
// shell. The scripts offer the command names, each command's options and
// fixed words, and server names after ssh, info, remove/rm and cert.
//
// Server names come from `holt completion names`, which reads only local
// state (the certificate cache and the exported OpenSSH configuration) and
// never the network. Every script hands the names to its shell as data,
// one per line, and lets the shell quote them on insertion; no name is
// ever expanded or evaluated.
#include <algorithm>
#include <iostream>
#include <set>
#include <string>
#include <string_view>

#include "commands/commands.h"
#include "commands/renewal.h"
#include "openssh/sshconfig.h"
#include "state/config.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "support/text.h"

namespace holt {
namespace {

// Both strings go into the scripts without escaping, in places outside any quotes (case labels in
// bash and zsh, the opts list in zsh), so an entry must hold nothing that a shell treats
// specially.
struct completionEntry {
  std::string_view command;
  std::string_view words;  // options and fixed words, separated by spaces
  bool server;             // the first word after the command is a server
};

// Every command name the shell knows, with its words. Kept in step with
// the command table of the command shell.
constexpr completionEntry entries[] = {
    {"login", "--server --name --no-browser", false},
    {"ls", "--tag --region --json", false},
    {"list", "--tag --region --json", false},
    {"find", "--json", false},
    {"info", "--json", true},
    {"add",
     "--name --port --user --yes --provider --region --description --tags --identity "
     "--revocation",
     false},
    {"ssh", "--", true},
    {"remove", "", true},
    {"rm", "", true},
    {"device", "ls list revoke", false},
    {"sync", "", false},
    {"export", "ssh-config --renew --install --uninstall", false},
    {"doctor", "", false},
    {"status", "--json", false},
    {"logout", "--revoke", false},
    {"cert", "", true},
    {"request", "ls --login --for --reason --no-wait --json", true},
    {"completion", "bash zsh fish powershell", false},
    {"version", "", false},
    {"help", "", false},
};

std::string commandWords() {
  std::string out;
  for (const auto& e : entries) {
    if (!out.empty()) out += ' ';
    out += e.command;
  }
  return out;
}

// Joins the commands whose first word is a server. With a space this gives "info ssh remove rm
// cert request", the list that the fish script tests against.
std::string serverCommands(std::string_view sep) {
  std::string out;
  for (const auto& e : entries) {
    if (!e.server) continue;
    if (!out.empty()) out += sep;
    out += e.command;
  }
  return out;
}

// Each entry becomes one case arm, for example "info) words='--json'; server=1 ;;". The script
// completes word 1 from the command names, word 2 of a server command from the local names unless
// it starts with "-", and other positions from words. A name is compared both plain and %q-quoted,
// because the user may already have typed part of it with backslashes.
std::string bashScript() {
  std::string cases;
  for (const auto& e : entries) {
    cases += "    " + std::string(e.command) + ") words='" + std::string(e.words) + "'";
    if (e.server) cases += "; server=1";
    cases += " ;;\n";
  }
  // In these raw literals a closing parenthesis directly followed by a double quote ends the
  // string, so the script text must not contain that pair.
  return R"(# bash completion for holt; load with: source <(holt completion bash)
_holt() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  COMPREPLY=()
  if ((COMP_CWORD == 1)); then
    mapfile -t COMPREPLY < <(compgen -W ')" +
         commandWords() + R"(' -- "$cur")
    return 0
  fi
  local words='' server=0
  case ${COMP_WORDS[1]} in
)" + cases +
         R"(  esac
  if ((COMP_CWORD == 2 && server)) && [[ $cur != -* ]]; then
    # Names are data: matched by plain prefix and inserted %q-quoted,
    # never expanded.
    local name quoted
    while IFS= read -r name; do
      printf -v quoted '%q' "$name"
      if [[ $name == "$cur"* || $quoted == "$cur"* ]]; then
        COMPREPLY+=("$quoted")
      fi
    done < <(command holt completion names 2>/dev/null)
    return 0
  fi
  mapfile -t COMPREPLY < <(compgen -W "$words" -- "$cur")
  return 0
}
complete -F _holt holt
)";
}

// zsh counts the program name as word 1, so commands stand at 2 and servers at 3, one higher than
// in the bash script. reply is local to _holt, and _holt_servers fills it through zsh's dynamic
// scoping. Empty output still splits into one empty element, which the second assignment removes.
// The last lines cover both ways of loading: an autoloaded file completes at once, a sourced one
// registers itself if compdef exists.
std::string zshScript() {
  std::string cases;
  for (const auto& e : entries) {
    cases += "    " + std::string(e.command) + ") opts=(" + std::string(e.words) + ")";
    if (e.server) cases += "; server=1";
    cases += " ;;\n";
  }
  return R"(#compdef holt
# zsh completion for holt; load with: source <(holt completion zsh)
_holt_servers() {
  # One name per line, taken as data: never expanded.
  reply=("${(@f)$(command holt completion names 2>/dev/null)}")
  reply=("${(@)reply:#}")
}
_holt() {
  local -a opts reply
  local server=0
  if (( CURRENT == 2 )); then
    compadd -- )" +
         commandWords() + R"(
    return
  fi
  case ${words[2]} in
)" + cases +
         R"(  esac
  if (( CURRENT == 3 && server )) && [[ $PREFIX != -* ]]; then
    _holt_servers
    compadd -- "${reply[@]}"
    return
  fi
  compadd -- "${opts[@]}"
}
if [[ ${zsh_eval_context[-1]} == loadautofunc ]]; then
  # Autoloaded from $fpath through the #compdef line: complete right away.
  _holt "$@"
elif (( $+functions[compdef] )); then
  compdef _holt holt
fi
)";
}

// commandline -opc lists the words before the one being typed, so a count of 2 means that the
// program and the command are complete and the server comes next. The -f line turns off file
// names, which fish would otherwise offer.
std::string fishScript() {
  std::string out = R"(# fish completion for holt; load with: holt completion fish | source
function __holt_servers
    # One name per line, taken as data: never expanded.
    command holt completion names 2>/dev/null
end
function __holt_server_position
    set -l tokens (commandline -opc)
    test (count $tokens) -eq 2
    and contains -- $tokens[2] )" +
                    serverCommands(" ") + R"(
end
complete -c holt -f
complete -c holt -n __fish_use_subcommand -a ')" +
                    commandWords() + R"('
complete -c holt -n __holt_server_position -a '(__holt_servers)'
)";
  for (const auto& e : entries) {
    for (std::string_view w : fields(e.words)) {
      out += "complete -c holt -n '__fish_seen_subcommand_from " + std::string(e.command) + "'";
      // "--json" becomes the long option "-l json". The bare "--" of ssh has no name after the
      // dashes, so the length test sends it to the other branch as a plain argument.
      if (w.starts_with("--") && w.size() > 2) {
        out += " -l " + std::string(w.substr(2));
      } else {
        out += " -a '" + std::string(w) + "'";
      }
      out += '\n';
    }
  }
  return out;
}

// Entries become table rows such as 'info' = @('--json'). $position is the index of the word being
// completed: a word already begun is among the elements and is subtracted, so both "holt " and
// "holt in" give 1 and offer commands, while "holt info " gives 2 and offers servers. Names with
// characters beyond the plain set are inserted in single quotes. PowerShell also accepts
// typographic quotes as single quotes, so these are doubled like the ASCII one.
std::string powershellScript() {
  std::string table;
  for (const auto& e : entries) {
    table += "        '" + std::string(e.command) + "' = @(";
    bool first = true;
    for (std::string_view w : fields(e.words)) {
      if (!first) table += ", ";
      first = false;
      table += "'" + std::string(w) + "'";
    }
    table += ")\n";
  }
  std::string servers;
  for (const auto& e : entries) {
    if (!e.server) continue;
    if (!servers.empty()) servers += ", ";
    servers += "'" + std::string(e.command) + "'";
  }
  return R"(# PowerShell completion for holt; load with:
#   holt completion powershell | Out-String | Invoke-Expression
Register-ArgumentCompleter -Native -CommandName holt -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @{
)" + table +
         R"(    }
    $serverCommands = @()" +
         servers + R"()
    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
    $position = $elements.Count
    if ($wordToComplete -ne '') { $position -= 1 }
    $candidates = @()
    if ($position -le 1) {
        $candidates = @($words.Keys | Sort-Object)
    } elseif ($position -eq 2 -and $serverCommands -contains $elements[1] -and
              -not $wordToComplete.StartsWith('-')) {
        # One name per line, taken as data and inserted in single quotes.
        # holt writes UTF-8; Windows PowerShell 5.1 would read it in the
        # console's OEM code page unless told otherwise.
        $encoding = [Console]::OutputEncoding
        try {
            try { [Console]::OutputEncoding = [System.Text.UTF8Encoding]::new($false) } catch {}
            $candidates = @(& holt completion names 2>$null)
        } finally {
            try { [Console]::OutputEncoding = $encoding } catch {}
        }
    } elseif ($words.ContainsKey($elements[1])) {
        $candidates = $words[$elements[1]]
    }
    $candidates |
        Where-Object { $_ -and $_.StartsWith($wordToComplete, [StringComparison]::Ordinal) } |
        ForEach-Object {
            $text = $_
            if ($text -notmatch '^[A-Za-z0-9._-]+$') {
                $text = "'" + ($text -replace "['\u2018\u2019\u201A\u201B]", '$0$0') + "'"
            }
            [System.Management.Automation.CompletionResult]::new($text, $_, 'ParameterValue', $_)
        }
}
)";
}

// Refuses empty names and those with a control character (up to U+001F, and U+007F to U+009F). The
// names travel one per line, so "a\nb" would otherwise reach the shell as two candidates.
bool printableName(std::string_view name) {
  if (name.empty()) return false;
  for (size_t pos = 0; pos < name.size();) {
    size_t len = 1;
    char32_t r = decodeRune(name, pos, len);
    if (r <= 0x1F || (r >= 0x7F && r <= 0x9F)) return false;
    pos += len;
  }
  return true;
}

// The server names of the local state: the keys of the certificate cache
// and the Host lines of the exported configuration. Unreadable state gives
// fewer names, never an error: completion must stay quiet.
std::set<std::string> localServerNames() {
  // The set merges a server that both sources know and puts the names in order.
  std::set<std::string> names;
  if (auto loaded = loadCLIConfig()) {
    for (const auto& [name, entry] : loaded->config.Certs) names.insert(name);
  }
  if (auto home = homeDir()) {
    const std::string exported = exportedConfigFile(*home);
    auto text = readFileIfExists(exported);
    if (text && !text->absent) {
      std::string_view rest = text->data;
      while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // The npos case needs its own branch: npos + 1 wraps to 0, so substr would return the same
        // last line again and the loop would never end.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        // The alias is read back as OpenSSH reads it: the export escapes
        // and quotes what OpenSSH would otherwise split or fold.
        if (!line.starts_with("Host ")) continue;
        auto words = splitConfigWords(line);
        // Exactly two words means "Host" and a single alias; a line with several patterns is
        // passed over.
        if (words.size() == 2) names.insert(std::move(words[1]));
      }
    }
  }
  // Done once at the end, so that names from both sources are held to the same rule.
  std::erase_if(names, [](const std::string& n) { return !printableName(n); });
  return names;
}

}  // namespace

Status commandCompletion(args_t args) {
  constexpr std::string_view usage = "usage: holt completion bash|zsh|fish|powershell";
  if (args.size() != 1) return fail(std::string(usage));
  const std::string& shell = args[0];
  std::string out;
  if (shell == "bash") {
    out = bashScript();
  } else if (shell == "zsh") {
    out = zshScript();
  } else if (shell == "fish") {
    out = fishScript();
  } else if (shell == "powershell") {
    out = powershellScript();
  } else if (shell == "names") {
    for (const auto& name : localServerNames()) out += name + "\n";
  } else {
    return fail(std::string(usage));
  }
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
  return {};
}

}  // namespace holt
