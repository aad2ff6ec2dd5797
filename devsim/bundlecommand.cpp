// tolvek-devsim bundle: makes a .fw firmware file from image files on the command line.

#include "devsim/bundlewriter.h"
#include "devsim/commandoptions.h"
#include "devsim/commands.h"

#include <QCommandLineParser>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace {

// Printed by --help ahead of the option list, which optionsHelp() builds from kSections; kExamples
// closes the text.
const char* const kUsage = "usage: tolvek-devsim bundle --out FILE [options] --system TYPE[/SUB] --file "
                           "TYPE:FORMAT:MEDIA:PATH [file options] ...\n"
                           "\n"
                           "Makes a .fw firmware file (a zip archive with manifest.xml) from image files.\n"
                           "\n";

const char* const kExamples =
    "\n"
    "Example:\n"
    "  tolvek-devsim bundle --out s.fw --system 202 --file fpga:rbf:0:top.rbf \\\n"
    "      --invariant fpga_filename=top.rbf --file mcu::1:app.bin\n"
    "  tolvek-devsim bundle --out m.fw --multi --changelog CHANGES.txt \\\n"
    "      --system 202/1 --file fpga:rbf:0:top.rbf --encrypted --number 1 --key 00112233 --iv 44556677\n";

// The order of --system, --file and the file options matters, so they are read in the order given.
const std::vector<devsim::OptionSection> kSections = {
    {"",
     {{{"out"}, "FILE", "the .fw file to write (required)"},
      {{"multi"},
       "",
       "write a multibundle (\"firmware_multibundle\"); default is a\n"
       "single-device bundle (\"firmware\") with one --system, subtype 0"},
      {{"comment"}, "TEXT", "meta_data comment"},
      {{"bundle-id"}, "TEXT", "meta_data bundle_id"},
      {{"changelog"}, "FILE", "store FILE as the changelog (multibundle only)"},
      {{"store"}, "", "store members uncompressed (default: deflate)"},
      {{"system"},
       "TYPE[/SUB]",
       "start the device bundle of system type TYPE and subtype SUB\n"
       "(default 0); the --file options after it belong to it"},
      {{"file"},
       "TYPE:FORMAT:MEDIA:PATH",
       "add the image file at PATH with image type TYPE (fpga, mcu,\n"
       "webzip, other, gps_fw_1, ...), format FORMAT (rbf, bin, ... or\n"
       "empty) and media number MEDIA; the member is named after the\n"
       "file name of PATH (PATH itself may contain colons)"},
      {{"h", "help"}, "", "this text"},
      {{"version"}, "", "the version"}}},
    {"\nOptions that apply to the --file before them:",
     {{{"name"}, "NAME", "member name instead of the file name of PATH"},
      {{"invariant"}, "KEY=VALUE", "invariant_filename_key and invariant_filename_value"},
      {{"version-id"}, "TEXT", "version_id"},
      {{"encrypted"}, "", "encrypted=\"true\" (multibundle only)"},
      {{"number"}, "N", "file_number (multibundle only)"},
      {{"hash"}, "HEX", "hash in hexadecimal (multibundle only)"},
      {{"key"}, "HEX", "file_key in hexadecimal (multibundle only)"},
      {{"iv"}, "HEX", "iv in hexadecimal (multibundle only)"}}},
};

// Thrown for bad arguments and unreadable input files by run() and its helpers. runBundleCommand()
// catches it and hands the message to devsim::usageError(). A failure while writing the bundle
// does not take this way: run() prints it and returns kExitFailed.
class UsageError {
public:
    explicit UsageError(std::string text) : message(std::move(text)) {}
    std::string message;
};

// Reads the whole of text as a decimal number within min..max, both included. out is written on
// success only, so a caller's default survives a refusal.
bool parseInt(const std::string& text, long long min, long long max, long long& out) {
    // strtoll turns an empty string into 0 with end at the terminator, which would pass the checks
    // below. This is what refuses "202/" and an empty MEDIA field.
    if (text.empty())
        return false;
    // strtoll sets errno to ERANGE on overflow but does not clear it on success, so an older error
    // would otherwise look like a failure here.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    // *end is the first character not consumed: "12a" stops at 'a' and is refused, and so is
    // "abc", where nothing is consumed at all.
    if (errno != 0 || *end != '\0' || v < min || v > max)
        return false;
    out = v;
    return true;
}

