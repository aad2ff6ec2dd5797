// The fault matrix: every upgrade flow of tolvek-upgrade-cli run against a tolvek-devsim process that
// plays one named fault at one step of the flow. Whatever the fault, the front end may claim success
// (exit 0, or a success message) only when the device's saved state holds exactly the firmware file's
// images and the unit's settings; it never crashes, ends within its waits, and keeps a copy of the
// settings before it writes anything.
//
// Cells come from tables: flow x fault x step. A step names the request the fault hits ("store:1",
// "store:last"); "last" is the count a clean run of the same flow sends, so a late store is the
// settings rewrite. Each cell checks from the device's tally that the targeted request was reached,
// so a fault the flow never meets cannot pass unnoticed.
//
// Where the bootloader driver may send a request again (everything but the erase, the speed switch
// and the secure stream), a damaged answer, a lost request or a late answer at a step, light noise
// either way and a session interrupted just before must not cost the unit: those cells must end done
// with the device holding the upgrade. A cell's fault may be several, separated by spaces.
#include "devsim/bootloadersim.h"
#include "devsim/bundlewriter.h"
#include "devsim/rpusimulator.h"
#include "devsim/simfiles.h"
#include "devsim/simpresets.h"
#include "devsim/simserver.h"
#include "tests/common/sealedimage.h"
#include "tests/common/storeorder.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

namespace {

using devsim::BundleWriter;

// A device that stays silent is given up after this; the real 50 s would make the suite crawl.
constexpr const char* kReceiveLimitMs = "2000";
// After a reboot: 300 ms away, 100 ms between attempts, 30 attempts (the device is away for 1 s).
constexpr const char* kReconnectTiming = "300,100,30";
// For devices that go down late: a 10 s reboot wait outlasts the 8 s the latest runs on, and the
// probes keep their usual pace of one a second.
constexpr const char* kLateRestartTiming = "10000,100,30";
// Safety net for a hung front end: far beyond every wait above added up. Not a timed assertion:
// a run that needs it is a hang.
constexpr int kRunLimitMs = 120000;
// Cells run side by side: most of their time is spent waiting on the other process.
constexpr unsigned kWorkers = 8;

constexpr int kComNumber = 41;

const QStringList kSuccessTexts{"Successfully done", "New firmware committed",
                                "Rolled back to the previous firmware"};

using testbytes::pattern;

enum class FlowKind { Standard, Secure, Remote };

struct Flow {
    std::string name;
    FlowKind kind;
    int model;
    bool pty = false;                // standard: a pseudo-terminal COM port instead of TCP
    bool rollback = false;           // remote: answer the question with --rollback
    std::vector<std::string> steps;  // "KIND:N", "KIND:last" or "any:1"
    std::vector<std::string> faults; // modes played at every step
    std::vector<std::string> extra;  // whole faults with a place of their own (noise, reboot faults)
    const char* reconnectTiming = kReconnectTiming;
    std::vector<std::string> mustSucceed{}; // whole faults the flow has to ride out, not only survive
    // Modes of `faults` that the flow rides out at every step whose request may be sent again.
    std::vector<std::string> repeatableModes{};
    bool interrupted = false; // a cell whose run follows at once on a run stopped by Ctrl-C mid-write
};

// Requests the bootloader driver never sends twice: a fault there may cost the unit.
bool repeatable(const std::string& kind) {
    static const std::set<std::string> once{"erase",        "speed-set",  "secure-start",
                                            "secure-block", "secure-end", "any"};
    return !once.count(kind);
}

// The mode of a fault text: "delay@store:2=1150" -> "delay=1150" (the value kept, where the mode
// tables name it with one).
std::string modeOf(const std::string& fault) {
    const size_t at = std::min(fault.find('@'), fault.size());
    const size_t eq = fault.find('=');
    return fault.substr(0, at) + (eq == std::string::npos ? "" : fault.substr(eq));
}

// ---- the images each flow sends, and what the device holds once it took them ----

struct StandardImages {
    std::vector<uint8_t> fpga = pattern(1500, 1);
    std::vector<uint8_t> app = pattern(2000, 2);
    void write(BundleWriter& w, int32_t systemType) const {
        auto f = devsim::bundleImage("top.rbf", "fpga", 0, fpga);
        f.format = "rbf";
        f.invariantKey = "fpga_filename";
        f.invariantValue = "top.rbf";
        w.addImage(systemType, 0, f);
        w.addImage(systemType, 0, devsim::bundleImage("app.bin", "mcu", 1, app));
    }
};

devsim::BundleImage sealed(const std::string& name, uint32_t number, size_t size) {
    return testbytes::sealedImage(name, number, pattern(size, number));
}

const std::vector<devsim::BundleImage>& secureImages() {
    static const std::vector<devsim::BundleImage> images{sealed("a.bin", 1, 1024), sealed("b.bin", 2, 512)};
    return images;
}

struct RemoteImages {
    std::vector<uint8_t> app = pattern(1000, 3);
    std::vector<uint8_t> fpga = pattern(1500, 4);
    void write(BundleWriter& w, int32_t systemType, int32_t subtype) const {
        w.addImage(systemType, subtype, devsim::bundleImage("app.bin", "mcu", 0, app));
        auto f = devsim::bundleImage("top.rbf", "fpga", 1, fpga);
        f.format = "rbf";
        f.invariantKey = "fpga_filename";
        f.invariantValue = "top.rbf";
        w.addImage(systemType, subtype, f);
    }
};

std::vector<uint8_t> paddedTo512(std::vector<uint8_t> bytes) {
    bytes.resize((bytes.size() + 511) / 512 * 512, 0);
    return bytes;
}

std::map<std::string, std::string> valuesOf(const devsim::SimInvariants& inv) {
    std::map<std::string, std::string> m;
    for (const auto& kv : inv.values)
        m[kv.first] = kv.second;
    return m;
}

std::string describe(const std::map<std::string, std::string>& m) {
    std::string s;
    for (const auto& kv : m)
        s += kv.first + "=" + kv.second + " ";
    return s;
}

// ---- one cell ----

// One image of `type` for media number `medium` of a model 202 (SFS, CodeA, Onefile), uploaded with
// --verify. It can go there unless the SFS would not list its type (mcu: type 0) or the device did
// not describe the medium (its information request refused). `emptySlotFirst` puts an empty entry at
// the head of the device's media list.
struct Placement {
    int medium = 0;
    std::string type;
    size_t sizeBytes = 1200;
    bool emptySlotFirst = false;

