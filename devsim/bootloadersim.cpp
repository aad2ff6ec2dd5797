/*
 * Plays the device's side of the bootloader protocol on a DeviceState held in memory. handle()
 * passes a request to the answer function for its command, which checks the payload, reads or
 * changes the state and returns one packet: the answer, or a refusal with a reason byte. Block
 * data moves in two steps: a buffer write fills the medium's buffer and a store copies that buffer
 * into a block, while load and buffer read go the other way. One mutex guards state, buffers and
 * request log; the answer functions and fitBuffers() leave locking to their callers.
 */
#include "devsim/bootloadersim.h"

#include "devsim/simcrc.h"

#include "tolvekio/bytereader.h"
#include "tolvekio/bytewriter.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>

namespace devsim {

using tolvekio::ByteReader;
using tolvekio::ByteWriter;

namespace {

// A file counts as the invariants only when it has this type as well as the name "invariants".
constexpr uint8_t kTypeInvariants = 2;

// Little-endian: the bytes 34 12 give 0x1234. There is no length check here, so callers must have
// made sure that at + 1 lies inside the payload.
uint16_t u16At(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint16_t>(p[at] | p[at + 1] << 8);
}

// Little-endian like u16At(), with the same duty on the caller. Each byte is widened before its
// shift, because a high byte of 0x80 or more shifted by 24 would not fit a signed int.
uint32_t u32At(const std::vector<uint8_t>& p, size_t at) {
    return static_cast<uint32_t>(p[at]) | static_cast<uint32_t>(p[at + 1]) << 8 |
           static_cast<uint32_t>(p[at + 2]) << 16 | static_cast<uint32_t>(p[at + 3]) << 24;
}

SimPacket ack(uint8_t command) {
    return SimPacket::withPayload(command, {});
}

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
    // Longer text is cut to 511 characters and the terminator, so fields without a length limit
    // are better streamed directly, as dump() does with the device name.
    char buf[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

// One line per request: command, the sub-command bytes that name it, the payload length.
std::string describeRequest(const SimPacket& r) {
    const std::vector<uint8_t>& p = r.payload;
    std::string text = format("%02x", r.command);
    size_t head = 0;
    switch (r.command) {
    case kCmdBuffer:
        // An erase is named by medium and sub-command alone; the other buffer requests add four
        // bytes, an offset and a count or a block number. A write of 512 bytes has a payload of
        // 518 and is shown as six bytes and "+512 bytes".
        head = p.size() >= 2 && p[1] == kMediumErase ? 2 : 6;
        break;
    case kCmdInfo:
        head = 2;
        break;
    case kCmdSpeed:
        head = 5;
        break;
    case kCmdSecure:
        head = 2;
        break;
    default:
        head = 4;
    }
    // A truncated request may be shorter than its usual head, and the iterators below must not run
    // past its end.
    head = std::min(head, p.size());
    if (head > 0)
        text +=
            " " + hexBytes(std::vector<uint8_t>(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(head)));
    if (p.size() > head)
        text += format(" +%zu bytes", p.size() - head);
    return text;
}

} // namespace

// The buffers have to exist before the first request, since answerBuffer() checks the medium
// number against the media list only and then uses it to index m_buffers.
BootloaderSim::BootloaderSim(DeviceState state) : m_state(std::move(state)) {
    fitBuffers();
}

std::shared_ptr<BootloaderSim> BootloaderSim::preset(int model, const PresetOptions& options) {
    return std::make_shared<BootloaderSim>(makePreset(model, options));
}

std::shared_ptr<BootloaderSim> BootloaderSim::fromStateFile(const std::string& path) {
    return std::make_shared<BootloaderSim>(loadStateFile(path));
}

// state() returns a copy and gives up the lock before the file is written, so a slow disk does not
// hold up requests.
void BootloaderSim::saveStateFile(const std::string& path) const {
    devsim::saveStateFile(state(), path);
}

// Keeps one buffer per medium, exactly one block long; the range checks in answerBuffer() compare
// with blockSize and rely on this. Bytes already in a buffer survive, new ones are zero. Must run
// again whenever the media or their block sizes change.
void BootloaderSim::fitBuffers() {
    m_buffers.resize(m_state.media.size());
    for (size_t i = 0; i < m_state.media.size(); ++i)
        m_buffers[i].resize(m_state.media[i].blockSize, 0);
}

SimPacket BootloaderSim::refuse(const SimPacket& request, RefusalReason reason) const {
    return SimPacket::withPayload(refusalCommandFor(request.command), {static_cast<uint8_t>(reason)});
}

SimPacket BootloaderSim::refusal(const SimPacket& request) const {
    return refuse(request, kRefusedInjected);
}

const std::vector<RequestKind>& BootloaderSim::kinds() {
    static const std::vector<RequestKind> kinds = {
        {"features", kCmdInfo, kInfoFeatures, false},     {"media-list", kCmdInfo, kInfoMediaList, false},
        {"medium-info", kCmdInfo, kInfoMedium, false},    {"identify", kCmdInfo, kInfoIdentification, false},
        {"speed-list", kCmdSpeed, kSpeedList, false},     {"speed-set", kCmdSpeed, kSpeedSet, false},
        {"buffer-write", kCmdBuffer, kBufferWrite, true}, {"buffer-read", kCmdBuffer, kBufferRead, false},
        {"store", kCmdBuffer, kBufferStore, true},        {"load", kCmdBuffer, kBufferLoad, false},
        {"erase", kCmdBuffer, kMediumErase, true},        {"secure-start", kCmdSecure, kSecureStart, true},
        {"secure-block", kCmdSecure, kSecureBlock, true}, {"secure-end", kCmdSecure, kSecureEnd, true},
    };
    return kinds;
}

// Names the faults that handleFaulty() acts out on the stored data. A mode added here needs its
// own branch there, or it would be answered like a normal request.
const std::vector<FaultMode>& BootloaderSim::playedFaults() {
    static const std::vector<FaultMode> own = {FaultMode::FlipStored};
    return own;
}

// Logs the request in full and adds it to the tally. The tally belongs to the saved state, the log
// does not, and because the tally changed the generation moves even for a request that is refused
// later.
void BootloaderSim::received(const SimPacket& request, const RequestKind* kind) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_requests.push_back(request);
    m_state.requests.count(kind);
    ++m_generation;
}

std::vector<SimPacket> BootloaderSim::handleFaulty(const SimPacket& request, Session& session,
                                                   const Fault& fault) {
    // handle() takes m_lock itself and std::mutex cannot be locked twice by one thread, so this
    // hand-over must come before the guard below.
    if (fault.mode != FaultMode::FlipStored || request.command != kCmdBuffer)
        return handle(request, session);
    // The lock spans the store and the flip, so no reader can see the block with its correct
    // contents in between.
    std::lock_guard<std::mutex> guard(m_lock);
    const SimPacket answer = answerBuffer(request);
    const std::vector<uint8_t>& p = request.payload;
    // Only a store the device took can go wrong silently; a refused one stays refused.
    if (answer.command == kCmdBuffer && p.size() >= 6 && p[1] == kBufferStore) {
        // The acknowledgement proves that answerBuffer() found the medium and the block number in
        // range, so both can be used here without another check.
        SimMedium& m = m_state.media[p[0]];
        // The remainder keeps the offset inside the block just stored, and a block size of zero
        // would make it a division by zero. With 512-byte blocks, block 3 and value 1000 the byte
        // is 3 * 512 + 488 = 2024. Inverting all its bits guarantees that it differs from what was
        // sent.
        if (m.blockSize != 0) {
            const size_t at = static_cast<size_t>(u32At(p, 2)) * m.blockSize + fault.value % m.blockSize;
            m.bytes[at] = static_cast<uint8_t>(~m.bytes[at]);
        }
    }
    return {answer};
}

// Buffer requests start with the medium number and have the sub-command second; the other commands
// have it first. A payload too short to hold it gives -1, which no byte can equal.
int BootloaderSim::subCommandOf(const SimPacket& request) const {
    const size_t at = request.command == kCmdBuffer ? 1 : 0;
    return request.payload.size() > at ? request.payload[at] : -1;
}

std::vector<SimPacket> BootloaderSim::handle(const SimPacket& request, Session& session) {
    std::lock_guard<std::mutex> guard(m_lock);
    switch (request.command) {
    case kCmdInfo:
        return {answerInfo(request)};
    case kCmdSpeed:
        return {answerSpeed(request, session)};
    case kCmdBuffer:
        return {answerBuffer(request)};
    case kCmdSecure:
        // A standard bootloader answers secure commands just as it answers a command it has never
        // heard of, so the break leads to the same refusal.
        if (m_state.config.secure)
            return {answerSecure(request)};
        break;
    default:
        break;
    }
    return {refuse(request, kRefusedUnknownRequest)};
}

SimPacket BootloaderSim::answerInfo(const SimPacket& request) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.empty())
        return refuse(request, kRefusedMalformed);
    const DeviceConfig& c = m_state.config;
    ByteWriter w(1);
    switch (p[0]) {
    case kInfoFeatures:
        w.writeU32(c.bootloaderVersion);
        w.writeU8(c.featuresKind);
        // The feature word is present only for kind 1; for other kinds the answer ends after the
        // kind byte.
        if (c.featuresKind == 1)
            w.writeU32(c.features);
        break;
    case kInfoMediaList: {
        const int32_t actual = static_cast<int32_t>(m_state.media.size());
        // The configuration can make the device announce a wrong number of media. Only entries
        // that exist are written: with 5 announced and 2 present, the answer says 5 and two
        // entries follow; a negative count is followed by none.
        const int32_t count = c.announcedMediaCount == kAnnounceActualCount ? actual : c.announcedMediaCount;
        w.writeU32(c.bootloaderVersion);
        w.writeU32(static_cast<uint32_t>(count));
        for (int32_t i = 0; i < std::min(count, actual); ++i) {
            const SimMedium& m = m_state.media[static_cast<size_t>(i)];
            w.writeU32(m.type);
            w.writeU32(m.blockSize);
            w.writeU32(m.blockCount);
            w.writeU32(0);
        }
        break;
    }
    case kInfoMedium:
        // The byte names a medium by its place in the media list.
        if (p.size() < 2)
            return refuse(request, kRefusedMalformed);
        if (p[1] >= m_state.media.size())
            return refuse(request, kRefusedNoMedium);
        if (m_state.media[p[1]].info.size() > kMaxBlockSize)
            return refuse(request, kRefusedOutOfRange); // more than one packet can carry
        w.writeBytes(m_state.media[p[1]].info);
        break;
    case kInfoIdentification:
        w.writeU32(c.bootloaderVersion);
        w.writeU32(c.systemType);
        w.writeU32(c.versionWord);
        w.writeU16(c.subtype);
        break;
    default:
        return refuse(request, kRefusedUnknownRequest);
    }
    return SimPacket::withPayload(kCmdInfo, w.bytes());
}

