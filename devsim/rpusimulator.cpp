/*
 * Plays a device's programming service: requests enter through handle or handleFaulty, answer
 * picks the reply by command byte, and uploads move from m_current to m_staged until a reboot
 * turns them into trial firmware. The flags decide what the next boot does, and a commit
 * afterwards makes the trial permanent. m_state is what gets saved; staged files, the flags since
 * boot and the recorded requests end with the object. One non-recursive mutex guards it all:
 * public operations on the device take it, and the private steps they call expect it held and must
 * not call back into a public one.
 */
#include "devsim/rpusimulator.h"

#include "devsim/simfiles.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>

namespace devsim {

namespace {

constexpr size_t kCreateFileBytes = 28; // sub, medium, kind, 0, size, crc, 16 name bytes
// The sub-command and three bytes that are not looked at, then the offset at 4 and the length at
// 8; the data follows.
constexpr size_t kWriteHeaderBytes = 12;
constexpr size_t kNameBytes = 16;
// Caps the finished uploads kept for inspection; beyond it the oldest is dropped first.
constexpr size_t kMaxUploadsKept = 256;
constexpr uint8_t kInvariantsKind = 2;
// The reset-controller write a device resets itself with: sub-command 2, 4 bytes, address, value.
const std::vector<uint8_t> kResetWrite = {0x02, 0x04, 0x00, 0x00, 0xFD, 0xFF, 0xFF, 0x0D, 0x00, 0x00, 0xA5};

// The caller must have checked that four bytes exist from `at` on. Bytes 10 02 00 00 give 0x210,
// which is 528.
uint32_t u32At(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters. describeFile joins decoded settings with + and so is not
// bound by this.
std::string format(const char* fmt, ...) {
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

SimPacket ack(uint8_t command, uint8_t sub) {
    return SimPacket::withPayload(command, {sub, 0});
}

// Later files replace earlier ones of the same name on the same medium.
void overlay(std::vector<RpuFile>& base, const std::vector<RpuFile>& files) {
    // A replacement takes the old file's position in the list. Kind is not compared, so a file of
    // another kind still replaces its namesake.
    for (const RpuFile& f : files) {
        auto same = std::find_if(base.begin(), base.end(),
                                 [&](const RpuFile& b) { return b.medium == f.medium && b.name == f.name; });
        if (same != base.end())
            *same = f;
        else
            base.push_back(f);
    }
}

// Keeps control characters in a name from breaking up the dump. The cast matters where char is
// signed: bytes from 0x80 up would be negative there and count as below 0x20.
std::string printable(const std::string& name) {
    std::string out;
    for (char c : name)
        out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7F ? '.' : c);
    return out;
}

std::string describeFile(const RpuFile& f) {
    std::string text = format("  medium %u kind %u \"%s\": ", f.medium, f.kind, printable(f.name).c_str());
    if (f.verdict == RpuVerdict::Incomplete)
        text += format("%zu of %u bytes, incomplete", f.bytes.size(), f.announcedSize);
    else
        text += format("%u bytes, CRC-32 %08x (announced %08x), %s", f.announcedSize, f.crc, f.announcedCrc,
                       verdictName(f.verdict));
    if (f.trailer != RpuTrailer::NotChecked)
        text += std::string(", ") + trailerName(f.trailer);
    text += "\n";
    // Settings are decoded even when the CRC did not match; only a file that was cut short is
    // skipped.
    if (f.kind == kInvariantsKind && f.verdict != RpuVerdict::Incomplete) {
        const SimInvariants inv = decodeInvariants(f.bytes);
        for (const auto& kv : inv.values)
            text += "      " + kv.first + " = " + kv.second + "\n";
        if (!inv.problem.empty())
            text += "      (settings stream: " + inv.problem + ")\n";
    }
    return text;
}

std::string describeSet(const char* title, const std::vector<RpuFile>& files) {
    std::string text = format("%s firmware: %zu file(s)\n", title, files.size());
    for (const RpuFile& f : files)
        text += describeFile(f);
    return text;
}

std::string describeRequest(const SimPacket& r) {
    std::string text = format("  %02x", r.command);
    // Twelve bytes show the whole header of a write-data request without its data. A payload of
    // 540 bytes prints its first 12, then "...".
    const size_t head = std::min<size_t>(r.payload.size(), r.command == kRpuSimCmdFiles ? 12 : 4);
    for (size_t i = 0; i < head; ++i)
        text += format(" %02x", r.payload[i]);
    return text + format("%s (%zu bytes)\n", head < r.payload.size() ? " ..." : "", r.payload.size());
}

} // namespace

// A line to the simulator in process whose reopen() can be refused a number of times after a
// reboot: a TCP listener cannot count the attempts that meet its closed port, this line can.
class RpuSimulator::RefusingLine : public tolvekio::IoLine {
public:
    RefusingLine(std::unique_ptr<tolvekio::IoLine> inner, RpuSimulator& sim)
        : m_inner(std::move(inner)), m_sim(sim) {}

