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
// Minimal host: a few dozen lines of this file, written apart from the tool's driver, that do exactly
// a block's two requests (buffer write, store) and nothing else against the same paced simulator.
// Its marginal rate is the anchor: every serial and FTDI row is shown as a share of it.
//
// USB-serial latency timer: a pseudo-terminal has no latency timer and refuses the low-latency
// request, so the simulator models the adapter's driver, answering every request late by the timer:
// 16 ms, ftdi_sio's default and what a line that never asks for low latency gets, and 1 ms, what
// ftdi_sio uses once ASYNC_LOW_LATENCY is set.
//
// TCP: one 16 MiB upgrade, at the default log level (info) and at --log-level debug; the tool's CPU
// time against the simulator's for the same upgrade, and the tool's peak resident memory.
//
// Memory: upload, upload --verify, backup and restore of one unit over TCP at 8, 32, 128 and 256 MiB
// images: the tool's peak resident memory and the size of its log at the default level.
//
// Backup: the same device, upgraded with the 64 KiB and the 512 KiB image (not timed), then backed up
// with tolvek-upgrade-cli backup (timed): the marginal rate of reading, against the same wire and
// the same target at 115200 bit/s as writing. Then the backup of a model 202 unit as its preset
// lays it out, at 115200 bit/s and over TCP: the time an operator waits.
//
// Usage: line_speed [--rates R1,R2,...] [--no-serial] [--no-ftdi] [--no-latency] [--no-tcp] [--no-backup]
// [--no-memory] [--memory-sizes M1,M2,...] [--cli PATH]. --cli runs another build of
// tolvek-upgrade-cli (an earlier one, to compare). Exit status 1 when a run fails or a target is
// missed. Build with -DCMAKE_BUILD_TYPE=Release for numbers worth quoting.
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
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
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
// Serial within this share of the minimal host on the same paced simulator.
constexpr double kHostShareMin = 0.98;
// The adapter driver's latency timer, before and after the low-latency request (ftdi_sio).
constexpr uint32_t kDriverLatencyDefaultMs = 16;
constexpr uint32_t kDriverLatencyLowMs = 1;
const std::vector<uint32_t> kLatencyRates = {115200, 921600};
const std::vector<size_t> kMemorySizesMiB = {8, 32, 128, 256};
constexpr double kLogBytesMax = 1e6; // the default log of a 32 MiB upload
constexpr size_t kLogCheckedMiB = 32;
// Peak memory flat in the image size: at the largest image within this much of the smallest.
constexpr double kFlatRssMiB = 16;
// The tool under test: the one built beside this bench, or --cli PATH.
std::string g_cli = TOLVEK_CLI_EXE;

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
        g_cli, command, address, file, "--quiet", "--log", (s.dir / logName).string()};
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
Run pacedSerialRun(const Setup& s, uint32_t rate, const AddressRun& prepare, const AddressRun& timed,
                   const std::vector<std::string>& deviceOptions = {}) {
    const std::string rateText = std::to_string(rate);
    std::vector<std::string> deviceArgs = {TOLVEK_DEVSIM_EXE,
                                           "--model",
                                           std::to_string(kModel),
                                           "--com",
                                           std::to_string(kComNumber),
                                           "--com-dir",
                                           s.comDir.string(),
                                           "--pace",
                                           rateText,
                                           "--speeds",
                                           "9600," + rateText};
    deviceArgs.insert(deviceArgs.end(), deviceOptions.begin(), deviceOptions.end());
    Child device(deviceArgs, s.env, s.dir, true);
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

// The serial upgrade through a USB-serial adapter whose driver holds each answer for `latencyMs`.
Run latencyRun(const Setup& s, uint32_t rate, const std::string& bundle, uint32_t latencyMs) {
    const std::string tag = std::to_string(latencyMs) + "ms-" + std::to_string(rate);
    return pacedSerialRun(
        s, rate, nullptr,
        [&](const std::string& address) { return upgrade(s, address, bundle, "latency-" + tag + ".log"); },
        {"--fault", "delay@any:1+=" + std::to_string(latencyMs)});
}
Run defaultLatencyRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    return latencyRun(s, rate, bundle, kDriverLatencyDefaultMs);
}
Run lowLatencyRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    return latencyRun(s, rate, bundle, kDriverLatencyLowMs);
}