SimPacket BootloaderSim::answerSpeed(const SimPacket& request, Session& session) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.empty())
        return refuse(request, kRefusedMalformed);
    const std::vector<uint32_t>& speeds = m_state.config.speeds;
    if (p[0] == kSpeedList) {
        ByteWriter w(1);
        // The count travels in one byte. parseSpeeds() keeps to that, but a configuration from
        // elsewhere may hold more, and the rest is then left out.
        const size_t n = std::min<size_t>(speeds.size(), 255);
        w.writeU8(0);
        w.writeU8(static_cast<uint8_t>(n));
        for (size_t i = 0; i < n; ++i)
            w.writeU32(speeds[i]);
        return SimPacket::withPayload(kCmdSpeed, w.bytes());
    }
    if (p[0] == kSpeedSet) {
        if (p.size() < 5)
            return refuse(request, kRefusedMalformed);
        // The rate follows the sub-command byte, so 00 c2 01 00 asks for 115200.
        const uint32_t rate = u32At(p, 1);
        // Only a rate that is exactly in the list is accepted; a refusal leaves the session and
        // m_agreedBitRate as they were.
        if (std::find(speeds.begin(), speeds.end(), rate) == speeds.end())
            return refuse(request, kRefusedSpeed);
        m_agreedBitRate = rate;
        session.setBitRate(rate);
        return ack(kCmdSpeed);
    }
    return refuse(request, kRefusedUnknownRequest);
}