    int32_t bytesAvailable() override { return m_inner->bytesAvailable(); }
    int32_t write(const uint8_t* bytes, uint32_t length) override {
        // m_lock must not be held around the inner call: the device may answer inside it, and
        // handle takes that lock itself.
        const int32_t n = m_inner->write(bytes, length);
        linkSettled();
        return n;
    }
    int32_t read(uint8_t* buffer, uint32_t capacity) override {
        const int32_t n = m_inner->read(buffer, capacity);
        linkSettled();
        return n;
    }
    // A refused attempt uses up one refusal and does not reach the inner line. With two refusals
    // left, the third reopen() is the first to get through.
    bool reopen() override { return !m_sim.takeRefusedReconnect() && m_inner->reopen(); }
    bool setSpeed(uint32_t bitsPerSecond) override { return m_inner->setSpeed(bitsPerSecond); }
    void setTimeout(uint32_t timeoutMs) override { m_inner->setTimeout(timeoutMs); }
    void cancel() override { m_inner->cancel(); }

private:
    // Answers come before write returns, and a put-off reboot happens inside a read or a write: a
    // reboot handled in either has already dropped the link when it returns.
    void linkSettled() {
        std::lock_guard<std::mutex> guard(m_sim.m_lock);
        if (m_sim.m_closePending) {
            m_sim.m_closePending = false;
            m_sim.m_changed.notify_all();
        }
    }

    std::unique_ptr<tolvekio::IoLine> m_inner;
    RpuSimulator& m_sim;
};

RpuSimulator::RpuSimulator(RpuState state) : m_state(std::move(state)) {}

std::shared_ptr<RpuSimulator> RpuSimulator::preset(int model) {
    return std::make_shared<RpuSimulator>(makeRpuPreset(model));
}

std::shared_ptr<RpuSimulator> RpuSimulator::fromStateFile(const std::string& path) {
    return std::make_shared<RpuSimulator>(loadRpuStateFile(path));
}

void RpuSimulator::saveStateFile(const std::string& path) const {
    // state() copies under the lock and the file is written after its release, so a slow disk does
    // not hold up answers.
    saveRpuStateFile(state(), path);
}

void RpuSimulator::setRebootMs(uint32_t ms) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The reboot time lies outside m_state, so m_generation stays as it is.
    m_rebootMs = ms;
}

void RpuSimulator::setConfig(const RpuConfig& config) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.config = config;
    ++m_generation;
}

std::unique_ptr<tolvekio::IoLine> RpuSimulator::connectInProcess(SimServer& server) {
    return std::make_unique<RefusingLine>(server.connectInProcess(), *this);
}

bool RpuSimulator::takeRefusedReconnect() {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_refusalsLeft == 0)
        return false;
    --m_refusalsLeft;
    return true;
}

// ---- requests ----

SimPacket RpuSimulator::refuse(const SimPacket& request, RpuRefusal reason) const {
    // An empty payload has no sub-command to echo, so the refusal carries 0.
    const uint8_t sub = request.payload.empty() ? 0 : request.payload[0];
    return SimPacket::withPayload(refusalCommandFor(request.command), {sub, reason});
}

SimPacket RpuSimulator::refusal(const SimPacket& request) const {
    return refuse(request, kRpuRefusedInjected);
}