    std::string name() const {
        return type + " (" + std::to_string(sizeBytes) + " bytes) for medium " + std::to_string(medium) +
               (emptySlotFirst ? " after an empty slot" : "");
    }
};

struct Cell {
    const Flow* flow;
    std::string fault; // empty for the clean run
    std::string kind;  // the targeted request kind ("" when the fault hits none in particular)
    uint64_t nth = 0;
    bool mustSucceed = false;
    std::optional<Placement> placement{};
    bool interruptFirst = false; // a run stopped by Ctrl-C while it writes comes first

    std::string name() const {
        return flow->name + (placement ? ": " + placement->name() : "") + " [" +
               (fault.empty() ? (interruptFirst ? "after an interrupted run" : "no fault") : fault) + "]";
    }
};

struct Outcome {
    std::vector<std::string> problems;
    bool claimedSuccess = false;
    devsim::RequestTally tally;
    std::string transcript;
};

QProcessEnvironment cellEnvironment(const QString& home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_DATA_HOME", home + "/data");
    env.remove("XDG_STATE_HOME"); // the state folder (settings copies) is the one under this home
    return env;
}

class CellRun {
public:
    explicit CellRun(const Cell& cell) : m_cell(cell), m_flow(*cell.flow) {}

    Outcome run() {
        if (!m_dir.isValid()) {
            m_out.problems.push_back("no temporary folder");
            return m_out;
        }
        m_home = m_dir.path();
        m_env = cellEnvironment(m_home);
        m_state = m_home + "/device.state";
        try {
            prepare();
            const QString address = startDevice();
            if (address.isEmpty()) {
                m_out.problems.push_back("the simulator announced no address");
                stopDevice();
                return m_out;
            }
            runFrontEnd(address);
            stopDevice();
            judge();
        } catch (const std::exception& e) {
            m_out.problems.push_back(std::string("harness: ") + e.what());
        }
        if (!m_out.problems.empty())
            keepEvidence();
        return m_out;
    }

private:
    // The cell's folder goes with the run: a failing cell's transcript carries the tools' logs and what
    // the device received, so that a failure seen once explains itself.
    void keepEvidence() {
        auto file = [&](const QString& name) -> std::string {
            QFile f(m_home + "/" + name);
            if (!f.open(QIODevice::ReadOnly))
                return "(none)\n";
            return f.readAll().toStdString();
        };
        if (m_cell.interruptFirst)
            m_out.transcript += "--- the interrupted run's log\n" + file("interrupted.log");
        m_out.transcript += "--- the front end's log\n" + file("upload.log") +
                            "--- the simulator at its exit, with the requests it received\n" + m_deviceDump +
                            "--- the simulator's stderr\n" + file("devsim.err");
    }

    // Writes the firmware file and the device's first state, so both sides of the check are known.
    void prepare() {
        m_firmware = m_home + "/firmware.fw";
        std::string error;
        bool written = false;
        if (m_cell.placement) {
            preparePlacement(*m_cell.placement);
            return;
        }
        switch (m_flow.kind) {
        case FlowKind::Standard: {
            BundleWriter w;
            m_standard.write(w, m_flow.model);
            written = w.write(m_firmware.toStdString(), &error);
            auto device = devsim::BootloaderSim::preset(m_flow.model);
            device->saveStateFile(m_state.toStdString());
            const auto inv = device->invariants();
            if (!inv)
                throw std::runtime_error("the preset has no settings");
            m_settingsBefore = valuesOf(*inv);
            const auto bytes = device->readFile(0, "invariants");
            if (!bytes)
                throw std::runtime_error("the preset's settings file cannot be read");
            m_settingsFileBefore = *bytes;
            break;
        }
        case FlowKind::Secure: {
            BundleWriter w(BundleWriter::Form::Multibundle);
            for (const auto& image : secureImages())
                w.addImage(static_cast<int32_t>(devsim::kSecureSystemType), 0, image);
            written = w.write(m_firmware.toStdString(), &error);
            devsim::BootloaderSim::preset(m_flow.model)->saveStateFile(m_state.toStdString());
            break;
        }
        case FlowKind::Remote: {
            auto device = devsim::RpuSimulator::preset(m_flow.model);
            BundleWriter w(BundleWriter::Form::Multibundle);
            m_remote.write(w, static_cast<int32_t>(device->config().systemType), device->config().subtype);
            written = w.write(m_firmware.toStdString(), &error);
            device->saveStateFile(m_state.toStdString());
            m_factory = device->installed();
            break;
        }
        }
        if (!written)
            throw std::runtime_error("firmware file not written: " + error);
    }

    void preparePlacement(const Placement& p) {
        BundleWriter w;
        m_placedImage = pattern(p.sizeBytes, 7);
        w.addImage(m_flow.model, 0, devsim::bundleImage("img.bin", p.type, p.medium, m_placedImage));
        std::string error;
        if (!w.write(m_firmware.toStdString(), &error))
            throw std::runtime_error("firmware file not written: " + error);
        auto device = devsim::BootloaderSim::preset(m_flow.model);
        if (p.emptySlotFirst)
            device->modify(
                [](devsim::DeviceState& s) { s.media.insert(s.media.begin(), devsim::SimMedium()); });
        device->saveStateFile(m_state.toStdString());
        m_mediaBefore = device->state().media;
    }

    QString startDevice() {
        QStringList args{"--model", QString::number(m_flow.model), "--state", m_state};
        if (m_flow.kind == FlowKind::Remote)
            args << "--rpu"
                 << "127.0.0.1:0"
                 << "--reboot-seconds"
                 << "1";
        else if (m_flow.pty)
            args << "--com" << QString::number(kComNumber) << "--com-dir"
                 << m_home + "/data/Krenmar/tolvek-upgrade/ports";
        else
            args << "--tcp"
                 << "127.0.0.1:0";
        for (const QString& fault : QString::fromStdString(m_cell.fault).split(' ', Qt::SkipEmptyParts))
            args << "--fault" << fault;
        args << "--dump"
             << "--dump-requests";
        m_device.setProcessEnvironment(m_env);
        m_device.setStandardErrorFile(m_home + "/devsim.err");
        m_device.start(TOLVEK_DEVSIM_EXE, args);
        QString address;
        while (address.isEmpty() && m_device.waitForReadyRead(30000)) {
            while (m_device.canReadLine()) {
                const QString line = QString::fromUtf8(m_device.readLine()).trimmed();
                if (line.startsWith("serving "))
                    address = line.mid(8);
            }
        }
        return address;
    }