SimPacket BootloaderSim::answerBuffer(const SimPacket& request) {
    // Payloads may carry zero padding behind their fields (lines that align payloads), so only a
    // payload shorter than its fields is malformed.
    const std::vector<uint8_t>& p = request.payload;
    if (p.size() < 2)
        return refuse(request, kRefusedMalformed);
    if (p[0] >= m_state.media.size())
        return refuse(request, kRefusedNoMedium);
    SimMedium& m = m_state.media[p[0]];
    std::vector<uint8_t>& buffer = m_buffers[p[0]];
    const uint8_t sub = p[1];
    switch (sub) {
    case kBufferWrite:
    case kBufferRead: {
        if (p.size() < 6)
            return refuse(request, kRefusedMalformed);
        // Both fields are 16 bits wide and are added as 32-bit values, so the sum cannot wrap.
        // With 512-byte blocks, offset 500 and count 12 just fit, while count 13 is refused.
        const uint32_t offset = u16At(p, 2);
        const uint32_t count = u16At(p, 4);
        if (offset + count > m.blockSize)
            return refuse(request, kRefusedOutOfRange);
        // A read carries no data, so it is answered before the check that the payload holds
        // `count` bytes.
        if (sub == kBufferRead)
            return SimPacket::withPayload(
                kCmdBuffer, std::vector<uint8_t>(buffer.begin() + offset, buffer.begin() + offset + count));
        if (p.size() < 6 + static_cast<size_t>(count))
            return refuse(request, kRefusedMalformed);
        std::copy(p.begin() + 6, p.begin() + 6 + count, buffer.begin() + offset);
        return ack(kCmdBuffer);
    }
    case kBufferStore:
    case kBufferLoad: {
        if (p.size() < 6)
            return refuse(request, kRefusedMalformed);
        const uint32_t b = u32At(p, 2);
        if (b >= m.blockCount)
            return refuse(request, kRefusedOutOfRange);
        // Widened before multiplying, because the byte position on a large medium can exceed 32
        // bits. The copies below rely on m.bytes being blockSize * blockCount long, which modify()
        // restores after each change.
        const size_t at = static_cast<size_t>(b) * m.blockSize;
        // A store writes the whole buffer, including bytes left from earlier writes, so a short
        // write followed by a store does not leave the rest of the block untouched. A load changes
        // only the buffer, which is not part of the saved state, so it does not move the
        // generation.
        if (sub == kBufferStore) {
            std::copy(buffer.begin(), buffer.end(), m.bytes.begin() + static_cast<std::ptrdiff_t>(at));
            ++m_generation;
        } else {
            std::copy(m.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                      m.bytes.begin() + static_cast<std::ptrdiff_t>(at + m.blockSize), buffer.begin());
        }
        return ack(kCmdBuffer);
    }
    case kMediumErase:
        // Clears the blocks only; the medium's buffer keeps its bytes and can still be stored
        // afterwards.
        std::fill(m.bytes.begin(), m.bytes.end(), kErasedByte);
        ++m_generation;
        return ack(kCmdBuffer);
    default:
        return refuse(request, kRefusedUnknownRequest);
    }
}