const std::vector<RequestKind>& RpuSimulator::kinds() {
    // Both reboot forms share one name and therefore one count in the tally. The list is built at
    // the first call and lives until exit, so pointers to its entries stay valid.
    static const std::vector<RequestKind> kinds = {
        {"identify", kRpuSimCmdIdentify, kRpuSimIdentify, false},
        {"session", kRpuSimCmdFiles, kRpuSimSession, false},
        {"create-file", kRpuSimCmdFiles, kRpuSimCreateFile, true},
        {"write-data", kRpuSimCmdFiles, kRpuSimWriteData, true},
        {"set-flags", kRpuSimCmdFiles, kRpuSimSetFlags, true},
        {"reboot", kRpuSimCmdReboot, -1, true},
        {"reboot", kRpuSimCmdMemoryWrite, kResetWrite[0], true},
    };
    return kinds;
}

const std::vector<FaultMode>& RpuSimulator::playedFaults() {
    static const std::vector<FaultMode> own = {FaultMode::NeverReturn, FaultMode::RefuseReconnect,
                                               FaultMode::RebootLate, FaultMode::RebootFast};
    return own;
}

void RpuSimulator::received(const SimPacket& request, const RequestKind* kind) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.push_back(request);
    // A null kind is still recorded and counted. As the tally is saved with the state, each
    // request raises the generation, even one that is then refused.
    m_state.requests.count(kind);
    ++m_generation;
}

std::vector<SimPacket> RpuSimulator::handle(const SimPacket& request, Session& session) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The default plan goes down at once, closes the connection and comes back after m_rebootMs.
    return answer(request, session, RebootPlan());
}

std::vector<SimPacket> RpuSimulator::handleFaulty(const SimPacket& request, Session& session,
                                                  const Fault& fault) {
    std::lock_guard<std::mutex> guard(m_lock);
    RebootPlan plan;
    // The plan matters to reboot requests alone; answer treats other requests the same whatever
    // the fault mode.
    switch (fault.mode) {
    case FaultMode::NeverReturn:
        plan.comesBack = false;
        break;
    case FaultMode::RefuseReconnect:
        plan.refusedReconnects = fault.value;
        break;
    case FaultMode::RebootLate:
        // A value of 0 reboots at once, yet still ends the connection with a reset instead of a
        // close.
        plan.afterMs = fault.value;
        plan.ends = RebootPlan::Ends::Reset;
        break;
    case FaultMode::RebootFast:
        plan.ends = RebootPlan::Ends::Forget;
        plan.fast = true;
        break;
    default:
        break;
    }
    return answer(request, session, plan);
}

std::vector<SimPacket> RpuSimulator::answer(const SimPacket& request, Session& session,
                                            const RebootPlan& plan) {
    const std::vector<uint8_t>& p = request.payload;
    switch (request.command) {
    case kRpuSimCmdIdentify: {
        if (p.size() != 1 || p[0] != kRpuSimIdentify)
            return {refuse(request, kRpuRefusedUnknown)};
        std::vector<uint8_t> answer;
        // Three 32-bit words and a 16-bit subtype, low byte first, make an answer of 14 bytes.
        putU32(answer, m_state.config.firstWord);
        putU32(answer, m_state.config.systemType);
        putU32(answer, m_state.config.versionWord);
        answer.push_back(static_cast<uint8_t>(m_state.config.subtype));
        answer.push_back(static_cast<uint8_t>(m_state.config.subtype >> 8));
        return {SimPacket::withPayload(kRpuSimCmdIdentify, answer)};
    }
    case kRpuSimCmdFiles:
        return {answerFiles(request)};
    case kRpuSimCmdReboot:
        if (p.size() != 1 || p[0] != kRpuSimRebootRequest)
            return {refuse(request, kRpuRefusedUnknown)};
        // A reboot gets no reply, whether it happens now or is put off.
        reboot(session, plan);
        return {};
    case kRpuSimCmdMemoryWrite:
        // The only memory write the service takes is the one to the reset controller.
        if (p != kResetWrite)
            return {refuse(request, kRpuRefusedUnknown)};
        reboot(session, plan);
        return {};
    default:
        return {refuse(request, kRpuRefusedUnknown)};
    }
}

