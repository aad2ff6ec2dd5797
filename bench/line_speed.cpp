// Upgrade speed on the wire: a standard upgrade through the real tolvek-upgrade-cli against a
// simulated device, one table.
//
// Serial: tolvek-devsim --com N --pace RATE models a UART at RATE both ways (11 bits a byte). Each
// rate runs a 64 KiB and a 512 KiB image; the marginal rate (difference of the image sizes over the
// difference of the times) leaves out what every upgrade costs once (start, identification, the
// settings file). It is compared with the wire (RATE / 11 bytes a second) and with the protocol
// limit: the wire time of the bytes actually framed for the extra payload, counted as the bytes
// the simulator read from and wrote to its end of the line.
//
// FTDI: the same through ftdi:// and the D2XX stand-in library of the tests (found through
// LD_LIBRARY_PATH, as the tool would find the vendor's), whose adapter is bridged to
// tolvek-devsim --tcp ... --pace RATE: the simulator paces the adapter's far end as a UART at RATE.
// The stand-in holds a short answer in the chip until its latency timer runs out, as the chips do;
// the tool sets the timer to 2 ms, so the FTDI targets are the serial ones with the chip's hold of
// a block's two short answers added to the block's time. The latency-timer rows run the
// stand-in built without FT_SetLatencyTimer, as an older library is: the adapter keeps its 16 ms
// (no target there).
// The framed bytes are those of the serial rows: the same requests in the same frames.
//
// TCP: one 16 MiB upgrade, at the default log level and at --log-level info; the tool's CPU time
// against the simulator's for the same upgrade, and the tool's peak resident memory.
//
// Backup: the same device, upgraded with the 64 KiB and the 512 KiB image (not timed), then backed up
// with tolvek-upgrade-cli backup (timed): the marginal rate of reading, against the same wire and
// the same target at 115200 bit/s as writing. Then the backup of a model 202 unit as its preset
// lays it out, at 115200 bit/s and over TCP: the time an operator waits.
//
// Usage: line_speed [--rates R1,R2,...] [--no-serial] [--no-ftdi] [--no-tcp] [--no-backup]. Exit status 1
// when a run fails or a target is missed. Build with -DCMAKE_BUILD_TYPE=Release for numbers worth quoting.
#include "devsim/bootloadersim.h"
#include "devsim/bundlewriter.h"
#include "devsim/simlayout.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "log/log.h"
#include "tolvekio/ftdi/ftd2xxline.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kBitsPerUartByte = 11;
constexpr size_t kSmallImage = 64 << 10;
constexpr size_t kLargeImage = 512 << 10;
constexpr size_t kTcpImage = 16 << 20;
constexpr int kComNumber = 200;
constexpr int kModel = 202;
// The standard upgrade writes 512-byte blocks; the TCP device gets an SFS big enough for 16 MiB.
constexpr uint32_t kSfsBlockSize = 512;
constexpr uint32_t kBigSfsBlocks = 65536;
constexpr int kTcpRuns = 3;
constexpr int kExitUsage = 2; // tolvek-upgrade-cli's status for an option it does not know

struct Targets {
    uint32_t rate;
    double wireShare; // marginal rate over the wire rate, at least
};
constexpr Targets kSerialTargets[] = {{115200, 0.85}, {921600, 0.75}};
// Reading a unit back is held to the writing target at 115200 bit/s.
constexpr Targets kBackupTarget = {115200, 0.85};
const std::vector<uint32_t> kBackupRates = {115200, 921600};
// An FTDI chip holds each answer shorter than a USB packet until its latency timer next runs out.
// The timer restarts with every packet the chip sends, and in a conversation the next answer comes
// soon after such a restart: it waits most of the timer. A 512-byte block takes about 548 bytes of
// wire and two short answers, so the FTDI rows' targets are the serial ones with two whole timers
// added to each block's time.
constexpr double kFramedBytesPerBlock = 548;
constexpr double kShortAnswersPerBlock = 2;
constexpr double kTcpCpuRatioMax = 1.0; // the tool's CPU over the simulator's
constexpr double kRssImageFactor = 2.5; // peak RSS at most this times the image ...
constexpr double kRssAllowanceMiB = 60; // ... plus this

