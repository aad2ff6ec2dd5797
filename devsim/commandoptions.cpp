/*
 * Feeds one table of option sections to both QCommandLineParser and the help text. The help passes
 * through a single layout routine that pads, breaks and wraps every entry to a common column. Two
 * scans work on the raw argument list instead of a parser, so they need no earlier parse; both
 * skip the program name and stop at a bare "--". No state is kept between calls.
 */
#include "devsim/commandoptions.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <sstream>

namespace devsim {

namespace {

std::string utf8(const QString& s) {
    return s.toStdString();
}

} // namespace

std::string dashed(const QString& name) {
    return (name.size() == 1 ? "-" : "--") + utf8(name);
}

// With column 24, a head of 12 characters is padded by 12 spaces, while one of 24 or more sends
// the first line of text to a new line. Empty text gives the head and a newline alone.
std::string aligned(const std::string& head, const std::string& text, size_t column, size_t width) {
    std::ostringstream out;
    out << head;
    std::istringstream lines(text);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // A line without any non-space gives npos, which min() cuts down to the line's length.
        const size_t indent = std::min(line.find_first_not_of(' '), line.size());
        if (first && head.size() < column)
            out << std::string(column - head.size(), ' ');
        else
            out << "\n" << std::string(column, ' ');
        first = false;
        if (column + line.size() <= width) {
            out << line; // fits: kept as written, inner alignment included
            continue;
        }
        out << std::string(indent, ' ');
        size_t at = column + indent;
        std::istringstream words(line);
        std::string word;
        bool firstWord = true;
        while (words >> word) {
            // The 1 is the space before the word: at 95 with width 100, a word of 4 still fits and
            // one of 5 wraps. The first word is exempt, so an overlong one is written whole.
            if (!firstWord && at + 1 + word.size() > width) {
                out << "\n" << std::string(column + indent, ' ');
                at = column + indent;
            } else if (!firstWord) {
                out << ' ';
                ++at;
            }
            out << word;
            at += word.size();
            firstWord = false;
        }
    }
    out << "\n";
    return out.str();
}

void addOptions(QCommandLineParser& parser, const std::vector<OptionSection>& sections) {
    std::set<QString> added;
    for (const OptionSection& s : sections) {
        for (const CommandOption& o : s.options) {
            // Only the first name is the key, so options shared between commands must list the
            // same name first.
            if (!added.insert(o.names.front()).second)
                continue; // two commands share it
            parser.addOption(QCommandLineOption(o.names, QString::fromStdString(o.help), o.valueName));
        }
    }
}

bool declares(const std::vector<OptionSection>& sections, const QString& name) {
    for (const OptionSection& s : sections)
        for (const CommandOption& o : s.options)
            if (o.names.contains(name))
                return true;
    return false;
}

std::string optionsHelp(const std::vector<OptionSection>& sections) {
    std::ostringstream out;
    for (const OptionSection& s : sections) {
        if (!s.title.empty())
            out << s.title << "\n";
        for (const CommandOption& o : s.options) {
            std::string head = " ";
            for (const QString& n : o.names)
                head += " " + dashed(n) + (n == o.names.back() ? "" : ",");
            if (!o.valueName.isEmpty())
                head += " " + utf8(o.valueName);
            out << aligned(head, o.help, kHelpColumn, kHelpWidth);
        }
    }
    return out.str();
}

QStringList argumentsOf(int argc, char** argv) {
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    return args;
}

bool asksFor(const QStringList& arguments, const QStringList& names) {
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--"))
            return false;
        if (names.contains(arguments[i]))
            return true;
    }
    return false;
}

bool holdsOption(const QStringList& arguments, const QString& name) {
    // The '=' in the prefix test keeps "--tcp" from matching a longer name that begins alike.
    const QString option = "--" + name;
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == QLatin1String("--"))
            return false;
        if (arguments[i] == option || arguments[i].startsWith(option + '='))
            return true;
    }
    return false;
}

int usageError(const std::string& program, const std::string& text, const std::string& help) {
    std::fprintf(stderr, "%s: %s\n(see %s)\n", program.c_str(), text.c_str(), help.c_str());
    return kExitUsage;
}

} // namespace devsim