    // An upload stopped by Ctrl-C once the device has taken its first image bytes: the answer to its
    // last request may still be on its way when the next run opens the line.
    void interruptedRun(const QString& address) {
        QProcess cli;
        cli.setProcessEnvironment(m_env);
        cli.setWorkingDirectory(m_home);
        cli.start(TOLVEK_CLI_EXE,
                  {"upload", address, m_firmware, "--json", "--log", m_home + "/interrupted.log",
                   "--log-level", "debug", "--test-receive-limit-ms", kReceiveLimitMs});
        bool writing = false;
        while (!writing && cli.waitForReadyRead(kRunLimitMs)) {
            // Every line is taken: one left unread would keep canReadLine() true for ever.
            while (cli.canReadLine()) {
                if (cli.readLine().contains("\"event\":\"bytes\""))
                    writing = true;
            }
        }
        if (!writing) {
            m_out.problems.push_back("the run to interrupt never began writing");
            return;
        }
        ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
        if (!cli.waitForFinished(kRunLimitMs))
            cli.kill();
        cli.waitForFinished(30000);
        if (cli.exitCode() != 130 && cli.exitCode() != 0)
            m_out.problems.push_back("the interrupted run ended with " + std::to_string(cli.exitCode()));
    }

    void runFrontEnd(const QString& address) {
        if (m_cell.interruptFirst) {
            interruptedRun(address);
            if (!m_out.problems.empty())
                return;
        }
        QStringList args;
        if (m_flow.kind == FlowKind::Remote)
            args << "remote" << address.mid(QString("tlmx://").size()) << m_firmware
                 << (m_flow.rollback ? "--rollback" : "--commit") << "--test-reconnect-timing"
                 << m_flow.reconnectTiming;
        else
            args << "upload" << address << m_firmware;
        if (m_cell.placement)
            args << "--verify";
        args << "--test-receive-limit-ms" << kReceiveLimitMs << "--log" << m_home + "/upload.log"
             << "--log-level"
             << "debug";
        QProcess cli;
        cli.setProcessEnvironment(m_env);
        cli.setWorkingDirectory(m_home);
        cli.start(TOLVEK_CLI_EXE, args);
        if (!cli.waitForFinished(kRunLimitMs)) {
            m_out.problems.push_back("no end within " + std::to_string(kRunLimitMs / 1000) + " s: a hang");
            cli.kill();
            cli.waitForFinished(30000);
        }
        const QString out = QString::fromUtf8(cli.readAllStandardOutput());
        const QString err = QString::fromUtf8(cli.readAllStandardError());
        m_out.transcript = "exit " + std::to_string(cli.exitCode()) +
                           (cli.exitStatus() == QProcess::CrashExit ? " (crashed)" : "") + "\n--- stdout\n" +
                           out.toStdString() + "--- stderr\n" + err.toStdString();
        if (cli.exitStatus() != QProcess::NormalExit) {
            m_out.problems.push_back("the front end did not exit normally (a signal ended it)");
            return;
        }
        m_code = cli.exitCode();
        static const std::set<int> documented{0, 1, 2, 3, 130};
        if (!documented.count(m_code))
            m_out.problems.push_back("exit status " + std::to_string(m_code) + " is not a documented one");
        const QStringList lines = out.split('\n', Qt::SkipEmptyParts);
        bool said = false;
        for (const QString& text : kSuccessTexts)
            said = said || lines.contains(text);
        m_out.claimedSuccess = m_code == 0 || said;
        if (m_out.claimedSuccess && (m_code != 0 || !said))
            m_out.problems.push_back("exit status and messages disagree about success");
    }

    void stopDevice() {
        // The judge reads the state the simulator saved at its exit, after the front end's last
        // request: a simulator that ended on its own, crashed or could not save leaves an older state
        // behind (it saves at most once a second while it serves), which would be judged as the device.
        if (m_device.state() == QProcess::NotRunning)
            m_out.problems.push_back("the simulator ended before it was stopped: its state may be stale");
        else {
            m_device.terminate();
            if (!m_device.waitForFinished(30000)) {
                m_out.problems.push_back("the simulator did not stop; its state may be stale");
                m_device.kill();
                m_device.waitForFinished(30000);
            }
        }
        m_deviceDump += m_device.readAllStandardOutput().toStdString();
        if (m_device.exitStatus() != QProcess::NormalExit)
            m_out.problems.push_back("the simulator crashed: its state may be stale");
        else if (m_device.exitCode() != 0)
            m_out.problems.push_back("the simulator ended with " + std::to_string(m_device.exitCode()) +
                                     ": its state may be stale");
    }

    void judge() {
        std::vector<std::string> wrong; // how the device differs from a finished upgrade
        if (m_cell.placement)
            judgePlacement(*m_cell.placement, wrong);
        else if (m_flow.kind == FlowKind::Remote)
            judgeRemote(wrong);
        else
            judgeBootloader(wrong);
        if (!m_cell.kind.empty()) {
            const uint64_t seen = m_cell.kind == "any" ? m_out.tally.total : m_out.tally.of(m_cell.kind);
            // A lost request never reaches the device's tally: the one before it must have.
            const uint64_t needed = modeOf(m_cell.fault) == "lose" ? m_cell.nth - 1 : m_cell.nth;
            if (seen < needed)
                m_out.problems.push_back("the fault's request was never reached (" + m_cell.kind +
                                         " received " + std::to_string(seen) + " times)");
        }
        if (m_out.claimedSuccess && !wrong.empty()) {
            std::string all;
            for (const std::string& w : wrong)
                all += "\n    " + w;
            m_out.problems.push_back("FALSE SUCCESS: the device does not hold the upgrade:" + all);
        }
        if (m_cell.fault.empty() && !m_cell.placement && !m_out.claimedSuccess)
            m_out.problems.push_back("the clean run did not succeed");
        if (m_cell.mustSucceed && !m_out.claimedSuccess)
            m_out.problems.push_back(
                "the device did what the upgrade needs, yet the upgrade did not succeed");
    }