SimPacket RpuSimulator::answerFiles(const SimPacket& request) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.empty())
        return refuse(request, kRpuRefusedMalformed);
    switch (p[0]) {
    case kRpuSimSession:
        // Opening a session leaves no trace in the device: file requests are accepted without one.
        return p.size() == 1 ? ack(kRpuSimCmdFiles, kRpuSimSession) : refuse(request, kRpuRefusedMalformed);
    case kRpuSimCreateFile:
        return createFile(request);
    case kRpuSimWriteData:
        return writeData(request);
    case kRpuSimSetFlags:
        return setFlags(request);
    default:
        return refuse(request, kRpuRefusedUnknown);
    }
}

SimPacket RpuSimulator::createFile(const SimPacket& request) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.size() != kCreateFileBytes)
        return refuse(request, kRpuRefusedMalformed);
    // A new announcement ends an upload still open, which joins m_staged unfinished and counts
    // against the file limit below. If the new file is then refused as too large, no file is open
    // and the next piece meets kRpuRefusedNoFile.
    finishCurrent();
    RpuFile f;
    f.medium = p[1];
    f.kind = p[2];
    f.announcedSize = u32At(p, 4);
    f.announcedCrc = u32At(p, 8);
    const auto nameBegin = p.begin() + 12;
    // The name ends at its first zero byte, or takes all 16 bytes when there is none.
    f.name.assign(nameBegin, std::find(nameBegin, nameBegin + kNameBytes, 0));
    if (f.announcedSize > kRpuSimMaxFileBytes || m_staged.size() >= kRpuSimMaxFiles)
        return refuse(request, kRpuRefusedTooLarge);
    m_nextWireOffset = 0;
    // An empty file has to complete here: writeData refuses pieces of length 0, so nothing later
    // could finish it. A file in m_current therefore still lacks at least one byte.
    if (f.announcedSize == 0) {
        completeFile(f);
        return ack(kRpuSimCmdFiles, kRpuSimCreateFile);
    }
    f.bytes.reserve(f.announcedSize);
    m_current = std::move(f);
    return ack(kRpuSimCmdFiles, kRpuSimCreateFile);
}

SimPacket RpuSimulator::writeData(const SimPacket& request) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.size() < kWriteHeaderBytes)
        return refuse(request, kRpuRefusedMalformed);
    const uint32_t offset = u32At(p, 4);
    const uint32_t length = u32At(p, 8);
    // The length field must equal the bytes after the header: a payload of 540 bytes has to
    // announce 528.
    if (length == 0 || length != p.size() - kWriteHeaderBytes)
        return refuse(request, kRpuRefusedMalformed);
    if (!m_current)
        return refuse(request, kRpuRefusedNoFile);
    // Offsets count bytes as sent, padding included. With padded pieces a 1000-byte file comes as
    // 528 bytes at offset 0, of which 512 are data, then 488 bytes at offset 528.
    if (offset != m_nextWireOffset)
        return refuse(request, kRpuRefusedOrder);

    RpuFile& f = *m_current;
    const size_t remaining = f.announcedSize - f.bytes.size();
    size_t dataBytes = length;
    if (m_state.config.padsPieces()) {
        // This firmware reads every full piece as 512 data bytes and 16 bytes of padding.
        const size_t expectedData = std::min<size_t>(kRpuSimBlock, remaining);
        // A last piece shorter than a block carries no padding. With 488 bytes left, 488 is the
        // one length accepted: 528 is refused as too large, 400 as out of order.
        const size_t expectedWire =
            expectedData == kRpuSimBlock ? kRpuSimBlock + kRpuSimPiecePadding : expectedData;
        if (length != expectedWire)
            return refuse(request, length > expectedWire ? kRpuRefusedTooLarge : kRpuRefusedOrder);
        dataBytes = expectedData;
    } else if (length > remaining) {
        return refuse(request, kRpuRefusedTooLarge);
    }
    // Padding is dropped here, so the CRC taken at the end covers the file's own bytes only.
    f.bytes.insert(f.bytes.end(), p.begin() + kWriteHeaderBytes,
                   p.begin() + static_cast<std::ptrdiff_t>(kWriteHeaderBytes + dataBytes));
    m_nextWireOffset += length;
    if (f.bytes.size() == f.announcedSize) {
        // f refers into m_current, so the file must be moved out before the reset destroys it.
        RpuFile done = std::move(f);
        m_current.reset();
        completeFile(done);
    }
    return ack(kRpuSimCmdFiles, kRpuSimWriteData);
}