SimPacket BootloaderSim::answerSecure(const SimPacket& request) {
    const std::vector<uint8_t>& p = request.payload;
    if (p.empty())
        return refuse(request, kRefusedMalformed);
    switch (p[0]) {
    case kSecureStart: {
        // Sub-command, file number, fourteen reserved bytes, then key, iv and hash without length
        // prefixes: their sizes are the device's own. Bytes past them are padding.
        if (p.size() < 16)
            return refuse(request, kRefusedMalformed);
        const DeviceConfig& c = m_state.config;
        SecureFile f;
        f.number = p[1];
        size_t at = 16;
        // Takes up to n bytes and moves `at` past them. A short payload is not refused but yields
        // shorter fields: with sizes 16, 16 and 32 and a payload of 60 bytes, key and iv are
        // complete and the hash gets 12. The size check above keeps p.size() - at from wrapping,
        // and `at` never passes the end.
        auto take = [&](uint32_t n) {
            const size_t k = std::min<size_t>(n, p.size() - at);
            std::vector<uint8_t> out(p.begin() + static_cast<std::ptrdiff_t>(at),
                                     p.begin() + static_cast<std::ptrdiff_t>(at + k));
            at += k;
            return out;
        };
        // The order of these three calls is the order of the fields in the payload, since each
        // continues where the one before stopped.
        f.key = take(c.secureKeyBytes);
        f.iv = take(c.secureIvBytes);
        f.hash = take(c.secureHashBytes);
        // A new announcement abandons a file still open; it stays recorded as incomplete.
        m_state.secureFiles.push_back(std::move(f));
        m_fileOpen = true;
        ++m_generation;
        return ack(kCmdSecure);
    }
    case kSecureBlock: {
        // m_fileOpen also vouches for back(): it is set only after a file was added, and modify()
        // clears it when the list becomes empty.
        if (!m_fileOpen)
            return refuse(request, kRefusedState);
        SecureFile& f = m_state.secureFiles.back();
        // Everything behind the sub-command byte is file data, appended in order of arrival as
        // there is no position to sort by. A request with no data still counts as a block.
        f.bytes.insert(f.bytes.end(), p.begin() + 1, p.end());
        ++f.blocks;
        ++m_generation;
        return ack(kCmdSecure);
    }
    case kSecureEnd:
        if (!m_fileOpen)
            return refuse(request, kRefusedState);
        // Closing only marks the file; the hash from the announcement is kept for the report and
        // not compared with the bytes.
        m_state.secureFiles.back().complete = true;
        m_fileOpen = false;
        ++m_generation;
        return ack(kCmdSecure);
    default:
        return refuse(request, kRefusedUnknownRequest);
    }
}

