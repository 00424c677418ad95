// Shell completion: the candidates for a partial command line and the scripts that ask for them.
#include <string>
#include <vector>

#include "pkg/cli/cli.hpp"
#include "pkg/cli/cli_internal.hpp"

namespace brisel::cli::internal {

namespace {

// Answers the hidden completion command and produces the shell scripts that call it. A script
// sends the words before the cursor plus the word being typed; CompletionOutput finds the command
// they lead to, parses the flags, gathers candidates and ends with a numeric directive that says
// whether file names may step in. The scripts are templates with two markers, which Fill replaces
// with a function name and the quoted program name. Both sides rely on the same line protocol, so
// a change to the output format has to be made in the three scripts too.
bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Shell function names allow fewer characters than program names.
std::string Ident(const std::string& program) {
  // Works byte by byte: "my-tool" becomes "my_tool", and a two-byte UTF-8 letter becomes two
  // underscores.
  std::string s;
  for (char c : program) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    s += ok ? c : '_';
  }
  return s;
}

// The program name as one shell word: bare when it is plain, else single-quoted.
std::string SingleQuoted(const std::string& s) {
  // An empty name is not plain, because it would vanish from the command line; it comes out as a
  // pair of quotes.
  bool plain = !s.empty();
  for (char c : s) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-' || c == '.');
  }
  if (plain) return s;
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single-quoted shell string cannot hold its own quote, so this closes the string, adds an
      // escaped quote and reopens it: a'b becomes 'a'\''b'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // Continues after the inserted text, so a replacement that contains the marker is not expanded
  // again. `from` must not be empty: an empty text is found at every position and the loop would
  // not end.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

std::string Fill(const char* tmpl, const std::string& program) {
  // The function name goes in first, since its letters, digits and underscores cannot form a
  // marker. In the other order a program name containing "@FN@" would itself be rewritten.
  return Replace(Replace(tmpl, "@FN@", Ident(program)), "@PROG@", SingleQuoted(program));
}

}  // namespace

// The last word is the one under the cursor and is kept out of the parse, as it may be half typed.
// With no words at all, the root is completed for an empty word.
std::string CompletionOutput(Command& root, const Args& words_in) {
  Args words = words_in;
  std::string to_complete;
  if (!words.empty()) {
    to_complete = words.back();
    words.pop_back();
  }
  Resolution r = Resolve(root, words);
  Command& cmd = *r.cmd;
  ParseOutcome po;
  // Such a command takes its words raw, so those with a dash stay positional, and a dash under the
  // cursor does not lead to the flag list below.
  if (cmd.disable_flag_parsing) {
    po.positional = r.rest;
  } else {
    // Parsing really stores into the flag targets and sets `changed`, which the flag list below
    // reads.
    po = ParseFlags(cmd, r.rest, true);
  }

  std::vector<std::string> out;
  int directive = kCompNoFileComp;
  // Tested first, so after "--name" even a word that starts with a dash is completed as the value.
  if (po.pending) {
    // The value of a flag: nothing known to offer; the shell may offer file names.
    directive = kCompDefault;
  } else if (!po.dash_seen && !cmd.disable_flag_parsing && StartsWith(to_complete, "-")) {
    std::size_t eq = to_complete.find('=');
    if (eq != std::string::npos) {
      // For "--output=fi" eq is 8, so the name is the 6 characters after the dashes. Short flags
      // are not looked up here and get no file names.
      Flag* f = StartsWith(to_complete, "--") ? cmd.LookupFlag(to_complete.substr(2, eq - 2)) : nullptr;
      directive = (f && !f->IsBool()) ? kCompDefault : kCompNoFileComp;
    } else {
      std::vector<Flag*> flags = LocalFlags(cmd);
      std::vector<Flag*> inherited = InheritedFlags(cmd);
      flags.insert(flags.end(), inherited.begin(), inherited.end());
      for (Flag* f : flags) {
        // A flag already on the line is not offered again, except a slice, which may be repeated.
        if (f->hidden || (f->changed && !f->IsSlice())) continue;
        std::string long_form = "--" + f->name;
        if (StartsWith(long_form, to_complete)) out.push_back(long_form);
        // A lone "-" matches both forms, while "--" matches just the long one.
        if (!f->shorthand.empty() && StartsWith("-" + f->shorthand, to_complete)) out.push_back("-" + f->shorthand);
      }
    }
  } else {
    const Args& positional = po.positional;
    if (cmd.HasSubCommands() && positional.empty() && !po.dash_seen) {
      for (Command* c : cmd.Commands()) {
        // IsAvailableCommand leaves `help` out, so it is let in by name.
        bool offered = c->IsAvailableCommand() || (c->Name() == "help" && !c->hidden);
        if (offered && StartsWith(c->Name(), to_complete)) out.push_back(c->Name());
      }
    }
    if (positional.empty()) {  // the fixed list is for the first argument
      for (const auto& v : cmd.valid_args) {
        if (StartsWith(v, to_complete)) out.push_back(v);
      }
    }
    if (cmd.valid_args_function) {
      // These results are added without a prefix check, unlike the fixed lists above.
      for (auto& v : cmd.valid_args_function(cmd, positional, to_complete)) out.push_back(std::move(v));
    }
    if (out.empty() && cmd.Runnable() && !RootRejectsArgs(cmd) && cmd.valid_args.empty() &&
        !cmd.valid_args_function) {
      // Free-form arguments: file names are as good a guess as any, unless the rule takes no more.
      bool accepted = !cmd.args;
      Args more = positional;
      // The rule may refuse a line just because it is still too short, so it is tried with one to
      // eight more words. If it wants exactly two and none is given, the second try passes and
      // file names are allowed; if it takes at most one and one is given, all tries fail.
      for (int extra = 1; !accepted && extra <= 8; ++extra) {
        more.push_back(to_complete);
        accepted = !cmd.args(cmd, more);
      }
      directive = accepted ? kCompDefault : kCompNoFileComp;
    }
  }

  std::string text;
  for (const auto& c : out) {
    if (c.find('\n') != std::string::npos) continue;  // would break the line protocol
    text += c + "\n";
  }
  // The directive comes last even without candidates: "show\n:4\n" offers one word, ":4\n" none.
  return text + ":" + std::to_string(directive) + "\n";
}