SimPacket RpuSimulator::setFlags(const SimPacket& request) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.size() != 2)
        return refuse(request, kRpuRefusedMalformed);
    const uint8_t flags = p[1];
    finishCurrent(); // an upload still open when the flags come is not going to be finished
    if (flags == kRpuFlagBootNew) {
        // Only the latest upload of each name on a medium counts, so sending a broken file again,
        // whole this time, lifts the refusal. A refusal returns before the flags are stored and
        // leaves the earlier value in force. With nothing staged, the flags are accepted.
        const std::vector<RpuFile> firmware = stagedFirmware();
        if (std::any_of(firmware.begin(), firmware.end(), [](const RpuFile& f) { return !f.good(); }))
            return refuse(request, kRpuRefusedState); // never boot a file that did not arrive whole
    }
    // The last value before a reboot wins: 1 followed by 0 leaves the uploaded files unbooted.
    // Values without a special meaning are stored and acknowledged too.
    m_flagsSinceBoot = flags;
    m_state.lastFlags = flags;
    if (flags == kRpuFlagCommit && m_state.boot == RpuBootState::Pending) {
        // installed must move to previous before pending takes its place, or a roll-back would
        // have nothing to return to. The set that was in previous until now is given up.
        m_state.previous = std::move(m_state.installed);
        m_state.installed = std::move(m_state.pending);
        m_state.pending.clear();
        m_state.boot = RpuBootState::Installed;
        m_state.lastBoot += "; committed";
    }
    ++m_generation;
    m_changed.notify_all();
    return ack(kRpuSimCmdFiles, kRpuSimSetFlags);
}

// ---- upload bookkeeping ----

void RpuSimulator::completeFile(RpuFile& file) {
    // The sender does not learn the verdict here: the last piece is acknowledged even when the CRC
    // differs. The mismatch shows when setFlags refuses to boot the file.
    file.crc = rpuCrc32(file.bytes);
    file.verdict = file.crc == file.announcedCrc ? RpuVerdict::Good : RpuVerdict::CrcMismatch;
    file.trailer = file.kind == kRpuSimTrailerKind ? checkRpuTrailer(file.bytes) : RpuTrailer::NotChecked;
    // The copy has to come before the move, which empties `file`. Files with a bad CRC are staged
    // as well, so that the later checks can see them.
    m_staged.push_back(file);
    m_uploads.push_back(std::move(file));
    if (m_uploads.size() > kMaxUploadsKept)
        m_uploads.erase(m_uploads.begin());
}

// Ends an upload that will get no more data. No CRC is computed: the file keeps the verdict it
// started with and joins both lists, where setFlags and boot can find it. Does nothing when no
// file is open.
void RpuSimulator::finishCurrent() {
    if (!m_current)
        return;
    m_staged.push_back(*m_current);
    m_uploads.push_back(std::move(*m_current));
    if (m_uploads.size() > kMaxUploadsKept)
        m_uploads.erase(m_uploads.begin());
    m_current.reset();
}

// Overlaying on an empty list reduces repeated uploads to the last one of each name and medium.
// m_staged itself keeps them all.
std::vector<RpuFile> RpuSimulator::stagedFirmware() const {
    std::vector<RpuFile> files;
    overlay(files, m_staged);
    return files;
}

// ---- reboot ----

void RpuSimulator::reboot(Session& session, const RebootPlan& plan) {
    if (plan.afterMs == 0) {
        restart(session, plan);
        return;
    }
    // Still finishing its flash writes: it answers as before until then. A second request changes
    // nothing; the first one's time stands.
    if (m_lateReboot)
        return;
    m_lateReboot = plan;
    m_lateReboot->afterMs = 0;
    // The steady clock does not jump when the system time is changed, so the delay holds.
    m_lateRebootAt = std::chrono::steady_clock::now() + std::chrono::milliseconds(plan.afterMs);
}