// ---- inspection ----

DeviceState BootloaderSim::state() const {
    // Returns a copy, so the caller can look at it for as long as it likes while requests go on
    // changing the device.
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state;
}

DeviceConfig BootloaderSim::config() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.config;
}

size_t BootloaderSim::mediumCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.media.size();
}

SimMedium BootloaderSim::medium(size_t index) const {
    std::lock_guard<std::mutex> guard(m_lock);
    // at() throws std::out_of_range for an index that does not exist, unlike block(), buffer() and
    // listing(), which return an empty result.
    return m_state.media.at(index);
}

std::vector<uint8_t> BootloaderSim::block(size_t medium, uint32_t b) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (medium >= m_state.media.size())
        return {};
    return m_state.media[medium].block(b);
}

std::vector<uint8_t> BootloaderSim::buffer(size_t medium) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (medium >= m_buffers.size())
        return {};
    return m_buffers[medium];
}

SimListing BootloaderSim::listing(size_t medium) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (medium >= m_state.media.size())
        return SimListing();
    return listMedium(m_state.media[medium]);
}

std::optional<std::vector<uint8_t>> BootloaderSim::readFile(size_t medium, const std::string& name) const {
    std::lock_guard<std::mutex> guard(m_lock);
    if (medium >= m_state.media.size())
        return std::nullopt;
    const SimMedium& m = m_state.media[medium];
    // Listing and reading happen under one lock, so the file's place on the medium still holds
    // when its bytes are fetched.
    const SimListing l = listMedium(m);
    // The first file of that name decides. An empty result can mean that there is no such medium,
    // no such file, or that the file found could not be read.
    for (const SimFile& f : l.files)
        if (f.name == name)
            return readSimFile(m, l, f);
    return std::nullopt;
}

