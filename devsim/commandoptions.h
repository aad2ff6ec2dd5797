#pragma once
// Options of tolvek-devsim's commands, declared once in sections: QCommandLineParser parses them
// ("--name VALUE" and "--name=VALUE" alike) and the help text is made from the same table.

#include <QCommandLineParser>
#include <QStringList>

#include <cstddef>
#include <string>
#include <vector>

namespace devsim {

// Exit statuses of every command.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1; // the device, a file or its state file could not be served or written
constexpr int kExitUsage = 2;  // the command line is wrong

// Help texts: an option's help starts at this column; lines end before the width.
constexpr size_t kHelpColumn = 24;
constexpr size_t kHelpWidth = 100;

struct CommandOption {
    QStringList names; // without dashes; a one-letter name is a short option
    QString valueName; // empty for a switch
    std::string help;  // may run over several lines
};

struct OptionSection {
    std::string title; // empty for the first section
    std::vector<CommandOption> options;
};

// Every option of `sections`, once per name, added to `parser`.
void addOptions(QCommandLineParser& parser, const std::vector<OptionSection>& sections);
// The sections as help text: titles, then each option with its help aligned beside it.
std::string optionsHelp(const std::vector<OptionSection>& sections);
// Lines of `text`, each indented to `column` except the first, which follows `head` (or starts
// a line of its own when `head` reaches the column). A line that does not fit in `width` is
// wrapped between words, its continuation indented as the line itself.
std::string aligned(const std::string& head, const std::string& text, size_t column, size_t width);
// The command line as QCommandLineParser::parse takes it: argv[0] first.
QStringList argumentsOf(int argc, char** argv);
// Whether `sections` declare the option `name`.
bool declares(const std::vector<OptionSection>& sections, const QString& name);
// "--name", or "-n" for a one-letter name.
std::string dashed(const QString& name);

// Whether the command line (argv[0] first) holds one of `names` ("--help", "-h") as an argument of
// its own, also where an option would take it for its value: "tolvek-devsim --rpu --help" asks for
// help, not for a service on a host named "--help". Anything after "--" is no option.
bool asksFor(const QStringList& arguments, const QStringList& names);
// Whether the command line holds the option `name` (without dashes), as "--name" or "--name=VALUE".
bool holdsOption(const QStringList& arguments, const QString& name);

// Prints "PROGRAM: TEXT" and "(see HELP)" on standard error; returns kExitUsage.
int usageError(const std::string& program, const std::string& text, const std::string& help);

} // namespace devsim