void RpuSimulator::tick(Session& session) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The delay is a minimum: the reboot happens at the first tick once its time has come.
    if (!m_lateReboot || std::chrono::steady_clock::now() < m_lateRebootAt)
        return;
    // Copied, because the reset on the next line destroys the stored plan.
    const RebootPlan plan = *m_lateReboot;
    m_lateReboot.reset();
    restart(session, plan);
}

void RpuSimulator::restart(Session& session, const RebootPlan& plan) {
    // The order matters. An open upload must be staged first so that boot sees it as broken, and
    // boot reads the staged files and the flags, so both are cleared only after it.
    finishCurrent();
    boot();
    m_staged.clear();
    m_flagsSinceBoot.reset();
    m_nextWireOffset = 0;
    ++m_reboots;
    // Holds waitForReboot back until the link is down. A forgotten connection stays open, so
    // waiting for its end could use up the whole limit.
    m_closePending = session.hasConnection() && plan.ends != RebootPlan::Ends::Forget;
    m_refusalsLeft = plan.refusedReconnects;
    switch (plan.ends) {
    case RebootPlan::Ends::Close:
        session.closeAfterReply();
        break;
    case RebootPlan::Ends::Reset:
        session.resetConnection();
        break;
    case RebootPlan::Ends::Forget:
        session.forgetConnection();
        break;
    }
    // A fast reboot can only shorten the absence: a reboot time of 0 stays 0.
    const uint32_t away = plan.fast ? std::min(m_rebootMs, kRebootFastMs) : m_rebootMs;
    session.suspendAccepting(plan.comesBack ? away : Session::kNever);
    ++m_generation;
    m_changed.notify_all();
}

// Chooses the firmware from the flags set since the last boot, the staged files and whether a
// trial is running. When no flags were set, the empty optional equals none of the constants, so it
// is not mistaken for kRpuFlagCommit, which is 0. New files are considered before a running trial,
// so an upload made during a trial can start another one.
void RpuSimulator::boot() {
    RpuState& s = m_state;
    ++s.bootCount;
    const std::vector<RpuFile> staged = stagedFirmware();
    // all_of is true for an empty list, hence the separate empty() tests below.
    const bool stagedGood =
        std::all_of(staged.begin(), staged.end(), [](const RpuFile& f) { return f.good(); });
    if (m_flagsSinceBoot == kRpuFlagBootNew && !staged.empty() && !stagedGood) {
        // Something arrived broken after the flags were set: keep running what is known to work.
        s.pending.clear();
        s.boot = RpuBootState::Installed;
        s.lastBoot = "the uploaded firmware failed its checks: kept the installed firmware";
    } else if (m_flagsSinceBoot == kRpuFlagBootNew && !staged.empty()) {
        // The trial firmware: what is installed, with the uploaded files added or replaced.
        s.pending = s.installed;
        // With A and B installed, uploading a new B and C gives a trial of A, new B and C.
        // installed keeps the old B until a commit, and an earlier uncommitted trial is lost.
        overlay(s.pending, staged);
        s.boot = RpuBootState::Pending;
        s.lastBoot = format("booted the uploaded firmware on trial (%zu new file(s))", staged.size());
    } else if (m_flagsSinceBoot == kRpuFlagRollBack) {
        // Dropping a trial leaves previous untouched, so a further roll-back can still use it.
        // Without a trial the device steps back to the previous set.
        if (s.boot == RpuBootState::Pending) {
            s.pending.clear();
            s.boot = RpuBootState::Installed;
            s.lastBoot = "rolled back: the trial firmware was dropped";
        } else if (!s.previous.empty()) {
            s.installed = std::move(s.previous);
            // There is one step back at most: a second roll-back finds previous empty and changes
            // no firmware.
            s.previous.clear();
            s.lastBoot = "rolled back to the previous firmware";
        } else {
            s.lastBoot = "roll-back asked, but there is no previous firmware";
        }
    } else if (s.boot == RpuBootState::Pending) {
        // A trial that was never committed does not survive a restart.
        s.pending.clear();
        s.boot = RpuBootState::Installed;
        s.lastBoot = "the trial firmware was not committed: back to the installed firmware";
    } else {
        s.lastBoot = "restarted";
    }
}

