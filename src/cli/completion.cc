// Shell completion scripts. Each script is generated from the command tree
// and works without calling the program back: it walks the words typed so
// far the way Command::Find does (options that take a value skip the next
// word, the first word that names no subcommand ends the descent, "--" ends
// option completion), then offers the subcommands or options of the command
// reached, and file names for an option's value.
#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "cli/command.h"

namespace hux::cli {

namespace {

struct Node {
  std::string path;  // "huxctl list-services"
  const Command* cmd;
};

std::vector<const Command*> VisibleChildren(const Command& c) {
  std::vector<const Command*> kids;
  for (const auto& ch : c.Commands()) {
    if (!ch->hidden) kids.push_back(ch.get());
  }
  std::sort(kids.begin(), kids.end(),
            [](const Command* a, const Command* b) { return a->Name() < b->Name(); });
  return kids;
}

void Collect(const Command& c, std::vector<Node>* out) {
  out->push_back({c.CommandPath(), &c});
  for (const Command* ch : VisibleChildren(c)) Collect(*ch, out);
}

std::vector<Flag*> SortedFlags(const Command& c) {
  std::vector<Flag*> flags = c.MergedFlags().Flags();
  std::sort(flags.begin(), flags.end(),
            [](const Flag* a, const Flag* b) { return a->Name() < b->Name(); });
  return flags;
}

// POSIX shell single quoting (bash and zsh).
std::string Sq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

// fish single quoting: only \ and ' are special.
std::string FishSq(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += "'";
  return out;
}

// The first line of a help text, for descriptions.
std::string OneLine(std::string_view s) {
  size_t nl = s.find('\n');
  return std::string(s.substr(0, nl));
}

// Case patterns "<path> <word>" for every subcommand and for every option
// that takes a value, in the shell's single quoting.
struct Patterns {
  std::vector<std::string> subcommands;
  std::vector<std::string> value_options;
};

Patterns MakePatterns(const std::vector<Node>& nodes, std::string (*quote)(std::string_view)) {
  Patterns p;
  for (const Node& n : nodes) {
    for (const Command* ch : VisibleChildren(*n.cmd)) {
      p.subcommands.push_back(quote(n.path + " " + ch->Name()));
    }
    for (const Flag* f : SortedFlags(*n.cmd)) {
      if (f->IsBool()) continue;
      p.value_options.push_back(quote(n.path + " --" + f->Name()));
      if (f->Shorthand() != 0) {
        p.value_options.push_back(quote(n.path + " -" + std::string(1, f->Shorthand())));
      }
    }
  }
  return p;
}

// The words offered at a command: its visible subcommands and its options
// (long, then short), each made by word(name, description).
struct Offers {
  std::vector<std::string> cmds;
  std::vector<std::string> flags;
};

template <typename Word>
Offers OffersAt(const Command& c, Word word) {
  Offers o;
  for (const Command* ch : VisibleChildren(c)) o.cmds.push_back(word(ch->Name(), ch->short_help));
  for (const Flag* f : SortedFlags(c)) {
    o.flags.push_back(word("--" + f->Name(), f->Usage()));
    if (f->Shorthand() != 0) o.flags.push_back(word(std::string("-") + f->Shorthand(), f->Usage()));
  }
  return o;
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

std::string FuncName(const std::string& program) {
  std::string out = "_";
  for (char c : program) out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return out;
}

// The loop shared by bash and zsh: sets cmd, skip (the last word was an
// option awaiting its value), positional and dashdash. words_expr is the
// word at index i, first and end the loop bounds.
std::string WalkLoop(const std::string& program, const Patterns& p, const std::string& word_expr,
                     const std::string& first, const std::string& end) {
  std::string s;
  s += "  local cmd=" + Sq(program) + " w i skip=0 positional=0 dashdash=0\n";
  s += "  for ((i = " + first + "; i < " + end + "; i++)); do\n";
  s += "    w=" + word_expr + "\n";
  s += "    if ((skip)); then skip=0; continue; fi\n";
  s += "    if ((dashdash)); then continue; fi\n";
  s += "    case \"$w\" in\n";
  s += "      --) dashdash=1 ;;\n";
  s += "      -*=*) ;;\n";
  s += "      -*)\n";
  if (!p.value_options.empty()) {
    s += "        case \"$cmd $w\" in\n";
    s += "          " + Join(p.value_options, "|") + ") skip=1 ;;\n";
    s += "        esac\n";
  }
  s += "        ;;\n";
  s += "      *)\n";
  s += "        if ((positional)); then continue; fi\n";
  s += "        case \"$cmd $w\" in\n";
  if (!p.subcommands.empty()) {
    s += "          " + Join(p.subcommands, "|") + ") cmd=\"$cmd $w\" ;;\n";
  }
  s += "          *) positional=1 ;;\n";
  s += "        esac\n";
  s += "        ;;\n";
  s += "    esac\n";
  s += "  done\n";
  return s;
}

}  // namespace

std::string BashCompletion(const Command& root) {
  const std::string program = root.Name();
  const std::string fn = FuncName(program) + "_completions";
  std::vector<Node> nodes;
  Collect(root, &nodes);
  Patterns p = MakePatterns(nodes, Sq);

  std::string s = "# bash completion for " + program + "\n";
  s += fn + "() {\n";
  // Bash splits words at the characters of COMP_WORDBREAKS as well, so
  // --config=/tmp arrives as "--config", "=" and "/tmp". The pieces that no
  // blank separates around a "=" are joined again, following COMP_LINE
  // (bash-completion's _get_comp_words_by_ref may not be installed). Where
  // the line and the words disagree, they are taken as they come.
  s += "  local -a words=()\n";
  s += "  local line=\"${COMP_LINE:0:COMP_POINT}\" rest w k n=-1 insync=1\n";
  s += "  for ((k = 0; k <= COMP_CWORD; k++)); do\n";
  s += "    w=\"${COMP_WORDS[k]}\"\n";
  s += "    rest=\"${line#\"${line%%[![:space:]]*}\"}\"\n";
  s += "    [[ \"$rest\" == \"$w\"* ]] || insync=0\n";
  s += "    if ((insync && n >= 0)) && [[ \"$rest\" == \"$line\" ]] &&\n";
  s += "      [[ \"$w\" == =* || \"${words[n]}\" == *= ]]; then\n";
  s += "      words[n]+=\"$w\"\n";
  s += "    else\n";
  s += "      words[++n]=\"$w\"\n";
  s += "    fi\n";
  s += "    line=\"${rest:${#w}}\"\n";
  s += "  done\n";
  s += "  local cur=\"${words[n]}\"\n";
  // Bash replaces only its own last word (nothing when that is the "="), so
  // the replies lose the part of cur in front of it.
  s += "  local own=\"${COMP_WORDS[COMP_CWORD]}\"\n";
  s += "  [[ -n \"${own//=/}\" ]] || own=\"\"\n";
  s += "  local prefix=\"${cur:0:${#cur}-${#own}}\"\n";
  s += WalkLoop(program, p, "\"${words[i]}\"", "1", "n");
  s += "  COMPREPLY=()\n";
  s += "  if ((dashdash)); then\n";
  s += "    :\n";
  s += "  elif ((skip)); then\n";
  s += "    COMPREPLY=($(compgen -f -- \"$cur\"))\n";
  s += "  elif [[ \"$cur\" == -*=* ]]; then\n";
  if (!p.value_options.empty()) {
    s += "    case \"$cmd ${cur%%=*}\" in\n";
    s += "      " + Join(p.value_options, "|") +
         ") COMPREPLY=($(compgen -f -P \"${cur%%=*}=\" -- \"${cur#*=}\")) ;;\n";
    s += "    esac\n";
  } else {
    s += "    :\n";
  }
  s += "  else\n";
  s += "    local cmds=\"\" flags=\"\"\n";
  s += "    case \"$cmd\" in\n";
  auto word = [](const std::string& name, const std::string&) { return name; };
  for (const Node& n : nodes) {
    const Offers o = OffersAt(*n.cmd, word);
    s += "      " + Sq(n.path) + ") cmds=" + Sq(Join(o.cmds, " ")) +
         "; flags=" + Sq(Join(o.flags, " ")) + " ;;\n";
  }
  s += "    esac\n";
  s += "    if [[ \"$cur\" == -* ]]; then\n";
  s += "      COMPREPLY=($(compgen -W \"$flags\" -- \"$cur\"))\n";
  s += "    elif ((!positional)); then\n";
  s += "      COMPREPLY=($(compgen -W \"$cmds\" -- \"$cur\"))\n";
  s += "    fi\n";
  s += "  fi\n";
  s += "  if [[ -n \"$prefix\" ]]; then COMPREPLY=(\"${COMPREPLY[@]#\"$prefix\"}\"); fi\n";
  s += "  return 0\n";
  s += "}\n";
  s += "complete -F " + fn + " " + program + "\n";
  return s;
}

std::string ZshCompletion(const Command& root) {
  const std::string program = root.Name();
  const std::string fn = FuncName(program);
  std::vector<Node> nodes;
  Collect(root, &nodes);
  Patterns p = MakePatterns(nodes, Sq);

  // _describe splits "name:description" at the first unescaped colon.
  auto entry = [](const std::string& name, const std::string& desc) {
    std::string n;
    for (char c : name) {
      if (c == ':') n += '\\';
      n += c;
    }
    return Sq(desc.empty() ? n : n + ":" + OneLine(desc));
  };

  std::string s = "#compdef " + program + "\n";
  s += "compdef " + fn + " " + program + "\n\n";
  s += fn + "() {\n";
  s += WalkLoop(program, p, "${words[i]}", "2", "CURRENT");
  s += "  if ((skip)); then _files; return; fi\n";
  s += "  if ((dashdash)); then return 1; fi\n";
  s += "  local -a cmds flags\n";
  s += "  case \"$cmd\" in\n";
  for (const Node& n : nodes) {
    const Offers o = OffersAt(*n.cmd, entry);
    s += "    " + Sq(n.path) + ")\n";
    s += "      cmds=(" + Join(o.cmds, " ") + ")\n";
    s += "      flags=(" + Join(o.flags, " ") + ")\n";
    s += "      ;;\n";
  }
  s += "  esac\n";
  s += "  if [[ ${words[CURRENT]} == -* ]]; then\n";
  s += "    _describe -t options 'option' flags\n";
  s += "  elif ((!positional)) && ((${#cmds})); then\n";
  s += "    _describe -t commands 'command' cmds\n";
  s += "  fi\n";
  s += "}\n\n";
  s += "# Run at once when loaded by the completion system, not when sourced.\n";
  s += "if [ \"$funcstack[1]\" = \"" + fn + "\" ]; then\n";
  s += "  " + fn + " \"$@\"\n";
  s += "fi\n";
  return s;
}

std::string FishCompletion(const Command& root) {
  const std::string program = root.Name();
  const std::string fn = "__" + FuncName(program).substr(1);
  std::vector<Node> nodes;
  Collect(root, &nodes);
  Patterns p = MakePatterns(nodes, FishSq);

  std::string s = "# fish completion for " + program + "\n";
  // Prints the command path reached and whether a positional word was seen.
  s += "function " + fn + "_state\n";
  s += "    set -l cmd " + FishSq(program) + "\n";
  s += "    set -l skip 0\n";
  s += "    set -l positional 0\n";
  s += "    for w in (commandline -opc)[2..-1]\n";
  s += "        if test $skip = 1\n";
  s += "            set skip 0\n";
  s += "            continue\n";
  s += "        end\n";
  s += "        switch $w\n";
  s += "            case '--'\n";
  s += "                set positional 1\n";
  s += "                break\n";
  s += "            case '-*=*'\n";
  s += "            case '-*'\n";
  if (!p.value_options.empty()) {
    s += "                contains -- \"$cmd $w\" " + Join(p.value_options, " ") +
         "; and set skip 1\n";
  }
  s += "            case '*'\n";
  s += "                if test $positional = 0";
  if (!p.subcommands.empty()) {
    s += "; and contains -- \"$cmd $w\" " + Join(p.subcommands, " ") + "\n";
    s += "                    set cmd \"$cmd $w\"\n";
    s += "                else\n";
  } else {
    s += "\n";
  }
  s += "                    set positional 1\n";
  s += "                end\n";
  s += "        end\n";
  s += "    end\n";
  s += "    echo $cmd\n";
  s += "    echo $positional\n";
  s += "end\n\n";
  s += "function " + fn + "_is\n";
  s += "    set -l st (" + fn + "_state)\n";
  s += "    test \"$st[1]\" = \"$argv[1]\"\n";
  s += "end\n\n";
  s += "function " + fn + "_sub\n";
  s += "    set -l st (" + fn + "_state)\n";
  s += "    test \"$st[1]\" = \"$argv[1]\"; and test \"$st[2]\" = 0\n";
  s += "end\n\n";
  s += "complete -c " + program + " -f\n";
  for (const Node& n : nodes) {
    std::string is = FishSq(fn + "_is " + FishSq(n.path));
    std::string sub = FishSq(fn + "_sub " + FishSq(n.path));
    for (const Command* ch : VisibleChildren(*n.cmd)) {
      s += "complete -c " + program + " -n " + sub + " -a " + FishSq(ch->Name()) + " -d " +
           FishSq(OneLine(ch->short_help)) + "\n";
    }
    for (const Flag* f : SortedFlags(*n.cmd)) {
      s += "complete -c " + program + " -n " + is;
      if (f->Shorthand() != 0) s += " -s " + std::string(1, f->Shorthand());
      s += " -l " + f->Name();
      if (!f->IsBool()) s += " -r -F";
      s += " -d " + FishSq(OneLine(f->Usage())) + "\n";
    }
  }
  return s;
}

}  // namespace hux::cli