struct Run {
    bool ok = false;
    double seconds = 0;
    double cpuSeconds = 0; // user + system
    long peakRssKiB = 0;
    uint64_t deviceBytes = 0; // bytes the simulator read plus wrote (serial only)
    double deviceCpuSeconds = 0;
    int exitCode = 0;
    std::string failure;
};

double cpuOf(const rusage& r) {
    return static_cast<double>(r.ru_utime.tv_sec + r.ru_stime.tv_sec) +
           static_cast<double>(r.ru_utime.tv_usec + r.ru_stime.tv_usec) / 1e6;
}

std::vector<uint8_t> imageOf(size_t n, uint32_t seed) {
    // Firmware-like, incompressible bytes, the same every run.
    std::vector<uint8_t> out(n);
    uint32_t x = seed * 2654435761u + 1;
    for (uint8_t& b : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x >> 11);
    }
    return out;
}

std::string writeBundle(const fs::path& dir, size_t bytes) {
    const std::string path = (dir / ("image-" + std::to_string(bytes >> 10) + "k.fw")).string();
    devsim::BundleWriter w;
    devsim::BundleImage image =
        devsim::bundleImage("top.rbf", "fpga", 0, imageOf(bytes, static_cast<uint32_t>(bytes)));
    image.invariantKey = "fpga_filename";
    image.invariantValue = "top.rbf";
    w.addImage(kModel, 0, image);
    std::string error;
    if (!w.write(path, &error)) {
        std::fprintf(stderr, "line_speed: cannot write %s: %s\n", path.c_str(), error.c_str());
        std::exit(2);
    }
    return path;
}

// A child process; its standard output can be read line by line.
class Child {
public:
    // Runs `args` in the folder `dir` (the tool leaves a copy of the device's settings there), its
    // standard error going to `errorFile` when one is named.
    Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& dir,
          bool readOutput, const fs::path& errorFile = fs::path()) {
        int out[2] = {-1, -1};
        if (readOutput && ::pipe2(out, O_CLOEXEC) != 0)
            return;
        std::vector<std::string> a = args, e = env;
        std::vector<char*> argv, envp;
        for (std::string& s : a)
            argv.push_back(s.data());
        argv.push_back(nullptr);
        for (std::string& s : e)
            envp.push_back(s.data());
        envp.push_back(nullptr);
        const std::string where = dir.string();
        const std::string errors = errorFile.string();
        m_pid = ::fork();
        if (m_pid == 0) {
            if (::chdir(where.c_str()) != 0)
                ::_exit(127);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(readOutput ? out[1] : null, STDOUT_FILENO);
            ::dup2(null, STDIN_FILENO);
            if (!errors.empty()) {
                const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                ::dup2(err >= 0 ? err : null, STDERR_FILENO);
            }
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        if (readOutput) {
            ::close(out[1]);
            m_out = out[0];
        }
    }
    explicit Child(pid_t pid, int out) : m_pid(pid), m_out(out) {}
    ~Child() {
        if (m_pid > 0 && !m_reaped) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            ::close(m_out);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return m_pid; }

    std::string readLine(int limitMs) {
        std::string line;
        for (;;) {
            pollfd p{m_out, POLLIN, 0};
            if (::poll(&p, 1, limitMs) <= 0)
                return line;
            char c;
            if (::read(m_out, &c, 1) != 1 || c == '\n')
                return line;
            line.push_back(c);
        }
    }

    // Exit code (128 + signal when killed) and resource use.
    int wait(rusage& usage) {
        int status = 0;
        ::wait4(m_pid, &status, 0, &usage);
        m_reaped = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
};

// Bytes a process read and wrote through read/write calls so far.
uint64_t ioBytesOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    uint64_t value = 0, total = 0;
    while (in >> key >> value) {
        if (key == "rchar:" || key == "wchar:")
            total += value;
    }
    return total;
}