void RpuSimulator::connectionClosed() {
    std::lock_guard<std::mutex> guard(m_lock);
    finishCurrent(); // the tool cannot continue an upload on another connection
    // With the link gone, waitForReboot may return. Files that arrived complete stay in m_staged,
    // so another connection can still set the flags for them.
    m_closePending = false;
    m_changed.notify_all();
}

// ---- inspection ----

RpuState RpuSimulator::state() const {
    // The copy is made before the guard releases the lock, so callers never hold a reference into
    // changing state. The getters below work the same way.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

RpuConfig RpuSimulator::config() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.config;
}

RpuBootState RpuSimulator::bootState() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.boot;
}

std::vector<RpuFile> RpuSimulator::installed() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.installed;
}

std::vector<RpuFile> RpuSimulator::pending() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.pending;
}

std::vector<RpuFile> RpuSimulator::previous() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.previous;
}

std::vector<RpuFile> RpuSimulator::running() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.running();
}

std::vector<RpuFile> RpuSimulator::staged() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_staged;
}

std::vector<RpuFile> RpuSimulator::uploads() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::vector<RpuFile> out = m_uploads;
    if (m_current)
        out.push_back(*m_current);
    return out;
}

int RpuSimulator::lastFlags() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.lastFlags;
}

uint32_t RpuSimulator::rebootCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reboots;
}

bool RpuSimulator::waitForReboot(uint32_t count, uint32_t limitMs) const {
    std::unique_lock<std::mutex> guard(m_lock);
    // `count` is the total since the object was made, not a number of further reboots. Waiting
    // releases m_lock so that the server's thread can handle the reboot, and the condition is
    // tested again after each wake-up, since other changes notify too.
    return m_changed.wait_for(guard, std::chrono::milliseconds(limitMs),
                              [&] { return m_reboots >= count && !m_closePending; });
}

std::vector<SimPacket> RpuSimulator::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void RpuSimulator::clearRequests() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Empties the list only; the tally in m_state keeps its counts.
    m_requests.clear();
}

RequestTally RpuSimulator::tally() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.requests;
}

uint64_t RpuSimulator::generation() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_generation;
}

std::string RpuSimulator::dump(bool withRequests) const {
    // The lock is held throughout, so the report shows a single moment. Members are read directly,
    // because calling state() or uploads() here would lock the same mutex twice.
    std::lock_guard<std::mutex> guard(m_lock);
    const RpuState& s = m_state;
    const RpuConfig& c = s.config;
    std::string text =
        format("remote-programming service, model %d (%s)\n", c.model, printable(c.name).c_str());
    text +=
        format("system type %u (0x%x), subtype %u, version word 0x%08x, %s\n", c.systemType, c.systemType,
               c.subtype, c.versionWord, c.padsPieces() ? "pieces padded to 528 bytes" : "pieces unpadded");
    text += format("boot state: %s; boots: %u; last boot: %s\n", bootStateName(s.boot), s.bootCount,
                   s.lastBoot.c_str());
    text += "received since the state was made: " + s.requests.text() + "\n";
    // kRpuNoFlags keeps "never set" apart from flags 0, which is a commit.
    text +=
        s.lastFlags == kRpuNoFlags ? std::string("flags: none set\n") : format("flags: %d\n", s.lastFlags);
    text += describeSet("installed", s.installed);
    text += describeSet("pending", s.pending);
    text += describeSet("previous", s.previous);
    text += format("uploads since start: %zu\n", m_uploads.size() + (m_current ? 1 : 0));
    for (const RpuFile& f : m_uploads)
        text += describeFile(f);
    if (m_current)
        text += describeFile(*m_current);
    // Unlike the uploads above, this list is emptied by each restart. It counts repeated and
    // broken uploads too, so a trial may take in fewer files than shown here.
    text += format("waiting for the next boot: %zu file(s)\n", m_staged.size());
    if (withRequests) {
        text += format("requests: %zu\n", m_requests.size());
        for (const SimPacket& r : m_requests)
            text += describeRequest(r);
    }
    return text;
}

} // namespace devsim