// Turns pairs of hexadecimal digits, in either case, into bytes, first digit high. An empty text
// gives an empty vector, which the manifest treats as no value. option only serves the error
// messages.
std::vector<uint8_t> parseHex(const std::string& option, const std::string& text) {
    auto nibble = [](char c) {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0)
        throw UsageError(option + " needs an even number of hexadecimal digits");
    std::vector<uint8_t> out;
    for (size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]);
        const int lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            throw UsageError(option + " is not hexadecimal: " + text);
        // For "a3", hi is 10 and lo is 3, so the byte is 10 * 16 + 3 = 163.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return out;
}

std::vector<uint8_t> readWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw UsageError("cannot read " + path);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reaching the end of the file does not set badbit, so this catches real read errors only; an
    // empty file is accepted as empty data.
    if (in.bad())
        throw UsageError("cannot read " + path);
    return data;
}

// The part after the last '/', or the whole path when there is none: "build/top.rbf" gives
// "top.rbf". It names archive members, so directories of the local machine stay out of the bundle.
std::string baseName(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// An image together with the --system that was current when its --file was read. Images wait here
// because the writer needs its form at construction, and --multi may come after the files.
struct PendingFile {
    int32_t systemType;
    int32_t subtype;
    devsim::BundleImage image;
};

int run(int argc, char** argv) {
    QCommandLineParser parser;
    devsim::addOptions(parser, kSections);
    const QStringList arguments = devsim::argumentsOf(argc, argv);
    // Before parsing: an option that takes a value would swallow it (bundle --out --help).
    const bool helpAsked = devsim::asksFor(arguments, {"--help", "-h"});
    if (!helpAsked && !parser.parse(arguments))
        throw UsageError(parser.errorText().toStdString());
    if (helpAsked) {
        std::fputs((kUsage + devsim::optionsHelp(kSections) + kExamples).c_str(), stdout);
        return devsim::kExitOk;
    }
    if (!parser.positionalArguments().isEmpty())
        throw UsageError("unexpected argument " + parser.positionalArguments().front().toStdString());

    std::string out;
    bool multi = false;
    bool store = false;
    std::string comment;
    std::string bundleId;
    std::string changelogPath;
    bool haveSystem = false;
    int32_t systemType = 0;
    int32_t subtype = 0;
    std::vector<std::pair<int32_t, int32_t>> systems;
    std::vector<PendingFile> files;

    auto lastFile = [&](const char* option) -> devsim::BundleImage& {
        if (files.empty())
            throw UsageError(std::string(option) + " must follow a --file");
        return files.back().image;
    };

    std::map<QString, int> taken; // values of each option read so far
    for (const QString& name : parser.optionNames()) {
        const std::string arg = "--" + name.toStdString();
        const std::string value = parser.values(name).value(taken[name]++).toStdString();
        if (name == "out") {
            out = value;
        } else if (name == "multi") {
            multi = true;
        } else if (name == "store") {
            store = true;
        } else if (name == "comment") {
            comment = value;
        } else if (name == "bundle-id") {
            bundleId = value;
        } else if (name == "changelog") {
            changelogPath = value;
        } else if (name == "system") {
            const std::string& text = value;
            const size_t slash = text.find('/');
            long long type = 0;
            long long sub = 0;
            if (!parseInt(text.substr(0, slash), INT32_MIN, INT32_MAX, type) ||
                (slash != std::string::npos && !parseInt(text.substr(slash + 1), INT32_MIN, INT32_MAX, sub)))
                throw UsageError("--system needs TYPE or TYPE/SUBTYPE in decimal: " + text);
            haveSystem = true;
            systemType = static_cast<int32_t>(type);
            subtype = static_cast<int32_t>(sub);
            systems.emplace_back(systemType, subtype);
        } else if (name == "file") {
            const std::string& fileArg = value;
            if (!haveSystem)
                throw UsageError("--file must follow a --system");
            const size_t c1 = fileArg.find(':');
            const size_t c2 = c1 == std::string::npos ? c1 : fileArg.find(':', c1 + 1);
            const size_t c3 = c2 == std::string::npos ? c2 : fileArg.find(':', c2 + 1);
            long long media = 0;
            if (c3 == std::string::npos || c3 + 1 >= fileArg.size() ||
                !parseInt(fileArg.substr(c2 + 1, c3 - c2 - 1), 0, UINT32_MAX, media))
                throw UsageError("--file needs TYPE:FORMAT:MEDIA:PATH: " + fileArg);
            PendingFile f{systemType, subtype, {}};
            f.image.type = fileArg.substr(0, c1);
            f.image.format = fileArg.substr(c1 + 1, c2 - c1 - 1);
            f.image.mediaNum = static_cast<uint32_t>(media);
            const std::string path = fileArg.substr(c3 + 1);
            f.image.data = readWholeFile(path);
            f.image.name = baseName(path);
            files.push_back(std::move(f));
        } else if (name == "name") {
            lastFile("--name").name = value;
        } else if (name == "invariant") {
            devsim::BundleImage& image = lastFile("--invariant");
            const size_t eq = value.find('=');
            if (eq == std::string::npos || eq == 0)
                throw UsageError("--invariant needs KEY=VALUE: " + value);
            image.invariantKey = value.substr(0, eq);
            image.invariantValue = value.substr(eq + 1);
        } else if (name == "version-id") {
            lastFile("--version-id").versionId = value;
        } else if (name == "encrypted") {
            lastFile("--encrypted").encrypted = true;
        } else if (name == "number") {
            devsim::BundleImage& image = lastFile("--number");
            long long n = 0;
            if (!parseInt(value, 0, UINT32_MAX, n))
                throw UsageError("--number needs an unsigned decimal number: " + value);
            image.fileNumber = static_cast<uint32_t>(n);
        } else if (name == "hash") {
            lastFile("--hash").hash = parseHex(arg, value);
        } else if (name == "key") {
            lastFile("--key").fileKey = parseHex(arg, value);
        } else if (name == "iv") {
            lastFile("--iv").iv = parseHex(arg, value);
        }
    }

    if (out.empty())
        throw UsageError("--out is required");
    if (systems.empty())
        throw UsageError("at least one --system is required");
    if (!multi) {
        if (systems.size() > 1)
            throw UsageError("a single-device bundle takes one --system; use --multi for more");
        if (systems.front().second != 0)
            throw UsageError("a single-device bundle has no subtype; use --multi");
        if (!changelogPath.empty())
            throw UsageError("--changelog needs --multi");
        for (const PendingFile& f : files) {
            const devsim::BundleImage& im = f.image;
            if (im.encrypted || im.fileNumber != 0 || !im.hash.empty() || !im.fileKey.empty() ||
                !im.iv.empty())
                throw UsageError("--encrypted, --number, --hash, --key and --iv need --multi");
        }
    }

    devsim::BundleWriter writer(multi ? devsim::BundleWriter::Form::Multibundle
                                      : devsim::BundleWriter::Form::Firmware);
    writer.setComment(comment).setBundleId(bundleId);
    writer.setCompression(store ? devsim::BundleWriter::Compression::Store
                                : devsim::BundleWriter::Compression::Deflate);
    if (!changelogPath.empty())
        writer.setChangelog(baseName(changelogPath), readWholeFile(changelogPath));
    for (const auto& s : systems)
        writer.addSystemType(s.first, s.second);
    for (const PendingFile& f : files)
        writer.addImage(f.systemType, f.subtype, f.image);

    std::string error;
    if (!writer.write(out, &error)) {
        std::fprintf(stderr, "tolvek-devsim bundle: %s\n", error.c_str());
        return devsim::kExitFailed;
    }
    std::printf("wrote %s: %zu file(s), %zu device bundle(s)\n", out.c_str(), files.size(), systems.size());
    return devsim::kExitOk;
}

} // namespace

// Entry point of the subcommand; the result is the exit code. Exceptions other than UsageError
// pass through to the caller.
int runBundleCommand(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const UsageError& e) {
        return devsim::usageError("tolvek-devsim bundle", e.message, "tolvek-devsim bundle --help");
    }
}