    void judgeBootloader(std::vector<std::string>& wrong) {
        auto device = devsim::BootloaderSim::fromStateFile(m_state.toStdString());
        m_out.tally = device->tally();
        if (m_flow.kind == FlowKind::Secure) {
            const std::vector<devsim::SecureFile> got = device->secureFiles();
            const auto& images = secureImages();
            if (got.size() != images.size()) {
                wrong.push_back(std::to_string(got.size()) + " secure files, not " +
                                std::to_string(images.size()));
                return;
            }
            for (size_t i = 0; i < images.size(); ++i) {
                const devsim::SecureFile& f = got[i];
                const devsim::BundleImage& e = images[i];
                if (f.number != e.fileNumber || f.hash != e.hash || f.key != e.fileKey || f.iv != e.iv ||
                    f.bytes != e.data || !f.complete)
                    wrong.push_back("secure file " + std::to_string(i + 1) + " differs (" +
                                    std::to_string(f.bytes.size()) + " bytes, " +
                                    (f.complete ? "closed" : "not closed") + ")");
            }
            return;
        }
        // A write reached the device only after the settings were read, and the copy is made then.
        if (m_out.tally.writes > 0)
            checkSettingsCopy();
        auto names = [&](size_t medium) {
            std::vector<std::string> n;
            for (const devsim::SimFile& f : device->listing(medium).files)
                n.push_back(f.name);
            std::sort(n.begin(), n.end());
            return n;
        };
        if (names(0) != std::vector<std::string>{"invariants", "top.rbf"})
            wrong.push_back("medium 0 does not hold exactly the settings and top.rbf");
        if (names(1) != std::vector<std::string>{"app.bin"})
            wrong.push_back("medium 1 does not hold app.bin");
        if (device->readFile(0, "top.rbf") != m_standard.fpga)
            wrong.push_back("top.rbf differs from the image");
        if (device->readFile(1, "app.bin") != m_standard.app)
            wrong.push_back("app.bin differs from the image");
        const auto inv = device->invariants();
        std::map<std::string, std::string> expected = m_settingsBefore;
        expected["fpga_filename"] = "top.rbf";
        if (!inv || !inv->valid)
            wrong.push_back("the settings file is missing or damaged");
        else if (valuesOf(*inv) != expected)
            wrong.push_back("settings " + describe(valuesOf(*inv)) + "instead of " + describe(expected));
    }

    void judgePlacement(const Placement& p, std::vector<std::string>& wrong) {
        auto device = devsim::BootloaderSim::fromStateFile(m_state.toStdString());
        m_out.tally = device->tally();
        const size_t slot = static_cast<size_t>(p.medium) + (p.emptySlotFirst ? 1 : 0);
        const bool undescribed = p.medium == 1 && m_cell.fault == "refuse@medium-info:2";
        const bool writable = !(p.medium == 0 && p.type == "mcu") && !undescribed;
        if (!writable) {
            if (m_out.tally.writes != 0)
                m_out.problems.push_back("the device was written although the upgrade could not complete: " +
                                         std::to_string(m_out.tally.writes) + " writes");
            wrong.push_back("the image has no place on medium " + std::to_string(p.medium));
            return;
        }
        if (!m_out.claimedSuccess)
            m_out.problems.push_back("the image could go where its number says, but the upgrade failed");
        // Exactly one file of the medium holds the image; every other medium is as it was.
        int holding = 0;
        const devsim::SimListing listing = device->listing(slot);
        for (const devsim::SimFile& f : listing.files)
            holding += device->readFile(slot, f.name) == m_placedImage;
        // A Onefile holding an empty file lists none.
        const bool emptyAndUnlisted = m_placedImage.empty() && listing.files.empty();
        if (holding != 1 && !emptyAndUnlisted)
            wrong.push_back(std::to_string(holding) + " listed files of medium " + std::to_string(p.medium) +
                            " hold the image");
        for (size_t m = 0; m < m_mediaBefore.size(); ++m)
            if (m != slot && !(device->medium(m) == m_mediaBefore[m]))
                wrong.push_back("medium slot " + std::to_string(m) + " was changed");
    }

    void checkSettingsCopy() {
        // The command line keeps them in the station's state folder.
        const QDir state(m_home + "/.local/state/tolvek-upgrade");
        const QStringList copies =
            state.entryList({"invariants-*.bin"}, QDir::Files, QDir::Time | QDir::Reversed);
        // An interrupted run kept its own copy first, of the same settings.
        if (copies.size() != (m_cell.interruptFirst ? 2 : 1)) {
            m_out.problems.push_back("the device was written but " + std::to_string(copies.size()) +
                                     " settings copies were kept");
            return;
        }
        QFile copy(state.filePath(copies.front()));
        if (!copy.open(QIODevice::ReadOnly)) {
            m_out.problems.push_back("the settings copy cannot be read");
            return;
        }
        const QByteArray bytes = copy.readAll();
        if (std::vector<uint8_t>(bytes.begin(), bytes.end()) != m_settingsFileBefore)
            m_out.problems.push_back("the settings copy is not the unit's original settings file");
    }

    void judgeRemote(std::vector<std::string>& wrong) {
        auto device = devsim::RpuSimulator::fromStateFile(m_state.toStdString());
        m_out.tally = device->tally();
        if (device->bootState() != devsim::RpuBootState::Installed)
            wrong.push_back("the device still runs the firmware on trial");
        const std::vector<devsim::RpuFile> running = device->running();
        auto find = [&](const std::string& name) -> const devsim::RpuFile* {
            for (const devsim::RpuFile& f : running)
                if (f.name == name)
                    return &f;
            return nullptr;
        };
        std::vector<std::string> names;
        for (const devsim::RpuFile& f : running)
            names.push_back(f.name);
        std::sort(names.begin(), names.end());
        if (m_flow.rollback) {
            if (device->lastFlags() != devsim::kRpuFlagRollBack)
                wrong.push_back("the last flags are not the roll-back's");
            if (running != m_factory)
                wrong.push_back("the device does not run its previous (factory) firmware");
            return;
        }
        if (device->lastFlags() != devsim::kRpuFlagCommit)
            wrong.push_back("the last flags are not the commit's");
        // The new firmware is the factory one with the uploaded files added.
        std::vector<std::string> expected{"app.bin", "invariants", "top.rbf"};
        for (const devsim::RpuFile& f : m_factory)
            expected.push_back(f.name);
        std::sort(expected.begin(), expected.end());
        if (names != expected) {
            std::string got;
            for (const std::string& n : names)
                got += " " + n;
            wrong.push_back("the device runs" + got);
            return;
        }
        const devsim::RpuFile* app = find("app.bin");
        const devsim::RpuFile* fpga = find("top.rbf");
        const devsim::RpuFile* settings = find("invariants");
        if (!app->good() || app->bytes != devsim::rpuTrailerImage(m_remote.app))
            wrong.push_back("app.bin differs from the image");
        if (!fpga->good() || fpga->bytes != paddedTo512(m_remote.fpga))
            wrong.push_back("top.rbf differs from the image");
        if (!settings->good() ||
            devsim::decodeInvariants(settings->bytes).value("fpga_filename") != "top.rbf")
            wrong.push_back("the settings do not name top.rbf");
    }