// Searches the media in order and stops at the first match. No result means that no SFS medium has
// the file; a file that is there but cannot be read gives a result with `problem` set, so callers
// can tell the two apart.
std::optional<SimInvariants> BootloaderSim::invariants() const {
    std::lock_guard<std::mutex> guard(m_lock);
    for (const SimMedium& m : m_state.media) {
        const SimListing l = listMedium(m);
        if (l.kind != SimFsKind::Sfs)
            continue;
        for (const SimFile& f : l.files) {
            if (f.name != "invariants" || f.type != kTypeInvariants)
                continue;
            const std::optional<std::vector<uint8_t>> bytes = readSimFile(m, l, f);
            if (!bytes) {
                SimInvariants broken;
                broken.problem = "the file lies outside its medium";
                return broken;
            }
            return decodeInvariants(*bytes);
        }
    }
    return std::nullopt;
}

std::vector<SecureFile> BootloaderSim::secureFiles() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.secureFiles;
}

std::vector<SimPacket> BootloaderSim::requests() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_requests;
}

void BootloaderSim::clearRequests() {
    std::lock_guard<std::mutex> guard(m_lock);
    // Empties the log only; the tally in the state goes on counting.
    m_requests.clear();
}

RequestTally BootloaderSim::tally() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_state.requests;
}

// Meant for comparing two readings to see whether something changed. The difference is not a
// number of requests: a store that was recorded by received() and then carried out moves it twice.
uint64_t BootloaderSim::generation() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_generation;
}

uint32_t BootloaderSim::agreedBitRate() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_agreedBitRate;
}

void BootloaderSim::setConfig(const DeviceConfig& config) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_state.config = config;
}

// Lets a caller edit the whole state in one step and then repairs what depends on it. `change`
// runs with the lock held, so it must not call methods of this object that lock, such as state()
// or config().
void BootloaderSim::modify(const std::function<void(DeviceState&)>& change) {
    std::lock_guard<std::mutex> guard(m_lock);
    change(m_state);
    for (SimMedium& m : m_state.media) // keep every medium's bytes matching its shape
        m.bytes.resize(static_cast<size_t>(m.blockSize) * m.blockCount, kErasedByte);
    // Without this, a later secure block would call back() on an empty list.
    if (m_state.secureFiles.empty())
        m_fileOpen = false;
    // Has to follow the change, which may have added or removed media or given them another block
    // size.
    fitBuffers();
    ++m_generation;
}

// ---- report ----