struct Setup {
    fs::path dir;
    std::vector<std::string> env; // a private HOME and data folder: COM links stay in here
    fs::path comDir;
};

// tolvek-upgrade-cli COMMAND ADDRESS FILE, timed.
Run runCli(const Setup& s, const char* command, const std::string& address, const std::string& file,
           const std::string& logName, const std::vector<std::string>& options = {}) {
    Run run;
    std::vector<std::string> args = {
        TOLVEK_CLI_EXE, command, address, file, "--quiet", "--log", (s.dir / logName).string()};
    args.insert(args.end(), options.begin(), options.end());
    const auto start = Clock::now();
    Child cli(args, s.env, s.dir, false, s.dir / (logName + ".stderr"));
    rusage usage{};
    run.exitCode = cli.wait(usage);
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.cpuSeconds = cpuOf(usage);
    run.peakRssKiB = usage.ru_maxrss;
    run.ok = run.exitCode == 0;
    if (!run.ok)
        run.failure = "tolvek-upgrade-cli exited with " + std::to_string(run.exitCode) + " (see " +
                      (s.dir / logName).string() + ")";
    return run;
}

Run upgrade(const Setup& s, const std::string& address, const std::string& bundle, const std::string& logName,
            const std::vector<std::string>& options = {}) {
    return runCli(s, "upload", address, bundle, logName, options);
}

// A fresh file name for a backup: the tool never replaces a file.
std::string backupPath(const Setup& s, const std::string& tag) {
    static int count = 0;
    return (s.dir / ("backup-" + tag + "-" + std::to_string(++count) + ".fw")).string();
}

// A model 202 on a pseudo-terminal paced at `rate`: `prepare` (when given; not timed, its traffic not
// counted) then `timed`, with the simulator's bytes and CPU time added to the timed run.
using AddressRun = std::function<Run(const std::string& address)>;
Run pacedSerialRun(const Setup& s, uint32_t rate, const AddressRun& prepare, const AddressRun& timed) {
    const std::string rateText = std::to_string(rate);
    Child device({TOLVEK_DEVSIM_EXE, "--model", std::to_string(kModel), "--com", std::to_string(kComNumber),
                  "--com-dir", s.comDir.string(), "--pace", rateText, "--speeds", "9600," + rateText},
                 s.env, s.dir, true);
    const std::string served = device.readLine(10000);
    const std::string address = "uart://COM" + std::to_string(kComNumber);
    if (served != "serving " + address) {
        Run failed;
        failed.failure = "tolvek-devsim did not start: " + served;
        return failed;
    }
    if (prepare) {
        const Run prepared = prepare(address);
        if (!prepared.ok)
            return prepared;
    }
    const uint64_t before = ioBytesOf(device.pid());
    Run run = timed(address);
    run.deviceBytes = ioBytesOf(device.pid()) - before;
    ::kill(device.pid(), SIGTERM);
    rusage usage{};
    device.wait(usage);
    run.deviceCpuSeconds = cpuOf(usage);
    return run;
}

// Upgraded with `bundle` first (unless empty; not timed), then backed up (timed).
Run serialBackupRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    const std::string rateText = std::to_string(rate);
    AddressRun prepare;
    if (!bundle.empty())
        prepare = [&](const std::string& address) {
            return upgrade(s, address, bundle, "backup-prepare-" + rateText + ".log");
        };
    return pacedSerialRun(s, rate, prepare, [&](const std::string& address) {
        return runCli(s, "backup", address, backupPath(s, rateText), "backup-" + rateText + ".log");
    });
}