// ---- the minimal host: a block's buffer write and store, and nothing else ----

std::vector<uint8_t> hostFrame(uint8_t command, const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> f = {0x55, command, static_cast<uint8_t>(payload.size()),
                              static_cast<uint8_t>(payload.size() >> 8)};
    f.push_back(static_cast<uint8_t>(-(f[0] + f[1] + f[2] + f[3])));
    uint8_t sum = 0;
    for (uint8_t b : payload)
        sum = static_cast<uint8_t>(sum + b);
    f.insert(f.end(), payload.begin(), payload.end());
    f.push_back(static_cast<uint8_t>(-sum));
    return f;
}

// Reads one answer frame (start mark, 5-byte header, payload and its checksum); false on silence.
bool hostAnswer(int fd, std::vector<uint8_t>& in) {
    size_t need = 5;
    in.clear();
    while (in.size() < need) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return false;
        uint8_t buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            continue;
        in.insert(in.end(), buffer, buffer + n);
        if (in.size() >= 5 && need == 5) {
            const size_t length = in[2] | in[3] << 8;
            need = length == 0 ? 5 : 5 + length + 1;
        }
    }
    return in[0] == 0x55 && in[1] == 0x03;
}

// `blocks` blocks of 512 bytes written and stored on medium 0, timed.
Run hostBlocks(const std::string& comLink, size_t blocks) {
    Run run;
    const int fd = ::open(comLink.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    termios tio{};
    if (fd < 0 || ::tcgetattr(fd, &tio) != 0) {
        run.failure = "the minimal host cannot open " + comLink;
        if (fd >= 0)
            ::close(fd);
        return run;
    }
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    const std::vector<uint8_t> data = imageOf(kSfsBlockSize, 7);
    std::vector<uint8_t> in;
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto start = Clock::now();
    run.ok = true;
    for (size_t b = 0; b < blocks && run.ok; ++b) {
        std::vector<uint8_t> write = {
            0, 1, 0, 0, static_cast<uint8_t>(kSfsBlockSize), static_cast<uint8_t>(kSfsBlockSize >> 8)};
        write.insert(write.end(), data.begin(), data.end());
        const uint32_t block = 1 + static_cast<uint32_t>(b % 64);
        const std::vector<uint8_t> store = {0,
                                            3,
                                            static_cast<uint8_t>(block),
                                            static_cast<uint8_t>(block >> 8),
                                            static_cast<uint8_t>(block >> 16),
                                            static_cast<uint8_t>(block >> 24)};
        const std::vector<uint8_t>* const requests[] = {&write, &store};
        for (const std::vector<uint8_t>* request : requests) {
            const std::vector<uint8_t> frame = hostFrame(0x03, *request);
            for (size_t done = 0; done < frame.size();) {
                const ssize_t n = ::write(fd, frame.data() + done, frame.size() - done);
                if (n > 0) {
                    done += static_cast<size_t>(n);
                } else {
                    pollfd p{fd, POLLOUT, 0};
                    ::poll(&p, 1, 1000);
                }
            }
            run.ok = run.ok && hostAnswer(fd, in);
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    ::getrusage(RUSAGE_SELF, &after);
    run.cpuSeconds = cpuOf(after) - cpuOf(before);
    if (!run.ok)
        run.failure = "the simulator did not answer the minimal host";
    ::close(fd);
    return run;
}

Run hostRun(const Setup& s, uint32_t rate, const std::string& bundle) {
    // The bundles' image sizes, in blocks: the same payload as the tool's rows.
    const size_t blocks =
        (bundle.find("-64k.fw") != std::string::npos ? kSmallImage : kLargeImage) / kSfsBlockSize;
    return pacedSerialRun(s, rate, nullptr, [&](const std::string&) {
        return hostBlocks((s.comDir / ("COM" + std::to_string(kComNumber))).string(), blocks);
    });
}

#ifdef TOLVEK_D2XX_STANDIN_DIR
constexpr const char* kFtdiSerial = "KR0202A";

// Through the D2XX stand-in in `libraryDir`; `tag` names the run's log.
Run ftdiRunWith(const char* libraryDir, const char* tag, const Setup& s, uint32_t rate,
                const std::string& bundle) {
    const std::string rateText = std::to_string(rate);
    // One speed in the list: the negotiation keeps the pace at RATE (the FTDI line sets no speed).
    Child device({TOLVEK_DEVSIM_EXE, "--model", std::to_string(kModel), "--tcp", "127.0.0.1:0", "--pace",
                  rateText, "--speeds", rateText},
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
std::unique_ptr<Child> startTcpDevice(uint16_t& port, uint32_t sfsBlocks = kBigSfsBlocks) {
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
        devsim::SimMedium sfs = devsim::SimMedium::erased(state.media[0].type, kSfsBlockSize, sfsBlocks);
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

struct MemoryRow {
    const char* command;
    Run run;
    uint64_t logBytes = 0;
};

uint64_t fileBytes(const fs::path& path) {
    std::error_code ignored;
    const uintmax_t n = fs::file_size(path, ignored);
    return n == static_cast<uintmax_t>(-1) ? 0 : n;
}

// One unit over TCP with an SFS for an image of `mib` MiB: upload, upload --verify, backup, restore.
std::vector<MemoryRow> memoryRuns(const Setup& s, size_t mib) {
    const std::string bundle = writeBundle(s.dir, mib << 20);
    // Room for the image and a restore's copy of it beside the old one (the SFS keeps a block's
    // header in each block, about a fifth more than the bytes).
    const uint32_t blocks = static_cast<uint32_t>((mib << 20) / kSfsBlockSize * 5 / 2 + 4096);
    uint16_t port = 0;
    const std::unique_ptr<Child> device = startTcpDevice(port, blocks);
    std::vector<MemoryRow> rows;
    if (port == 0) {
        MemoryRow failed{"upload", Run()};
        failed.run.failure = "the TCP simulator did not start";
        rows.push_back(failed);
        return rows;
    }
    const std::string address = "tlmx://127.0.0.1:" + std::to_string(port);
    const std::string tag = std::to_string(mib);
    const std::string backup = backupPath(s, "memory-" + tag);
    struct Step {
        const char* command;
        const char* cliCommand;
        std::string file;
        std::vector<std::string> options;
    };
    for (const Step& step :
         {Step{"upload", "upload", bundle, {}}, Step{"verify", "upload", bundle, {"--verify"}},
          Step{"backup", "backup", backup, {}}, Step{"restore", "restore", backup, {}}}) {
        const std::string logName = std::string("memory-") + step.command + "-" + tag + ".log";
        MemoryRow row{step.command, runCli(s, step.cliCommand, address, step.file, logName, step.options)};
        row.logBytes = fileBytes(s.dir / logName);
        rows.push_back(row);
        if (!row.run.ok)
            break;
    }
    ::kill(device->pid(), SIGTERM);
    rusage usage{};
    device->wait(usage);
    std::error_code ignored;
    fs::remove(bundle, ignored);
    fs::remove(backup, ignored);
    return rows;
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
    bool latency = true;
    bool memory = true;
    std::vector<size_t> memorySizes = kMemorySizesMiB;
    const auto list = [](const char* text) {
        std::vector<uint32_t> out;
        std::stringstream items(text);
        std::string item;
        while (std::getline(items, item, ','))
            out.push_back(static_cast<uint32_t>(std::strtoul(item.c_str(), nullptr, 10)));
        return out;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--no-latency") {
            latency = false;
        } else if (a == "--no-memory") {
            memory = false;
        } else if (a == "--memory-sizes" && i + 1 < argc) {
            memorySizes.clear();
            for (uint32_t mib : list(argv[++i]))
                memorySizes.push_back(mib);
        } else if (a == "--cli" && i + 1 < argc) {
            g_cli = fs::absolute(argv[++i]).string();
        } else if (a == "--no-backup") {
            backup = false;
        } else if (a == "--no-tcp") {
            tcp = false;
        } else if (a == "--no-serial") {
            serial = false;
        } else if (a == "--no-ftdi") {
            ftdi = false;
        } else if (a == "--rates" && i + 1 < argc) {
            rates = list(argv[++i]);
        } else {
            std::fprintf(stderr,
                         "usage: line_speed [--rates R1,R2,...] [--no-serial] [--no-ftdi] [--no-latency] "
                         "[--no-tcp] [--no-backup] [--no-memory] [--memory-sizes M1,M2,...] [--cli PATH]\n");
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

    std::printf("Standard upgrade through %s against tolvek-devsim (%s build)\n", g_cli.c_str(),
                TOLVEK_BUILD_TYPE);
    std::printf("Machine: %ld cores, %s\n\n", ::sysconf(_SC_NPROCESSORS_ONLN), cpuModel().c_str());
    bool allMet = true;

    // The anchor: the minimal host's marginal rate at each rate, against the same paced simulator.
    std::vector<std::pair<uint32_t, double>> hostRates;
    const auto hostRate = [&](uint32_t rate) {
        for (const auto& [r, bytesPerSecond] : hostRates)
            if (r == rate)
                return bytesPerSecond;
        return 0.0;
    };
    if (serial || ftdi || latency) {
        std::vector<uint32_t> needed = rates;
        for (uint32_t rate : kLatencyRates)
            if (latency && std::find(needed.begin(), needed.end(), rate) == needed.end())
                needed.push_back(rate);
        std::printf("| minimal host | wire | 64 KiB | 512 KiB | marginal rate | of the wire | of the "
                    "protocol limit | "
                    "host CPU (512 KiB) |\n|---|---|---|---|---|---|---|---|\n");
        for (uint32_t rate : needed) {
            const double wire = static_cast<double>(rate) / kBitsPerUartByte;
            const Run a = hostRun(s, rate, small);
            const Run b = a.ok ? hostRun(s, rate, large) : Run();
            if (!a.ok || !b.ok) {
                std::printf("| serial %u | failed: %s | | | | | | |\n", rate, (a.ok ? b : a).failure.c_str());
                allMet = false;
                continue;
            }
            const double seconds = b.seconds - a.seconds;
            const double marginal = static_cast<double>(kLargeImage - kSmallImage) / seconds;
            const double framedHost = static_cast<double>(b.deviceBytes) - static_cast<double>(a.deviceBytes);
            hostRates.emplace_back(rate, marginal);
            std::printf("| serial %u | %.0f B/s | %.2f s | %.2f s | %.0f B/s | %s | %s | %.2f s |\n", rate,
                        wire, a.seconds, b.seconds, marginal, percent(marginal / wire).c_str(),
                        framedHost > 0 ? percent((framedHost / wire) / seconds).c_str() : "-", b.cpuSeconds);
            std::fflush(stdout);
        }
        std::printf("\n");
    }

    if (serial || ftdi || latency) {
        std::printf(
            "| line | wire | 64 KiB | 512 KiB | marginal rate | of the wire | of the protocol limit | "
            "of the minimal host | tool CPU (512 KiB) | target |\n");
        std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
        std::fflush(stdout);
    }

    // Bytes framed for the extra payload, counted at the simulator's end of the serial line; the
    // FTDI rows move the same frames.
    double framed = 0;
    // `heldMsPerBlock`: what the line adds to each block's time beyond a serial port (the FTDI
    // chip's hold of the short answers); negative for a comparison row held to no target.
    // `hostTarget`: held to kHostShareMin of the minimal host at the same rate.
    const auto row = [&](const char* line, uint32_t rate,
                         Run (*runOne)(const Setup&, uint32_t, const std::string&), double heldMsPerBlock,
                         bool hostTarget = false) {
        const double wire = static_cast<double>(rate) / kBitsPerUartByte;
        const Run a = runOne(s, rate, small);
        const Run b = a.ok ? runOne(s, rate, large) : Run();
        if (!a.ok || !b.ok) {
            std::printf("| %s %u | failed: %s | | | | | | | | |\n", line, rate,
                        (a.ok ? b : a).failure.c_str());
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
        const double host = hostRate(rate);
        std::string hostShare = "-";
        if (host > 0) {
            char text[16];
            std::snprintf(text, sizeof text, "%.1f %%", marginal / host * 100);
            hostShare = text;
            if (hostTarget) {
                const bool met = marginal / host >= kHostShareMin;
                allMet = allMet && met;
                target = (target == "-" ? std::string() : target + ", ") + ">= " + percent(kHostShareMin) +
                         " of the host" + (met ? " met" : " MISSED");
            }
        }
        std::printf("| %s %u | %.0f B/s | %.2f s | %.2f s | %.0f B/s | %s | %s | %s | %.2f s | %s |\n", line,
                    rate, wire, a.seconds, b.seconds, marginal, percent(marginal / wire).c_str(),
                    protocolShare.c_str(), hostShare.c_str(), b.cpuSeconds, target.c_str());
        std::fflush(stdout);
    };
    if (serial) {
        for (uint32_t rate : rates)
            row("serial", rate, serialRun, 0, true);
    }
    if (latency) {
        for (uint32_t rate : kLatencyRates)
            row("USB-serial, driver latency timer 16 ms (no low latency),", rate, defaultLatencyRun, -1);
        for (uint32_t rate : kLatencyRates)
            row("USB-serial, driver latency timer 1 ms (low latency),", rate, lowLatencyRun, -1);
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
        std::printf("| FTDI | not measured: built without the tests, which build the D2XX stand-in | | | | | "
                    "| | | |\n");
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
        // The debug level writes a line per request and a dump per block; the default, info, keeps
        // the milestones.
        struct Level {
            const char* name;
            std::vector<std::string> options;
        };
        for (const Level& level :
             {Level{"log level info (default)", {}}, Level{"log level debug", {"--log-level", "debug"}}}) {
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
            // The CPU target holds the level an operator gets without asking; the debug trace is
            // shown for what it costs.
            const bool cpuHeld = level.options.empty();
            const bool cpuMet = !cpuHeld || r.cpuSeconds <= kTcpCpuRatioMax * r.deviceCpuSeconds;
            const bool rssMet = rssMiB <= rssLimit;
            allMet = allMet && cpuMet && rssMet;
            const std::string cpuTarget =
                cpuHeld ? std::string("CPU <= simulator's ") + (cpuMet ? "met" : "MISSED") + ", "
                        : std::string();
            std::printf("| %s | %.2f s | %.2f s | %.2f s | %.1f MiB | %sRSS <= %.0f MiB %s |\n", level.name,
                        r.seconds, r.cpuSeconds, r.deviceCpuSeconds, rssMiB, cpuTarget.c_str(), rssLimit,
                        rssMet ? "met" : "MISSED");
            std::fflush(stdout);
        }
    }
    if (memory) {
        std::printf(
            "\n| memory over TCP, default log level | image | tool peak RSS | time | log file | target |\n");
        std::printf("|---|---|---|---|---|---|\n");
        std::map<std::string, std::map<size_t, double>> peaks; // command -> image MiB -> peak RSS MiB
        for (size_t mib : memorySizes) {
            for (const MemoryRow& r : memoryRuns(s, mib)) {
                if (r.run.ok)
                    peaks[r.command][mib] = static_cast<double>(r.run.peakRssKiB) / 1024;
                if (!r.run.ok) {
                    std::printf("| %s | %zu MiB | failed: %s | | | |\n", r.command, mib,
                                r.run.failure.c_str());
                    allMet = false;
                    continue;
                }
                std::string target = "-";
                if (mib == kLogCheckedMiB && std::strcmp(r.command, "upload") == 0) {
                    const bool met = static_cast<double>(r.logBytes) < kLogBytesMax;
                    allMet = allMet && met;
                    target = std::string("log < 1 MB ") + (met ? "met" : "MISSED");
                }
                std::printf("| %s | %zu MiB | %.1f MiB | %.2f s | %.0f KiB | %s |\n", r.command, mib,
                            static_cast<double>(r.run.peakRssKiB) / 1024, r.run.seconds,
                            static_cast<double>(r.logBytes) / 1024, target.c_str());
                std::fflush(stdout);
            }
        }
        // The smallest and the largest image of the run: the peak may grow by a few MiB at most.
        if (memorySizes.size() > 1) {
            const size_t smallest = *std::min_element(memorySizes.begin(), memorySizes.end());
            const size_t largest = *std::max_element(memorySizes.begin(), memorySizes.end());
            std::printf("\n| peak RSS, %zu MiB against %zu MiB | growth | target |\n|---|---|---|\n", largest,
                        smallest);
            for (const char* command : {"upload", "verify", "backup", "restore"}) {
                const auto& at = peaks[command];
                if (!at.count(smallest) || !at.count(largest)) {
                    std::printf("| %s | not measured | |\n", command);
                    allMet = false;
                    continue;
                }
                const double growth = at.at(largest) - at.at(smallest);
                const bool met = growth <= kFlatRssMiB;
                allMet = allMet && met;
                std::printf("| %s | %+.1f MiB | <= %.0f MiB %s |\n", command, growth, kFlatRssMiB,
                            met ? "met" : "MISSED");
            }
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