std::string BootloaderSim::dump(bool withRequests) const {
    // Held for the whole report so that its parts agree. That is also why the members are read
    // directly here: state() or invariants() would try to lock again.
    std::lock_guard<std::mutex> guard(m_lock);
    std::ostringstream out;
    const DeviceConfig& c = m_state.config;
    out << format("device: model %d", c.model);
    if (!c.name.empty())
        out << " (" << c.name << ")";
    out << format(", system type 0x%08x, subtype %u, version word 0x%08x, %s bootloader\n", c.systemType,
                  c.subtype, c.versionWord, c.secure ? "secure" : "standard");
    out << format("features: kind %u, 0x%08x\n", c.featuresKind, c.features);
    out << "speeds:";
    for (uint32_t s : c.speeds)
        out << " " << s;
    out << (c.speeds.empty() ? " none\n" : "\n");
    if (c.announcedMediaCount != kAnnounceActualCount)
        out << format("media list announces %d media\n", c.announcedMediaCount);
    out << "received since the state was made: " << m_state.requests.text() << "\n";

    for (size_t i = 0; i < m_state.media.size(); ++i) {
        const SimMedium& m = m_state.media[i];
        const SimListing l = listMedium(m);
        out << format("medium %zu: type 0x%08x (%s), %u blocks of %u bytes, info %s\n", i, m.type,
                      fsKindName(l.kind), m.blockCount, m.blockSize, hexBytes(m.info, 32).c_str());
        if (l.kind == SimFsKind::None)
            continue;
        if (!l.valid) {
            out << "  no valid " << fsKindName(l.kind) << ": " << l.problem << "\n";
            continue;
        }
        if (l.kind == SimFsKind::Sfs)
            out << format("  SFS, AT blocks %u-%u, %zu files\n", l.firstAtBlock, l.lastAtBlock,
                          l.files.size());
        else if (l.kind == SimFsKind::CodeA)
            out << format("  CodeA, header block %u, %s\n", l.headerBlock,
                          l.files.empty() ? "no image" : "one image");
        else
            out << format("  Onefile, %s\n", l.files.empty() ? "no file" : "one file");
        for (const SimFile& f : l.files) {
            const std::optional<std::vector<uint8_t>> bytes = readSimFile(m, l, f);
            out << format("    %08x type %3d  %-15s size %8u capacity %8llu first block %u", f.id, f.type,
                          f.name.c_str(), f.size, static_cast<unsigned long long>(f.capacity), f.firstBlock);
            // A file whose bytes cannot be read is still listed, just without a checksum.
            if (bytes)
                out << format(" crc32 %08x", crc32Of(*bytes));
            if (l.kind == SimFsKind::CodeA) {
                const std::time_t t = f.time;
                char when[32] = "";
                std::tm tm{};
                // If the time cannot be converted, `when` stays empty and the line is printed
                // without a date.
                if (gmtime_r(&t, &tm))
                    std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
                out << format(" written %s UTC", when);
            }
            out << (f.consistent ? "\n" : "  INCONSISTENT\n");
            if (l.kind == SimFsKind::Sfs && f.name == "invariants" && f.type == kTypeInvariants && bytes) {
                const SimInvariants inv = decodeInvariants(*bytes);
                for (const SimChunk& ch : inv.chunks)
                    out << format("      chunk %s v%u, %u bytes%s\n", tagText(ch.tag).c_str(), ch.version,
                                  ch.length, ch.checksumOk ? "" : ", bad checksum");
                // Chunks and values are printed even when the stream is not valid, so whatever was
                // decoded stays visible above the problem.
                for (const auto& kv : inv.values)
                    out << "      " << kv.first << " = " << kv.second << "\n";
                if (!inv.valid)
                    out << "      not a valid chunk stream: " << inv.problem << "\n";
            }
        }
        // A listing can be valid and still carry remarks; the text for an invalid one was printed
        // above, before its `continue`.
        if (!l.problem.empty())
            out << "  problems: " << l.problem << "\n";
    }

    // Recorded files are shown even if the device is no longer configured as secure.
    if (c.secure || !m_state.secureFiles.empty()) {
        out << format("secure files: %zu\n", m_state.secureFiles.size());
        for (const SecureFile& f : m_state.secureFiles) {
            // Key material is shown by its length only.
            out << format(
                "  file %u: %zu bytes in %u blocks, crc32 %08x, key %zu bytes, iv %zu bytes, hash %s, %s\n",
                f.number, f.bytes.size(), f.blocks, crc32Of(f.bytes), f.key.size(), f.iv.size(),
                hexBytes(f.hash, SIZE_MAX, '\0').c_str(), f.complete ? "complete" : "not closed");
        }
    }

    if (withRequests) {
        out << format("requests: %zu\n", m_requests.size());
        // Runs of alike requests (a block upload) are folded into one line.
        std::string last;
        size_t repeat = 0;
        // Prints the run collected so far. With repeat at 0, before the first request, it prints
        // nothing, so the loop needs no special first step.
        auto flush = [&] {
            if (repeat == 1)
                out << "  " << last << "\n";
            else if (repeat > 1)
                out << "  " << last << format("  (x%zu)", repeat) << "\n";
        };
        for (const SimPacket& r : m_requests) {
            // Store and load lines get "<block>" in place of the block number, which would make
            // each line different. Stores to blocks 4, 5 and 6 in a row thus become one line
            // ending in "(x3)"; only neighbours are folded, so another request in between starts a
            // new run.
            std::string d = describeRequest(r);
            if (r.command == kCmdBuffer && r.payload.size() >= 2 &&
                (r.payload[1] == kBufferStore || r.payload[1] == kBufferLoad))
                d = format("%02x %s", r.command, hexBytes({r.payload[0], r.payload[1]}).c_str()) + " <block>";
            if (d == last) {
                ++repeat;
                continue;
            }
            flush();
            last = d;
            repeat = 1;
        }
        // The loop prints a run only when a different line follows, so the last one is still
        // waiting here.
        flush();
    }
    return out.str();
}

} // namespace devsim