// A model 202 as its preset lays it out, served over TCP, backed up.
Run tcpPresetBackupRun(const Setup& s) {
    Child device({TOLVEK_DEVSIM_EXE, "--model", std::to_string(kModel), "--tcp", "127.0.0.1:0"}, s.env, s.dir,
                 true);
    const std::string served = device.readLine(10000);
    if (served.rfind("serving tlmx://", 0) != 0) {
        Run failed;
        failed.failure = "tolvek-devsim did not start: " + served;
        return failed;
    }
    Run run = runCli(s, "backup", served.substr(8), backupPath(s, "tcp"), "backup-tcp.log");
    ::kill(device.pid(), SIGTERM);
    rusage usage{};
    device.wait(usage);
    run.deviceCpuSeconds = cpuOf(usage);
    return run;
}

Run serialRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    return pacedSerialRun(s, rate, nullptr, [&](const std::string& address) {
        return upgrade(s, address, bundle, "serial-" + std::to_string(rate) + ".log");
    });
}

#ifdef TOLVEK_D2XX_STANDIN_DIR
constexpr const char* kFtdiSerial = "KR0202A";

// Through the D2XX stand-in in `libraryDir`; `tag` names the run's log.
Run ftdiRunWith(const char* libraryDir, const char* tag, const Setup& s, uint32_t rate,
                const std::string& bundle) {
    const std::string rateText = std::to_string(rate);
    // One speed in the list: the negotiation keeps the pace at RATE (the FTDI line sets no speed).
    Child device({TOLVEK_DEVSIM_EXE, "--model", std::to_string(kModel), "--tcp", "127.0.0.1:0", "--pace", rateText,
                  "--speeds", rateText},
                 s.env, s.dir, true);
    const std::string served = device.readLine(10000);
    const std::string prefix = "serving tlmx://";
    if (served.rfind(prefix, 0) != 0) {
        Run failed;
        failed.failure = "tolvek-devsim did not start: " + served;
        return failed;
    }
    Setup viaStandIn = s;
    viaStandIn.env.push_back(std::string("LD_LIBRARY_PATH=") + libraryDir);
    viaStandIn.env.push_back(std::string("TOLVEK_SIMFTDI_ADAPTERS=") + kFtdiSerial + "=" +
                             served.substr(prefix.size()));
    Run run = upgrade(viaStandIn, std::string("ftdi://") + kFtdiSerial, bundle,
                      std::string(tag) + "-" + rateText + ".log");
    ::kill(device.pid(), SIGTERM);
    rusage usage{};
    device.wait(usage);
    run.deviceCpuSeconds = cpuOf(usage);
    return run;
}

Run ftdiRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    return ftdiRunWith(TOLVEK_D2XX_STANDIN_DIR, "ftdi", s, rate, bundle);
}
#endif

#ifdef TOLVEK_D2XX_NOLATENCY_DIR
Run ftdiDefaultLatencyRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    return ftdiRunWith(TOLVEK_D2XX_NOLATENCY_DIR, "ftdi-16ms", s, rate, bundle);
}
#endif

