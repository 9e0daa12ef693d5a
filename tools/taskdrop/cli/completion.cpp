// taskdrop completion bash|zsh (not in the help): the shells' completion
// scripts, made from the options the command line defines, so that they
// offer what the help shows. The build writes both and the package installs
// them where bash-completion and zsh look.
#include "cli/commands.hpp"

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace taskdrop::tool {
namespace {

// What a value is completed with: a folder, a file, a command, or nothing
// (a number, a code page, a field).
enum class ValueKind { None, Folder, File, Command };

ValueKind KindOf(const std::string &name) {
    if (name == "DIR" || name == "FDIR" || name == "FOLDER") return ValueKind::Folder;
    if (name == "FILE") return ValueKind::File;
    if (name == "COMMAND") return ValueKind::Command;
    return ValueKind::None;
}

struct OptionShape {
    std::vector<std::string> names; // "--claim", "-q"
    std::string help;
    bool takesValue = false;
    bool many = false;     // given more than once (--folder)
    std::string valueName; // "DIR", "MS", ...
    ValueKind kind = ValueKind::None;
};

struct CommandShape {
    std::string name, help;
    std::vector<OptionShape> options;
    std::vector<OptionShape> positionals; // in order; the last may repeat
    bool lastRepeats = false;
};

std::vector<CommandShape> Shapes(const CLI::App &app) {
    std::vector<CommandShape> shapes;
    for (const CLI::App *sub : app.get_subcommands({})) {
        if (sub->get_group().empty()) continue; // hidden: this one
        CommandShape c;
        c.name = sub->get_name();
        c.help = sub->get_description();
        for (const CLI::Option *o : sub->get_options()) {
            OptionShape s;
            s.help = o->get_description();
            s.takesValue = o->get_items_expected_max() > 0;
            s.many = o->get_items_expected_max() > 1;
            if (o->nonpositional()) {
                for (const std::string &l : o->get_lnames())
                    s.names.push_back("--" + l);
                for (const std::string &n : o->get_snames())
                    s.names.push_back("-" + n);
                s.valueName = o->get_type_name();
                s.kind = KindOf(s.valueName);
                c.options.push_back(s);
            } else {
                s.valueName = o->get_name();
                s.kind =
                    KindOf(s.valueName.compare(0, 5, "FIELD") == 0 ? "" : s.valueName);
                c.lastRepeats = o->get_items_expected_max() > 1;
                c.positionals.push_back(s);
            }
        }
        shapes.push_back(c);
    }
    return shapes;
}

std::string Joined(const std::vector<std::string> &words, const std::string &between) {
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : between) + w;
    return out;
}

const char *BashCompgen(ValueKind kind) {
    switch (kind) {
    case ValueKind::Folder: return "-d";
    case ValueKind::File: return "-f";
    case ValueKind::Command: return "-c";
    case ValueKind::None: break;
    }
    return "";
}

std::string Bash(const std::vector<CommandShape> &shapes, const CLI::App &app) {
    std::vector<std::string> commands;
    for (const CommandShape &c : shapes)
        commands.push_back(c.name);
    std::ostringstream out;
    out << "# bash completion for taskdrop, made by `taskdrop completion bash` from\n"
           "# the command's own option definitions.\n"
           "_taskdrop() {\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    local at=$((COMP_CWORD - 1))\n"
           "    # --option=value: the words are --option, = and the value.\n"
           "    if [[ $cur == = ]]; then\n"
           "        cur=\n"
           "    elif [[ $prev == = ]]; then\n"
           "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
           "        at=$((COMP_CWORD - 2))\n"
           "    fi\n"
           "    local command= start=0 i\n"
           "    for ((i = 1; i < at + 1 && i < COMP_CWORD; i++)); do\n"
           "        case ${COMP_WORDS[i]} in\n"
           "        "
        << Joined(commands, "|")
        << ") command=${COMP_WORDS[i]}; start=$i; break ;;\n"
           "        esac\n"
           "    done\n"
           "    local options= valued= kinds=() repeat=\n"
           "    case $command in\n"
           "    '')\n"
           "        COMPREPLY=($(compgen -W \""
        << Joined(commands, " ");
    for (const CLI::Option *o : app.get_options())
        for (const std::string &l : o->get_lnames())
            out << " --" << l;
    out << "\" -- \"$cur\"))\n"
           "        return ;;\n";
    for (const CommandShape &c : shapes) {
        out << "    " << c.name << ")\n";
        std::vector<std::string> names, valued;
        for (const OptionShape &o : c.options) {
            names.insert(names.end(), o.names.begin(), o.names.end());
            if (o.takesValue)
                valued.insert(valued.end(), o.names.begin(), o.names.end());
        }
        if (!valued.empty()) {
            out << "        case $prev in\n";
            for (const OptionShape &o : c.options) {
                if (!o.takesValue) continue;
                out << "        " << Joined(o.names, "|") << ")";
                if (o.kind != ValueKind::None)
                    out << " COMPREPLY=($(compgen " << BashCompgen(o.kind)
                        << " -- \"$cur\"));";
                out << " return ;;\n";
            }
            out << "        esac\n";
        }
        out << "        options=\"" << Joined(names, " ") << "\"\n"
            << "        valued=\" " << Joined(valued, " ") << " \"\n"
            << "        kinds=(";
        for (const OptionShape &p : c.positionals)
            out << (&p == &c.positionals.front() ? "" : " ") << "'"
                << BashCompgen(p.kind) << "'";
        out << ")\n";
        if (c.lastRepeats) out << "        repeat=1\n";
        out << "        ;;\n";
    }
    out << "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "        return\n"
           "    fi\n"
           "    # Which positional argument this is: the words before it that are\n"
           "    # neither options nor their values.\n"
           "    local n=0 skip= w\n"
           "    for ((i = start + 1; i < COMP_CWORD; i++)); do\n"
           "        w=${COMP_WORDS[i]}\n"
           "        if [[ -n $skip ]]; then skip=; continue; fi\n"
           "        if [[ $w == = ]]; then skip=1; continue; fi\n"
           "        if [[ $w == -* ]]; then\n"
           "            [[ $valued == *\" $w \"* && ${COMP_WORDS[i+1]} != = ]] && "
           "skip=1\n"
           "            continue\n"
           "        fi\n"
           "        n=$((n + 1))\n"
           "    done\n"
           "    local kind=${kinds[n]-}\n"
           "    if [[ -z ${kinds[n]+set} && -n $repeat && ${#kinds[@]} -gt 0 ]]; then\n"
           "        kind=${kinds[${#kinds[@]}-1]}\n"
           "    fi\n"
           "    [[ -n $kind ]] && COMPREPLY=($(compgen $kind -- \"$cur\"))\n"
           "    return 0\n"
           "}\n"
           "complete -o filenames -F _taskdrop taskdrop\n";
    return out.str();
}

// A text inside a single-quoted _arguments option description of zsh: its
// quotes closed and reopened, and the brackets and colons that would end
// the description's fields escaped.
std::string ZshText(const std::string &text) {
    std::string out;
    for (const char c : text) {
        if (c == '\'')
            out += "'\\''";
        else if (c == '[' || c == ']' || c == ':' || c == '\\')
            out += std::string("\\") + c;
        else
            out += c;
    }
    return out;
}

const char *ZshAction(ValueKind kind) {
    switch (kind) {
    case ValueKind::Folder: return "_files -/";
    case ValueKind::File: return "_files";
    case ValueKind::Command: return "_command_names -e";
    case ValueKind::None: break;
    }
    return " ";
}

std::string Zsh(const std::vector<CommandShape> &shapes, const CLI::App &app) {
    std::ostringstream out;
    out << "#compdef taskdrop\n"
           "# zsh completion for taskdrop, made by `taskdrop completion zsh` from the\n"
           "# command's own option definitions.\n";
    for (const CommandShape &c : shapes) {
        out << "\n_taskdrop_" << c.name << "() {\n    _arguments -s -S";
        for (const OptionShape &o : c.options) {
            const std::string help = "[" + ZshText(o.help) + "]";
            const std::string value =
                o.takesValue ? ":" + ZshText(o.valueName) + ":" + ZshAction(o.kind)
                             : "";
            // An option given many times (--folder) may come again; the
            // names of one option exclude each other.
            const std::string exclude = o.many ? "*"
                                        : o.names.size() > 1
                                            ? "(" + Joined(o.names, " ") + ")"
                                            : "";
            for (const std::string &name : o.names)
                out << " \\\n        '" << exclude << name
                    << (o.takesValue && name.size() > 2 ? "=" : "") << help << value
                    << "'";
        }
        for (std::size_t i = 0; i < c.positionals.size(); ++i) {
            const OptionShape &p = c.positionals[i];
            const bool rest = i + 1 == c.positionals.size() && c.lastRepeats;
            out << " \\\n        '" << (rest ? std::string("*") : std::to_string(i + 1))
                << ":" << ZshText(p.valueName) << ":" << ZshAction(p.kind) << "'";
        }
        out << "\n}\n";
    }
    out << "\n_taskdrop() {\n"
           "    local -a commands\n"
           "    commands=(\n";
    for (const CommandShape &c : shapes)
        out << "        '" << c.name << ":" << ZshText(c.help) << "'\n";
    out << "    )\n"
           "    if (( CURRENT == 2 )); then\n"
           "        if [[ $words[CURRENT] == -* ]]; then\n"
           "            compadd -- ";
    for (const CLI::Option *o : app.get_options())
        for (const std::string &l : o->get_lnames())
            out << " --" << l;
    out << "\n"
           "        else\n"
           "            _describe -t commands 'taskdrop command' commands\n"
           "        fi\n"
           "        return\n"
           "    fi\n"
           "    local command=$words[2]\n"
           "    shift words\n"
           "    (( CURRENT-- ))\n"
           "    case $command in\n";
    for (const CommandShape &c : shapes)
        out << "    " << c.name << ") _taskdrop_" << c.name << " ;;\n";
    out << "    esac\n"
           "}\n"
           "\n"
           "_taskdrop \"$@\"\n";
    return out.str();
}

} // namespace

std::function<int()> AddCompletionCommand(CLI::App &app) {
    auto shell = std::make_shared<std::string>();
    CLI::App *cmd = app.add_subcommand(
        "completion", "Print the completion script of bash or zsh for taskdrop");
    cmd->group(""); // not in the help: the package installs the scripts
    cmd->add_option("SHELL", *shell, "bash or zsh")
        ->required()
        ->check(CLI::IsMember({"bash", "zsh"}));
    const CLI::App *whole = &app;
    return [shell, whole] {
        const std::vector<CommandShape> shapes = Shapes(*whole);
        std::cout << (*shell == "bash" ? Bash(shapes, *whole) : Zsh(shapes, *whole));
        return 0;
    };
}

} // namespace taskdrop::tool
