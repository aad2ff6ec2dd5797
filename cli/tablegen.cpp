// tolvek-cli-tablegen: makes, at build time, what other languages need of the command line's option
// table and of the rollout's outcome names, so that they are never written a second time:
//
//   tolvek-cli-tablegen completion TEMPLATE OUT   the bash completion, TEMPLATE's @NAME@ filled in
//   tolvek-cli-tablegen ansible OUT               the Ansible collection's vocabulary (Python)
//
// Not installed.
#include "cli/clioptions.h"
#include "rollout/unitoutcome.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>

namespace {

const char* const kGenerated =
    "made by tolvek-cli-tablegen from the command line's option table (cli/clioptions.cpp)";

std::string join(const std::vector<std::string>& words, const std::string& separator) {
    std::string out;
    for (size_t i = 0; i < words.size(); ++i)
        out += (i ? separator : "") + words[i];
    return out;
}

std::string dashed(const CliOptionSpec& entry) {
    return std::string("--") + entry.name;
}

bool listed(const CliOptionSpec& entry) {
    return *entry.help != '\0';
}

std::string completion(std::string text) {
    std::vector<std::string> commands, common, files, folders, plain, withArgument;
    std::string valueCases;
    for (const CliCommandSpec& command : cliCommandTable())
        commands.push_back(command.name);
    for (const CliOptionSpec& entry : cliOptionTable()) {
        if (*entry.argument) {
            withArgument.push_back(dashed(entry));
            if (!listed(entry) || entry.completion == CliCompletion::None)
                plain.push_back(dashed(entry));
            else if (entry.completion == CliCompletion::File)
                files.push_back(dashed(entry));
            else if (entry.completion == CliCompletion::Folder)
                folders.push_back(dashed(entry));
            else
                valueCases += "        " + dashed(entry) + ")\n            COMPREPLY=($(compgen -W \"" +
                              entry.values + "\" -- \"$cur\"))\n            return\n            ;;\n";
        }
        if (listed(entry) && entry.forms == kFormAll)
            common.push_back(dashed(entry));
    }
    std::string cases;
    const auto group = [&cases](const std::vector<std::string>& names, const std::string& action) {
        if (!names.empty())
            cases +=
                "        " + join(names, " | ") + ")\n" + action + "            return\n            ;;\n";
    };
    group(files, "            _filedir\n");
    group(folders, "            _filedir -d\n");
    group(plain, "");
    cases += valueCases;
    cases.pop_back(); // the template's line ends it

    std::string perCommand;
    for (const CliCommandSpec& command : cliCommandTable()) {
        const unsigned forms =
            command.command == CliCommand::Fleet ? unsigned(kFormFleets) : unsigned(command.form);
        std::vector<std::string> own;
        for (const CliOptionSpec& entry : cliOptionTable()) {
            if (listed(entry) && entry.forms != kFormAll && (entry.forms & forms))
                own.push_back(dashed(entry));
        }
        if (!own.empty())
            perCommand +=
                std::string("            ") + command.name + ") options+=\" " + join(own, " ") + "\" ;;\n";
    }
    perCommand.pop_back();

    const std::map<std::string, std::string> fill{
        {"@GENERATED@", std::string("# This file is ") + kGenerated + "."},
        {"@COMMANDS@", join(commands, " ")},
        {"@COMMON_OPTIONS@", join(common, " ")},
        {"@ARGUMENT_CASES@", cases},
        {"@ARGUMENT_OPTIONS@", join(withArgument, " | ")},
        {"@COMMAND_OPTIONS@", perCommand},
    };
    for (const auto& [name, value] : fill) {
        const size_t at = text.find(name);
        if (at == std::string::npos)
            throw std::runtime_error("the template has no " + name);
        text.replace(at, name.size(), value);
    }
    if (text.find('@') != std::string::npos && text.find("@", text.find('@') + 1) != std::string::npos) {
        const size_t at = text.find('@');
        const size_t end = text.find('@', at + 1);
        const std::string name = text.substr(at, end - at + 1);
        if (name.find_first_of(" \n") == std::string::npos)
            throw std::runtime_error("the template names " + name + ", which is not filled in");
    }
    return text;
}

std::string python(const char* text) {
    std::string out = "\"";
    for (const char* c = text; *c; ++c) {
        if (*c == '"' || *c == '\\')
            out += '\\';
        out += *c;
    }
    return out + "\"";
}

std::vector<std::string> formNames(unsigned forms) {
    std::vector<std::string> names;
    for (const CliCommandSpec& command : cliCommandTable()) {
        if (command.command == CliCommand::Fleet) {
            if (forms & kFormFleet)
                names.push_back("\"fleet\"");
            if (forms & kFormFleetRemote)
                names.push_back("\"fleet --remote\"");
        } else if (forms & command.form) {
            names.push_back(python(command.name));
        }
    }
    return names;
}

std::string ansible() {
    std::ostringstream out;
    out << "# -*- coding: utf-8 -*-\n"
        << "# The command line's vocabulary, as the collection's modules use it: the outcome names of a\n"
        << "# unit and the options with the commands each goes with. Made by tolvek-cli-tablegen from the\n"
        << "# option table (cli/clioptions.cpp) and the rollout's outcome list (rollout/unitoutcome.cpp):\n"
        << "# do not edit. The test ansible_vocabulary fails when this file differs from what they make;\n"
        << "# `build/cli/tolvek-cli-tablegen ansible FILE` makes it anew.\n"
        << "\n"
        << "from __future__ import absolute_import, division, print_function\n"
        << "\n"
        << "__metaclass__ = type\n"
        << "\n"
        << "# Each outcome a unit of a fleet ends with: whether it counts as a success, and what it means.\n"
        << "UNIT_OUTCOMES = {\n";
    for (const UnitOutcomeInfo& info : unitOutcomes())
        out << "    " << python(info.name) << ": {\"succeeded\": " << (info.succeeded ? "True" : "False")
            << ", \"meaning\": " << python(info.meaning) << "},\n";
    out << "}\n"
        << "\n"
        << "SUCCEEDED_OUTCOMES = tuple(name for name, outcome in UNIT_OUTCOMES.items() if "
           "outcome[\"succeeded\"])\n"
        << "\n"
        << "# Each option of tolvek-upgrade-cli: its argument (\"\" for a flag) and the commands it goes "
           "with\n"
        << "# (\"fleet\" uploads to bootloaders, \"fleet --remote\" upgrades running devices).\n"
        << "OPTIONS = {\n";
    for (const CliOptionSpec& entry : cliOptionTable()) {
        if (!listed(entry))
            continue;
        out << "    " << python(dashed(entry).c_str()) << ": {\"argument\": " << python(entry.argument)
            << ", \"commands\": (" << join(formNames(entry.forms), ", ")
            << (formNames(entry.forms).size() == 1 ? "," : "") << ")},\n";
    }
    out << "}\n"
        << "\n"
        << "\n"
        << "def goes_with(option, command):\n"
        << "    \"\"\"Whether tolvek-upgrade-cli takes `option` (\"--verify\") with `command` (\"fleet "
           "--remote\").\"\"\"\n"
        << "    return command in OPTIONS[option][\"commands\"]\n";
    return out.str();
}

bool writeFile(const std::string& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    return static_cast<bool>(file.flush());
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "completion" && argc == 4) {
            std::ifstream in(argv[2], std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            if (!in)
                throw std::runtime_error(std::string("cannot read ") + argv[2]);
            if (!writeFile(argv[3], completion(text.str())))
                throw std::runtime_error(std::string("cannot write ") + argv[3]);
            return 0;
        }
        if (mode == "ansible" && argc == 3) {
            if (!writeFile(argv[2], ansible()))
                throw std::runtime_error(std::string("cannot write ") + argv[2]);
            return 0;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tolvek-cli-tablegen: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: tolvek-cli-tablegen completion TEMPLATE OUT | ansible OUT\n");
    return 2;
}