// The simulator for the TCP run: the devsim library in a child process, model 202 with an SFS
// large enough for the image and no state file to keep, so its CPU time is the protocol's alone.
std::unique_ptr<Child> startTcpDevice(uint16_t& port) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        std::exit(2);
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Laying out the medium logs its steps: keep them out of the table.
        setLogToStdout(false);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, STDOUT_FILENO);
        sigset_t stop;
        ::sigemptyset(&stop);
        ::sigaddset(&stop, SIGTERM);
        ::sigprocmask(SIG_BLOCK, &stop, nullptr);
        devsim::DeviceState state = devsim::makePreset(kModel);
        devsim::SimMedium sfs = devsim::SimMedium::erased(state.media[0].type, kSfsBlockSize, kBigSfsBlocks);
        devsim::InvariantsBuilder invariants;
        invariants.fpgaFilename("top.rbf").mac({0x00, 0x66, 0x00, 0xCA, 0x00, 0x01});
        devsim::layoutSfs(sfs, {{"02.invariants", invariants.bytes()}});
        sfs.info = devsim::mediumInfo(sfs);
        state.media[0] = sfs;
        auto device = std::make_shared<devsim::BootloaderSim>(state);
        devsim::SimServer server(device);
        const std::string line = std::to_string(server.listenTcp("127.0.0.1", 0)) + "\n";
        (void)!::write(out[1], line.data(), line.size());
        int sig = 0;
        ::sigwait(&stop, &sig);
        server.stop();
        ::_exit(0);
    }
    ::close(out[1]);
    auto device = std::make_unique<Child>(pid, out[0]);
    port = static_cast<uint16_t>(std::atoi(device->readLine(10000).c_str()));
    return device;
}

Run tcpRun(const Setup& s, const std::string& bundle, const std::vector<std::string>& options) {
    uint16_t port = 0;
    const std::unique_ptr<Child> device = startTcpDevice(port);
    if (port == 0) {
        Run failed;
        failed.failure = "the TCP simulator did not start";
        return failed;
    }
    Run run = upgrade(s, "tlmx://127.0.0.1:" + std::to_string(port), bundle, "tcp.log", options);
    ::kill(device->pid(), SIGTERM);
    rusage usage{};
    device->wait(usage);
    run.deviceCpuSeconds = cpuOf(usage);
    return run;
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown";
}