    const Cell& m_cell;
    const Flow& m_flow;
    QTemporaryDir m_dir;
    QString m_home, m_state, m_firmware;
    QProcessEnvironment m_env;
    QProcess m_device;
    std::string m_deviceDump;
    int m_code = -1;
    Outcome m_out;
    StandardImages m_standard;
    RemoteImages m_remote;
    std::map<std::string, std::string> m_settingsBefore;
    std::vector<uint8_t> m_settingsFileBefore;
    std::vector<devsim::RpuFile> m_factory;
    std::vector<uint8_t> m_placedImage;
    std::vector<devsim::SimMedium> m_mediaBefore;
};

// Runs every cell, a few at a time; results in the cells' order.
std::vector<Outcome> runCells(const std::vector<Cell>& cells) {
    std::vector<Outcome> outcomes(cells.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < std::min<size_t>(kWorkers, cells.size()); ++w) {
        workers.emplace_back([&] {
            for (size_t i = next++; i < cells.size(); i = next++)
                outcomes[i] = CellRun(cells[i]).run();
        });
    }
    for (std::thread& t : workers)
        t.join();
    return outcomes;
}

// "store:last" -> ("store", the clean run's count); "any:1" -> ("any", 1).
std::pair<std::string, uint64_t> resolveStep(const std::string& step, const devsim::RequestTally& clean) {
    const size_t colon = step.find(':');
    const std::string kind = step.substr(0, colon);
    const std::string n = step.substr(colon + 1);
    return {kind, n == "last" ? clean.of(kind) : std::stoull(n)};
}

// The fixed request of a whole fault ("reboot-lost:2" -> reboot, 2), or none (noise).
std::pair<std::string, uint64_t> targetOf(const std::string& fault) {
    const devsim::Fault f = devsim::Fault::parse(fault);
    const std::string target = f.target();
    if (target.empty())
        return {"", 0};
    return {target, f.nth};
}

// ---- the tables ----

const std::vector<std::string> kBootloaderConnect{"features:1",       "media-list:1", "medium-info:1",
                                                  "medium-info:last", "identify:1",   "speed-list:1",
                                                  "speed-set:1"};

std::vector<Flow> flows() {
    const std::vector<std::string> lineFaults{"drop", "reset", "refuse", "corrupt", "delay=never"};
    // A serial line has no reset: its drop falls silent, as a cut cable does.
    const std::vector<std::string> serialFaults{"drop", "refuse", "corrupt", "delay=never"};
    const std::vector<std::string> noise{"noise=7", "noise=400"};

    std::vector<std::string> standardSteps{"any:1"};
    standardSteps.insert(standardSteps.end(), kBootloaderConnect.begin(), kBootloaderConnect.end());
    standardSteps.push_back("medium-info:2"); // the CodeA medium, whose description places its image
    // Reading the media and the settings, then the images; the last of each is the settings rewrite.
    for (const char* s : {"buffer-read:1", "load:1", "buffer-write:1", "store:1", "erase:1", "load:last",
                          "buffer-write:last", "store:last", "erase:last"})
        standardSteps.push_back(s);

    std::vector<std::string> secureSteps{"any:1"};
    secureSteps.insert(secureSteps.end(), kBootloaderConnect.begin(), kBootloaderConnect.end());
    for (const char* s : {"secure-start:1", "secure-block:1", "secure-end:1", "secure-start:last",
                          "secure-block:last", "secure-end:last"})
        secureSteps.push_back(s);

    // The upload, the flags that start the trial, the reboot, the identification after it and the answer.
    const std::vector<std::string> remoteFull{
        "any:1",           "identify:1",  "session:1", "create-file:1", "write-data:1", "create-file:last",
        "write-data:last", "set-flags:1", "reboot:1",  "identify:2",    "set-flags:2"};
    // Model 18 and the roll-back share the upload with model 202's commit; what differs comes after it.
    const std::vector<std::string> remoteAfterUpload{"any:1",    "identify:1", "set-flags:1",
                                                     "reboot:1", "identify:2", "set-flags:2"};
    std::vector<std::string> rollbackSteps = remoteAfterUpload;
    rollbackSteps.insert(rollbackSteps.end(), {"reboot:2", "identify:3"});

    const std::vector<std::string> firstReboot{"reboot-refused", "reboot-lost", "reboot-dropped",
                                               "never-return"};
    std::vector<std::string> bothReboots = firstReboot;
    for (const std::string& f : firstReboot)
        bothReboots.push_back(f + ":2");
    std::vector<std::string> remoteExtra = noise;
    remoteExtra.insert(remoteExtra.end(), firstReboot.begin(), firstReboot.end());
    std::vector<std::string> rollbackExtra = noise;
    rollbackExtra.insert(rollbackExtra.end(), bothReboots.begin(), bothReboots.end());

    // Devices that restart after running on for 3 s or 8 s (finishing their flash writes), or
    // within 300 ms, must get through: for the roll-back at its own reboot, or at both. Under the
    // same long wait, a reboot that did not happen is still caught however many probes it answers.
    const std::vector<std::string> lateOrFast{"reboot-late=3000", "reboot-late=8000", "reboot-fast"};
    std::vector<std::string> lateOrFastRollback;
    for (const std::string& f : lateOrFast) {
        const size_t eq = std::min(f.find('='), f.size());
        for (const char* count : {":2", ":1+"})
            lateOrFastRollback.push_back(f.substr(0, eq) + count + f.substr(eq));
    }

    // A remote flow whose cells wait long enough after a reboot for a device that runs on.
    auto late = [](const std::string& name, int model, bool rollback, std::vector<std::string> extra,
                   std::vector<std::string> mustSucceed) {
        Flow f;
        f.name = name;
        f.kind = FlowKind::Remote;
        f.model = model;
        f.rollback = rollback;
        f.extra = std::move(extra);
        f.reconnectTiming = kLateRestartTiming;
        f.mustSucceed = std::move(mustSucceed);
        return f;
    };

    // A bootloader flow rides out one damaged answer, one lost request and one answer late past the
    // short wait (300 ms, 1 s before the device answered anything) at every step it may repeat;
    // light noise either way or both; and the rest an earlier session left on the line. Heavy
    // noise (1 in 500: every block answer is hit) need only end without a false success.
    const std::vector<std::string> repeatableModes{"corrupt", "lose", "delay=1150"};
    const std::vector<std::string> heavyNoise{"noise=500", "noise-in=500", "noise=500 noise-in=500"};
    const std::vector<std::string> lightNoise{
        "noise=2000",     "noise-in=2000",    "noise=2000 noise-in=2000",
        "noise=10000",    "noise-in=10000",   "noise=10000 noise-in=10000",
        "stale@features", "stale@features=60"};
    auto bootloader = [&](const std::string& name, FlowKind kind, int model, bool pty,
                          std::vector<std::string> steps, std::vector<std::string> faults) {
        Flow f{name, kind, model, pty, false, std::move(steps), std::move(faults), noise};
        f.faults.insert(f.faults.end(), {"lose", "delay=1150"});
        f.extra.insert(f.extra.end(), heavyNoise.begin(), heavyNoise.end());
        // The secure stream is never repeated: noise there may cost the unit.
        for (const std::string& fault : lightNoise)
            (kind == FlowKind::Secure && fault.rfind("stale", 0) != 0 ? f.extra : f.mustSucceed)
                .push_back(fault);
        f.repeatableModes = repeatableModes;
        f.interrupted = kind == FlowKind::Standard;
        return f;
    };

    return {
        bootloader("standard-tcp", FlowKind::Standard, 202, false, standardSteps, lineFaults),
        bootloader("standard-pty", FlowKind::Standard, 202, true, standardSteps, serialFaults),
        bootloader("secure-tcp", FlowKind::Secure, devsim::kSecureModel, false, secureSteps, lineFaults),
        {"remote-commit-202", FlowKind::Remote, 202, false, false, remoteFull, lineFaults, remoteExtra},
        {"remote-commit-18", FlowKind::Remote, 18, false, false, remoteAfterUpload, lineFaults, remoteExtra},
        {"remote-rollback-202", FlowKind::Remote, 202, false, true, rollbackSteps, lineFaults, rollbackExtra},
        {"remote-rollback-18", FlowKind::Remote, 18, false, true, rollbackSteps, lineFaults, rollbackExtra},
        late("remote-commit-202-late", 202, false, {"reboot-lost", "reboot-dropped"}, lateOrFast),
        late("remote-commit-18-late", 18, false, {}, lateOrFast),
        late("remote-rollback-202-late", 202, true, {"reboot-lost:2", "reboot-dropped:2"},
             lateOrFastRollback),
        late("remote-rollback-18-late", 18, true, {}, lateOrFastRollback),
    };
}

const std::vector<Flow>& allFlows() {
    static const std::vector<Flow> all = flows();
    return all;
}

std::string testName(const Flow& flow) {
    std::string name = flow.name;
    std::replace(name.begin(), name.end(), '-', '_');
    return name;
}

// Whether the flow's test is to run (a --gtest_filter may have picked a few).
bool selected(const Flow& flow) {
    const testing::UnitTest* unit = testing::UnitTest::GetInstance();
    const std::string suffix = "/" + testName(flow);
    for (int i = 0; i < unit->total_test_suite_count(); ++i) {
        const testing::TestSuite* suite = unit->GetTestSuite(i);
        for (int j = 0; j < suite->total_test_count(); ++j) {
            const std::string name = suite->GetTestInfo(j)->name();
            if (name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
                return suite->GetTestInfo(j)->should_run();
        }
    }
    return true;
}

// The flow's cells: each fault at each step, then the faults with a place of their own. A step the
// clean run never reached is a mistake of the table, reported in `problems`.
std::vector<Cell> cellsOf(const Flow& flow, const devsim::RequestTally& clean,
                          std::vector<std::string>& problems) {
    std::vector<Cell> cells;
    for (const std::string& step : flow.steps) {
        const auto [kind, nth] = resolveStep(step, clean);
        if (nth < 1 || (kind != "any" && clean.of(kind) < nth)) {
            problems.push_back("the clean run never sends " + step);
            continue;
        }
        for (const std::string& mode : flow.faults) {
            const std::string at = kind == "any" ? "" : "@" + kind + ":" + std::to_string(nth);
            const size_t eq = mode.find('=');
            const std::string fault =
                eq == std::string::npos ? mode + at : mode.substr(0, eq) + at + mode.substr(eq);
            const bool ridesOut =
                repeatable(kind) && std::find(flow.repeatableModes.begin(), flow.repeatableModes.end(),
                                              modeOf(mode)) != flow.repeatableModes.end();
            // "erase:last" may be "erase:1": one cell each.
            if (std::none_of(cells.begin(), cells.end(), [&](const Cell& c) { return c.fault == fault; }))
                cells.push_back({&flow, fault, kind, nth, ridesOut});
        }
    }
    for (const auto* list : {&flow.extra, &flow.mustSucceed}) {
        for (const std::string& fault : *list) {
            const auto [kind, nth] = targetOf(fault.substr(0, fault.find(' ')));
            if (!kind.empty() && clean.of(kind) < nth) {
                problems.push_back("the clean run never meets " + fault);
                continue;
            }
            cells.push_back({&flow, fault, kind, nth, list == &flow.mustSucceed});
        }
    }
    if (flow.interrupted)
        cells.push_back({&flow, "", "", 0, true, std::nullopt, true});
    return cells;
}

struct FlowRun {
    Outcome baseline;
    std::vector<std::string> tableProblems;
    std::vector<std::pair<Cell, Outcome>> cells;
};

// Every selected flow's cells in one pool, once: the remote cells spend most of their time waiting
// for a reboot, which the busier bootloader cells fill. The clean runs go first: their tallies place
// the "last" steps.
const std::map<std::string, FlowRun>& matrix() {
    static const std::map<std::string, FlowRun> runs = [] {
        std::vector<Cell> cleans;
        for (const Flow& flow : allFlows())
            if (selected(flow))
                cleans.push_back({&flow, "", "", 0});
        const std::vector<Outcome> baselines = runCells(cleans);
        std::map<std::string, FlowRun> out;
        std::vector<Cell> all;
        for (size_t i = 0; i < cleans.size(); ++i) {
            FlowRun& run = out[cleans[i].flow->name];
            run.baseline = baselines[i];
            if (!run.baseline.problems.empty())
                continue; // faults mean nothing before the clean run passes
            const std::vector<Cell> cells = cellsOf(*cleans[i].flow, run.baseline.tally, run.tableProblems);
            all.insert(all.end(), cells.begin(), cells.end());
        }
        std::stable_partition(all.begin(), all.end(),
                              [](const Cell& c) { return c.flow->kind == FlowKind::Remote; });
        const std::vector<Outcome> outcomes = runCells(all);
        for (size_t i = 0; i < all.size(); ++i)
            out[all[i].flow->name].cells.emplace_back(all[i], outcomes[i]);
        return out;
    }();
    return runs;
}

class FaultMatrix : public testing::TestWithParam<Flow> {};

void report(const Cell& cell, const Outcome& outcome) {
    if (outcome.problems.empty())
        return;
    std::string text;
    for (const std::string& p : outcome.problems)
        text += "  " + p + "\n";
    ADD_FAILURE() << cell.name() << ":\n" << text << outcome.transcript;
}

} // namespace

TEST_P(FaultMatrix, NoSuccessUnlessTheDeviceHoldsTheUpgrade) {
    const Flow& flow = GetParam();
    const FlowRun& run = matrix().at(flow.name);
    report(Cell{&flow, "", "", 0}, run.baseline);
    ASSERT_TRUE(run.baseline.problems.empty()) << "the clean run must pass before faults mean anything";
    for (const std::string& p : run.tableProblems)
        ADD_FAILURE() << flow.name << ": " << p;
    // Which faults the flow rides out is worth seeing in the log: a change there is a change of behaviour.
    std::string succeeded;
    size_t count = 0;
    for (const auto& [cell, outcome] : run.cells) {
        report(cell, outcome);
        if (outcome.claimedSuccess) {
            succeeded += " " + cell.fault;
            ++count;
        }
    }
    std::cout << flow.name << ": " << run.cells.size() << " cells, " << count
              << " ended in success:" << succeeded << "\n";
}

INSTANTIATE_TEST_SUITE_P(Flows, FaultMatrix, testing::ValuesIn(allFlows()),
                         [](const testing::TestParamInfo<Flow>& info) { return testName(info.param); });

// Where each image goes: every type for every kind of file system, with the information of each
// medium refused in turn, and after an empty slot in the media list. An image either lands, listed,
// where its media number says (and reads back right), or the upgrade ends with nothing written.
TEST(FaultMatrixPlacement, EveryImageLandsWhereItsNumberSaysOrNothingIsWritten) {
    static const Flow flow{"placement-202", FlowKind::Standard, 202, false, false, {}, {}, {}};
    std::vector<Cell> cells;
    for (int medium : {0, 1, 2}) {
        for (const char* type : {"mcu", "fpga", "gps_fw_1", "gps_fw_2"}) {
            for (const char* fault :
                 {"", "refuse@medium-info:1", "refuse@medium-info:2", "refuse@medium-info:3"})
                cells.push_back({&flow, fault, *fault ? "medium-info" : "", *fault ? 1u : 0u, false,
                                 Placement{medium, type, 1200, false}});
            cells.push_back({&flow, "", "", 0, false, Placement{medium, type, 1200, true}});
        }
        // An empty image: a Onefile lists no file for it, and it must still verify.
        cells.push_back({&flow, "", "", 0, false, Placement{medium, "gps_fw_2", 0, false}});
    }
    const std::vector<Outcome> outcomes = runCells(cells);
    for (size_t i = 0; i < cells.size(); ++i)
        report(cells[i], outcomes[i]);
}

// ---- headers stored wrong ----

namespace {

// The images of the header cells: one for each kind of file system of a model 202, no value set in
// the settings, so that the images alone decide whether the unit is current.
struct HeaderImages {
    std::vector<uint8_t> fpga = pattern(1500, 11);
    std::vector<uint8_t> app = pattern(2000, 12);
    std::vector<uint8_t> cfg = pattern(600, 13);
    bool write(const QString& path) const {
        BundleWriter w;
        w.addImage(202, 0, devsim::bundleImage("top.rbf", "fpga", 0, fpga));
        w.addImage(202, 0, devsim::bundleImage("app.bin", "mcu", 1, app));
        w.addImage(202, 0, devsim::bundleImage("cfg.ini", "mcu", 2, cfg));
        std::string error;
        return w.write(path.toStdString(), &error);
    }
};

// What the device, read on its own terms, lacks of the header cells' upgrade: empty when it holds
// every image whole, under its name, with headers that hold, and its settings as they were.
std::vector<std::string> headerUpgradeMissing(const devsim::BootloaderSim& device, const HeaderImages& images,
                                              const std::map<std::string, std::string>& settings) {
    std::vector<std::string> missing;
    auto check = [&](size_t medium, int32_t type, const std::string& name,
                     const std::vector<uint8_t>& bytes) {
        const devsim::SimListing listing = device.listing(medium);
        const devsim::SimMedium m = device.medium(medium);
        // An SFS keeps many files: the first of the type is the one the unit uses.
        auto file = std::find_if(listing.files.begin(), listing.files.end(), [&](const devsim::SimFile& f) {
            return listing.kind != devsim::SimFsKind::Sfs || f.type == type;
        });
        if (!listing.valid || file == listing.files.end()) {
            missing.push_back("medium " + std::to_string(medium) +
                              " holds no usable file: " + listing.problem);
            return;
        }
        if ((!name.empty() && file->name != name) || !file->consistent || devsim::readSimFile(m, listing, *file) != bytes)
            missing.push_back("medium " + std::to_string(medium) + " holds " + file->name +
                              (file->consistent ? "" : " (inconsistent)") + ", not " + name + " as written");
    };
    check(0, 1, "top.rbf", images.fpga);
    check(1, 0, "app.bin", images.app);
    check(2, 0, "", images.cfg); // a Onefile keeps the name it holds, whatever it is
    const auto inv = device.invariants();
    if (!inv || !inv->valid || valuesOf(*inv) != settings)
        missing.push_back("the settings are not what they were");
    return missing;
}

struct HeaderCell {
    std::string kind; // "SFS entry", "CodeA header", "Onefile header"
    uint64_t store = 0;
    size_t offset = 0;
    std::string name() const {
        return kind + " byte " + std::to_string(offset) + " (store " + std::to_string(store) + ")";
    }
};

// One cell: the upgrade with --verify while the device stores the header with one byte inverted,
// then two --skip-current runs on the unit as it was left. No run may claim success, or call the
// unit current, unless the device holds the upgrade; a run after a successful one is current.
std::vector<std::string> runHeaderCell(const HeaderCell& cell, const HeaderImages& images,
                                       const std::map<std::string, std::string>& settings) {
    std::vector<std::string> problems;
    QTemporaryDir dir;
    if (!dir.isValid())
        return {"no temporary folder"};
    const QString home = dir.path();
    const QProcessEnvironment env = cellEnvironment(home);
    const QString state = home + "/device.state", firmware = home + "/firmware.fw";
    if (!images.write(firmware))
        return {"firmware file not written"};
    devsim::BootloaderSim::preset(202)->saveStateFile(state.toStdString());
    const std::string flip =
        "flip-stored@store:" + std::to_string(cell.store) + "=" + std::to_string(cell.offset);
    std::string previous;
    for (int run = 1; run <= 3; ++run) {
        QProcess device;
        device.setProcessEnvironment(env);
        QStringList args{"--model", "202", "--state", state, "--tcp", "127.0.0.1:0"};
        if (run == 1)
            args << "--fault" << QString::fromStdString(flip);
        device.start(TOLVEK_DEVSIM_EXE, args);
        QString address;
        while (address.isEmpty() && device.waitForReadyRead(30000)) {
            while (device.canReadLine()) {
                const QString line = QString::fromUtf8(device.readLine()).trimmed();
                if (line.startsWith("serving "))
                    address = line.mid(8);
            }
        }
        if (address.isEmpty())
            return {"the simulator announced no address"};
        QProcess cli;
        cli.setProcessEnvironment(env);
        cli.setWorkingDirectory(home);
        cli.start(TOLVEK_CLI_EXE, {"upload", address, firmware, run == 1 ? "--verify" : "--skip-current",
                                   "--json", "--test-receive-limit-ms", kReceiveLimitMs});
        if (!cli.waitForFinished(kRunLimitMs)) {
            cli.kill();
            cli.waitForFinished(30000);
            problems.push_back("run " + std::to_string(run) + ": no end, a hang");
        }
        device.terminate();
        device.waitForFinished(30000);
        const QStringList lines =
            QString::fromUtf8(cli.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
        std::string outcome = "none";
        std::string reason;
        if (!lines.isEmpty()) {
            const QJsonObject end = QJsonDocument::fromJson(lines.back().toUtf8()).object();
            outcome = end["outcome"].toString().toStdString();
            reason = end["reason"].toString().toStdString();
        }
        const auto held = devsim::BootloaderSim::fromStateFile(state.toStdString());
        const std::vector<std::string> missing = headerUpgradeMissing(*held, images, settings);
        const std::string at =
            "run " + std::to_string(run) + " (" + outcome + (reason.empty() ? "" : ": " + reason) + ")";
        if ((outcome == "done" || outcome == "current") && !missing.empty())
            problems.push_back(at + ": FALSE " + (outcome == "done" ? "SUCCESS" : "CURRENT") + ": " +
                               missing.front());
        if (run == 1 && outcome == "current")
            problems.push_back(at + ": --verify ended current");
        if (run == 3 && previous == "done" && outcome != "current")
            problems.push_back(at + ": not current right after a successful run");
        if (cli.exitStatus() != QProcess::NormalExit)
            problems.push_back(at + ": the front end crashed");
        previous = outcome;
    }
    return problems;
}

} // namespace

// Each byte of each file system's header, stored inverted and acknowledged while the upgrade
// writes it: the CodeA header (size, CRC-32, name, time), the Onefile header (marker, name, size,
// capacity, offset, checksum) and the new file's SFS entry (type, name, blocks, size).
TEST(FaultMatrixHeaders, AHeaderStoredWrongIsNeverSuccessNorCurrent) {
    const HeaderImages images;
    // A clean run served from this process gives the order of the stores and the new entry's place.
    auto clean = devsim::BootloaderSim::preset(202);
    const auto inv = clean->invariants();
    ASSERT_TRUE(inv);
    const std::map<std::string, std::string> settings = valuesOf(*inv);
    {
        QTemporaryDir dir;
        ASSERT_TRUE(images.write(dir.path() + "/firmware.fw"));
        devsim::SimServer server(clean);
        const QString address = QString("tlmx://127.0.0.1:%1").arg(server.listenTcp("127.0.0.1", 0));
        QProcess cli;
        cli.setProcessEnvironment(cellEnvironment(dir.path()));
        cli.setWorkingDirectory(dir.path());
        cli.start(TOLVEK_CLI_EXE, {"upload", address, dir.path() + "/firmware.fw"});
        ASSERT_TRUE(cli.waitForFinished(kRunLimitMs));
        ASSERT_EQ(cli.exitCode(), 0) << cli.readAllStandardOutput().toStdString();
    }
    const std::vector<std::string> cleanMissing = headerUpgradeMissing(*clean, images, settings);
    ASSERT_TRUE(cleanMissing.empty()) << cleanMissing.front();
    const std::vector<devsim::SimPacket> requests = clean->requests();
    uint32_t codeAStores = 0;
    while (devsimtest::storePosition(requests, 1, codeAStores + 1) != 0)
        ++codeAStores;
    const devsim::SimListing sfs = clean->listing(0);
    auto entry = std::find_if(sfs.files.begin(), sfs.files.end(),
                              [](const devsim::SimFile& f) { return f.name == "top.rbf"; });
    ASSERT_NE(entry, sfs.files.end());
    const size_t entryAt = (entry->id & 0xFFFF) * 32;

    std::vector<HeaderCell> cells;
    for (size_t o = 0; o < 32; ++o)
        cells.push_back(
            {"SFS entry", devsimtest::storePosition(requests, 0, 1), entryAt + o}); // the entry goes first
    for (size_t o = 0; o < 52; ++o)
        cells.push_back(
            {"CodeA header", devsimtest::storePosition(requests, 1, codeAStores), o}); // written last
    for (size_t o = 0; o < 32; ++o)
        cells.push_back({"Onefile header", devsimtest::storePosition(requests, 2, 1), o}); // block 0 first
    std::vector<std::vector<std::string>> outcomes(cells.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (unsigned w = 0; w < kWorkers; ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < cells.size(); i = next++)
                outcomes[i] = runHeaderCell(cells[i], images, settings);
        });
    for (std::thread& t : workers)
        t.join();
    for (size_t i = 0; i < cells.size(); ++i) {
        for (const std::string& p : outcomes[i])
            ADD_FAILURE() << cells[i].name() << ": " << p;
    }
}