// Completion scripts. Each asks `<program> __complete <words before the cursor> <current word>` and reads
// one candidate per line followed by ":<directive>".

std::string BashScript(const std::string& program) {
  // $(...) drops the final newline, which leaves the directive as the last line. File names come
  // from "-o default", and bit 4 turns that off for the current completion.
  static const char* const kScript = R"SCRIPT(# bash completion for @PROG@
#
# Load it in the current shell:    source <(@PROG@ completion bash)

_@FN@_complete() {
    local cur cword
    local -a words
    if declare -F _get_comp_words_by_ref >/dev/null 2>&1; then
        # Keeps "--flag=value" and "a:b" in one word.
        _get_comp_words_by_ref -n =: cur words cword
    else
        cur=${COMP_WORDS[COMP_CWORD]}
        words=("${COMP_WORDS[@]}")
        cword=$COMP_CWORD
    fi

    local out
    out=$("${words[0]}" __complete "${words[@]:1:cword-1}" "$cur" 2>/dev/null) || return 0

    local directive=${out##*$'\n'}
    if [[ $out == *$'\n'* ]]; then
        out=${out%$'\n'*}
    else
        out=
    fi
    [[ $directive =~ ^:[0-9]+$ ]] || return 0
    directive=${directive#:}
    (( directive & 1 )) && return 0

    # Candidates are matched as plain text, never expanded by the shell.
    local line
    local -a found=()
    while IFS= read -r line; do
        [[ -n $line && $line == "$cur"* ]] && found+=("$line")
    done <<< "$out"
    COMPREPLY=("${found[@]}")

    if (( directive & 2 )); then
        compopt -o nospace 2>/dev/null
    fi
    if (( directive & 4 )); then
        compopt +o default 2>/dev/null
    fi
    if declare -F __ltrim_colon_completions >/dev/null 2>&1; then
        __ltrim_colon_completions "$cur"
    fi
    return 0
}

complete -o default -F _@FN@_complete @PROG@
)SCRIPT";
  return Fill(kScript, program);
}

std::string ZshScript(const std::string& program) {
  // The closing test serves both ways of loading: from $fpath the file body is the first call,
  // otherwise the function is registered with compdef.
  static const char* const kScript = R"SCRIPT(#compdef @PROG@
# zsh completion for @PROG@
#
# Load it in the current shell:    source <(@PROG@ completion zsh)
# or save it as _@FN@ in a folder of $fpath.

_@FN@() {
    local out directive line
    local -a found opts
    local cur=${(Q)words[CURRENT]}

    out=$(${(Q)words[1]} __complete "${(@Q)words[2,CURRENT-1]}" "$cur" 2>/dev/null) || return 1

    directive=${out##*$'\n'}
    if [[ $out == *$'\n'* ]]; then
        out=${out%$'\n'*}
    else
        out=
    fi
    [[ $directive =~ '^:[0-9]+$' ]] || return 1
    directive=${directive#:}
    (( directive & 1 )) && return 1

    for line in "${(@f)out}"; do
        [[ -n $line ]] && found+=("$line")
    done

    if (( ${#found} )); then
        (( directive & 2 )) && opts+=(-S '')
        compadd "${opts[@]}" -- "${found[@]}"
        return 0
    fi
    if (( ! (directive & 4) )); then
        _files
        return
    fi
    return 1
}

if [[ $funcstack[1] == _@FN@ ]]; then
    # Loaded from $fpath: this file is the function's first call.
    _@FN@ "$@"
else
    compdef _@FN@ @PROG@
fi
)SCRIPT";
  return Fill(kScript, program);
}

std::string FishScript(const std::string& program) {
  // The -n condition does the work: it runs the program and fills a global list. The list's name
  // is single-quoted in the last line so that it expands at completion time, not at load time.
  static const char* const kScript = R"SCRIPT(# fish completion for @PROG@
#
# Load it in the current shell:    @PROG@ completion fish | source

function __@FN@_prepare
    set -g __@FN@_found
    set -l words (commandline -opc)
    set -l cur (commandline -ct)
    set -l program $words[1]
    set -e words[1]

    set -l out ($program __complete $words "$cur" 2>/dev/null)
    or return 1
    test (count $out) -gt 0
    or return 1

    set -l directive $out[-1]
    string match -qr '^:[0-9]+$' -- $directive
    or return 1
    set directive (string sub -s 2 -- $directive)
    set -e out[-1]
    test (math "bitand($directive, 1)") -eq 0
    or return 1

    for line in $out
        if test -n "$line"; and test (string sub -l (string length -- "$cur") -- "$line") = "$cur"
            set -a __@FN@_found $line
        end
    end
    # True when these candidates replace file names (also when there are none and files are unwanted).
    test (count $__@FN@_found) -gt 0
    or test (math "bitand($directive, 4)") -ne 0
end

complete -c @PROG@ -e
complete -c @PROG@ -n __@FN@_prepare -f -a '$__@FN@_found'
)SCRIPT";
  return Fill(kScript, program);
}

}  // namespace brisel::cli::internal