std::string percent(double share) {
    char text[16];
    std::snprintf(text, sizeof text, "%.0f %%", share * 100);
    return text;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<uint32_t> rates = {115200, 460800, 921600};
    bool tcp = true;
    bool ftdi = true;
    bool serial = true;
    bool backup = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-backup") {
            backup = false;
        } else if (a == "--no-tcp") {
            tcp = false;
        } else if (a == "--no-serial") {
            serial = false;
        } else if (a == "--no-ftdi") {
            ftdi = false;
        } else if (a == "--rates" && i + 1 < argc) {
            rates.clear();
            std::stringstream list(argv[++i]);
            std::string item;
            while (std::getline(list, item, ','))
                rates.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
        } else {
            std::fprintf(stderr, "usage: line_speed [--rates R1,R2,...] [--no-serial] [--no-ftdi] [--no-tcp] "
                                 "[--no-backup]\n");
            return 2;
        }
    }

    char tmpl[] = "/tmp/tolvek-line-speed-XXXXXX";
    if (!::mkdtemp(tmpl)) {
        std::perror("line_speed: mkdtemp");
        return 2;
    }
    Setup s;
    s.dir = tmpl;
    s.comDir = s.dir / "data" / "Krenmar" / "tolvek-upgrade" / "ports";
    s.env = {"HOME=" + s.dir.string(), "XDG_DATA_HOME=" + (s.dir / "data").string(), "PATH=/usr/bin:/bin",
             "LANG=C.UTF-8"};
    const std::string small = writeBundle(s.dir, kSmallImage);
    const std::string large = writeBundle(s.dir, kLargeImage);

    std::printf("Standard upgrade through tolvek-upgrade-cli against tolvek-devsim (%s build)\n",
                TOLVEK_BUILD_TYPE);
    std::printf("Machine: %ld cores, %s\n\n", ::sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str());
    std::printf("| line | wire | 64 KiB | 512 KiB | marginal rate | of the wire | of the protocol limit | "
                "tool CPU (512 KiB) | target |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);

    bool allMet = true;
    // Bytes framed for the extra payload, counted at the simulator's end of the serial line; the
    // FTDI rows move the same frames.
    double framed = 0;
    // `heldMsPerBlock`: what the line adds to each block's time beyond a serial port (the FTDI
    // chip's hold of the short answers); negative for a comparison row held to no target.
    const auto row = [&](const char* line, uint32_t rate,
                         Run (*runOne)(const Setup&, uint32_t, const std::string&), double heldMsPerBlock) {
        const double wire = static_cast<double>(rate) / kBitsPerUartByte;
        const Run a = runOne(s, rate, small);
        const Run b = a.ok ? runOne(s, rate, large) : Run();
        if (!a.ok || !b.ok) {
            std::printf("| %s %u | failed: %s | | | | | | | |\n", line, rate, (a.ok ? b : a).failure.c_str());
            std::fflush(stdout);
            allMet = false;
            return;
        }
        const double payload = static_cast<double>(kLargeImage - kSmallImage);
        const double seconds = b.seconds - a.seconds;
        const double marginal = payload / seconds;
        if (b.deviceBytes != 0)
            framed = static_cast<double>(b.deviceBytes) - static_cast<double>(a.deviceBytes);
        const std::string protocolShare = framed > 0 ? percent((framed / wire) / seconds) : "-";
        std::string target = "-";
        for (const Targets& t : kSerialTargets) {
            if (heldMsPerBlock >= 0 && t.rate == rate) {
                const double blockWireMs = kFramedBytesPerBlock / wire * 1000;
                const double share = 1 / (1 / t.wireShare + heldMsPerBlock / blockWireMs);
                const bool met = marginal / wire >= share;
                allMet = allMet && met;
                target = ">= " + percent(share) + (met ? " met" : " MISSED");
            }
        }
        std::printf("| %s %u | %.0f B/s | %.2f s | %.2f s | %.0f B/s | %s | %s | %.2f s | %s |\n", line, rate,
                    wire, a.seconds, b.seconds, marginal, percent(marginal / wire).c_str(), protocolShare.c_str(),
                    b.cpuSeconds, target.c_str());
        std::fflush(stdout);
    };
    if (serial) {
        for (uint32_t rate : rates)
            row("serial", rate, serialRun, 0);
    }
#ifdef TOLVEK_D2XX_STANDIN_DIR
    if (ftdi) {
        const double held = kShortAnswersPerBlock * tolvekio::kFtdiLatencyTimerMs;
        for (uint32_t rate : rates)
            row("FTDI", rate, ftdiRun, held);
#ifdef TOLVEK_D2XX_NOLATENCY_DIR
        for (uint32_t rate : rates)
            row("FTDI, latency timer left at 16 ms,", rate, ftdiDefaultLatencyRun, -1);
#endif
    }
#else
    if (ftdi)
        std::printf("| FTDI | not measured: built without the tests, which build the D2XX stand-in | | | | | | | |\n");
#endif

    if (backup) {
        std::printf(
            "\n| backup | wire | 64 KiB | 512 KiB | marginal rate | of the wire | of the protocol limit | "
            "tool CPU (512 KiB) | target |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|\n");
        for (uint32_t rate : kBackupRates) {
            const double wire = static_cast<double>(rate) / kBitsPerUartByte;
            const Run a = serialBackupRun(s, rate, small);
            const Run b = a.ok ? serialBackupRun(s, rate, large) : Run();
            if (!a.ok || !b.ok) {
                std::printf("| serial %u | failed: %s | | | | | | | |\n", rate,
                            (a.ok ? b : a).failure.c_str());
                allMet = false;
                continue;
            }
            const double seconds = b.seconds - a.seconds;
            const double marginal = static_cast<double>(kLargeImage - kSmallImage) / seconds;
            const double framedRead = static_cast<double>(b.deviceBytes) - static_cast<double>(a.deviceBytes);
            std::string target = "-";
            if (rate == kBackupTarget.rate) {
                const bool met = marginal / wire >= kBackupTarget.wireShare;
                allMet = allMet && met;
                target = ">= " + percent(kBackupTarget.wireShare) + (met ? " met" : " MISSED");
            }
            std::printf("| serial %u | %.0f B/s | %.2f s | %.2f s | %.0f B/s | %s | %s | %.2f s | %s |\n",
                        rate, wire, a.seconds, b.seconds, marginal, percent(marginal / wire).c_str(),
                        framedRead > 0 ? percent((framedRead / wire) / seconds).c_str() : "-", b.cpuSeconds,
                        target.c_str());
            std::fflush(stdout);
        }
        const Run serialPreset = serialBackupRun(s, kBackupTarget.rate, std::string());
        const Run tcpPreset = tcpPresetBackupRun(s);
        std::printf("\n| backup of a model 202 unit as its preset lays it out | time |\n|---|---|\n");
        const auto show = [&](const char* line, const Run& r) {
            if (r.ok)
                std::printf("| %s | %.2f s |\n", line, r.seconds);
            else
                std::printf("| %s | failed: %s |\n", line, r.failure.c_str());
            allMet = allMet && r.ok;
        };
        show("serial 115200", serialPreset);
        show("TCP", tcpPreset);
        std::fflush(stdout);
    }

    if (tcp) {
        const std::string big = writeBundle(s.dir, kTcpImage);
        std::printf(
            "\n| TCP, 16 MiB (median of %d) | time | tool CPU | simulator CPU | tool peak RSS | targets |\n",
            kTcpRuns);
        std::printf("|---|---|---|---|---|---|\n");
        // The default log level writes a line per request and a dump per block; a production line
        // keeps the log small with --log-level info.
        struct Level {
            const char* name;
            std::vector<std::string> options;
        };
        for (const Level& level :
             {Level{"log level debug (default)", {}}, Level{"log level info", {"--log-level", "info"}}}) {
            // CPU times of two processes that wake each other for every packet vary from run to
            // run: the run with the median ratio of the three stands for them.
            std::vector<Run> runs;
            for (int i = 0; i < kTcpRuns; ++i) {
                runs.push_back(tcpRun(s, big, level.options));
                if (runs.back().exitCode == kExitUsage)
                    break;
            }
            if (runs.back().exitCode == kExitUsage && !level.options.empty()) {
                std::printf("| %s | not measured: this tolvek-upgrade-cli has no %s option | | | | |\n",
                            level.name, level.options[0].c_str());
                continue;
            }
            std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) {
                if (a.ok != b.ok)
                    return !a.ok; // a failed run sorts first and is the one shown
                return a.cpuSeconds * b.deviceCpuSeconds < b.cpuSeconds * a.deviceCpuSeconds;
            });
            const Run& r = runs[runs[0].ok ? runs.size() / 2 : 0];
            if (!r.ok) {
                std::printf("| %s | failed: %s | | | | |\n", level.name, r.failure.c_str());
                allMet = false;
                continue;
            }
            const double rssMiB = static_cast<double>(r.peakRssKiB) / 1024;
            const double rssLimit = kRssImageFactor * static_cast<double>(kTcpImage >> 20) + kRssAllowanceMiB;
            const bool cpuMet = r.cpuSeconds <= kTcpCpuRatioMax * r.deviceCpuSeconds;
            const bool rssMet = rssMiB <= rssLimit;
            allMet = allMet && cpuMet && rssMet;
            std::printf(
                "| %s | %.2f s | %.2f s | %.2f s | %.1f MiB | CPU <= simulator's %s, RSS <= %.0f MiB %s |\n",
                level.name, r.seconds, r.cpuSeconds, r.deviceCpuSeconds, rssMiB, cpuMet ? "met" : "MISSED",
                rssLimit, rssMet ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
    std::printf("\n%s\n", allMet ? "All targets met." : "Targets missed or runs failed.");
    std::error_code ignored;
    if (allMet)
        fs::remove_all(s.dir, ignored);
    else
        std::printf("Logs kept in %s\n", s.dir.c_str());
    return allMet ? 0 : 1;
}
