/*
 * Translates between the text form of a fault and the Fault struct, and checks faults against a
 * particular device. One constant table describes every mode, and parsing, printing and checking
 * all take their rules from it. Parsing judges syntax alone, because it has no device at hand;
 * checkFaults() afterwards compares the plan with the request kinds and the faults that the device
 * plays itself. Errors in either stage are thrown as std::invalid_argument with the fault's text
 * in the message.
 */
#include "devsim/faultplan.h"

#include "devsim/simrun.h"

#include <algorithm>
#include <stdexcept>

namespace devsim {

namespace {

using Value = FaultModeInfo::Value;

// Rows are found by name or by mode, so their order matters only to callers that list them. A new
// FaultMode needs a row here, or faultModeInfo() throws for it. The third column steers parsing:
// null leaves the request free, "" forbids @ and :, and any other text is the one request
// accepted.
const std::vector<FaultModeInfo> kModes = {
    {FaultMode::Drop, "drop", nullptr, Value::None, nullptr, false,
     "the connection ends at the request, unanswered (a serial line falls silent)"},
    {FaultMode::Reset, "reset", nullptr, Value::None, nullptr, false,
     "as drop, a TCP connection ends with a reset"},
    {FaultMode::DropAfter, "drop-after", nullptr, Value::None, nullptr, false,
     "the request is answered, then the connection ends"},
    {FaultMode::Refuse, "refuse", nullptr, Value::None, nullptr, false,
     "the request is refused, not acted on"},
    {FaultMode::Corrupt, "corrupt", nullptr, Value::None, nullptr, false,
     "the answer's frame is damaged (fails its checksum)"},
    {FaultMode::Delay, "delay", nullptr, Value::Required, "MS|never", false,
     "the answer comes MS ms late, or never"},
    {FaultMode::ShortAnswer, "short-answer", nullptr, Value::Required, "BYTES", false,
     "the answer's payload is cut to BYTES bytes"},
    {FaultMode::Noise, "noise", "", Value::Required, "N", false,
     "every Nth byte sent is inverted (no @ or :)"},
    {FaultMode::NoiseIn, "noise-in", "", Value::Required, "N", false,
     "every Nth byte received is damaged; such a request is not answered (no @ or :)"},
    {FaultMode::Lose, "lose", nullptr, Value::None, nullptr, false,
     "the request never arrives: no answer, the connection stays"},
    {FaultMode::Stale, "stale", nullptr, Value::Optional, "CMD", false,
     "the answer is preceded by a stale answer with command CMD (default 3) of an earlier session"},
    {FaultMode::ChecksumBlind, "checksum-blind", nullptr, Value::Optional, "OFFSET", false,
     "the answer's payload gets +1 at byte OFFSET (default 0) and -1 at the next: its checksum still holds"},
    {FaultMode::RebootRefused, "reboot-refused", "reboot", Value::None, nullptr, false,
     "the reboot is refused; the old firmware keeps running"},
    {FaultMode::RebootLost, "reboot-lost", "reboot", Value::None, nullptr, false,
     "the reboot never arrives: no answer, no reboot, the connection stays"},
    {FaultMode::RebootDropped, "reboot-dropped", "reboot", Value::None, nullptr, false,
     "the connection ends at the reboot request, without a reboot"},
    {FaultMode::NeverReturn, "never-return", "reboot", Value::None, nullptr, true,
     "the device reboots and never accepts a connection again"},
    {FaultMode::RefuseReconnect, "refuse-reconnect", "reboot", Value::Required, "N", true,
     "after the reboot, N reconnections fail (in-process lines only)"},
    {FaultMode::RebootLate, "reboot-late", "reboot", Value::Required, "MS", true,
     "the device runs on MS ms after the reboot request, then resets its connections and restarts"},
    {FaultMode::RebootFast, "reboot-fast", "reboot", Value::None, nullptr, true,
     "the device restarts at once, back within 300 ms; its old connection is reset when used"},
    {FaultMode::FlipStored, "flip-stored", "store", Value::Optional, "OFFSET", true,
     "the block is stored with byte OFFSET (default 0) inverted, and acknowledged"},
};

// Being [[noreturn]], it lets parse() go on after a failed check without an else, for instance
// when it dereferences the mode's row.
[[noreturn]] void bad(const std::string& text, const std::string& why) {
    throw std::invalid_argument("fault \"" + text + "\": " + why);
}

} // namespace

const std::vector<FaultModeInfo>& faultModes() {
    return kModes;
}

// The reference points into the constant table, so callers may keep it.
const FaultModeInfo& faultModeInfo(FaultMode mode) {
    for (const FaultModeInfo& m : kModes)
        if (m.mode == mode)
            return m;
    throw std::invalid_argument("fault mode without a description");
}

// Two conditions must hold: a mode acted out by the device has to be among its own faults, and a
// fixed request has to be among its kinds. Thus reboot-refused, which the server plays, still
// needs a device with a "reboot" kind. A freely chosen request is not looked at here;
// checkFaults() does that.
bool faultApplies(FaultMode mode, const std::vector<RequestKind>& kinds,
                  const std::vector<FaultMode>& ownFaults) {
    const FaultModeInfo& info = faultModeInfo(mode);
    if (info.playedByDevice && std::find(ownFaults.begin(), ownFaults.end(), mode) == ownFaults.end())
        return false;
    // The null test must come first, since the second half reads the string's first character.
    if (!info.fixedRequest || info.fixedRequest[0] == '\0')
        return true;
    return std::any_of(kinds.begin(), kinds.end(),
                       [&](const RequestKind& k) { return std::string(k.name) == info.fixedRequest; });
}

// Stops at the first fault that does not fit. Plans can also be built in code without parse(),
// which is why the counts are tested again here.
void checkFaults(const FaultPlan& plan, const std::vector<RequestKind>& kinds,
                 const std::vector<FaultMode>& ownFaults) {
    for (const Fault& f : plan.faults) {
        auto fail = [&](const std::string& why) {
            throw std::invalid_argument("fault \"" + f.text() + "\": " + why);
        };
        if (!faultApplies(f.mode, kinds, ownFaults))
            fail(std::string(faultModeInfo(f.mode).name) + " does not apply to this device");
        // The noise modes keep their count in value (every Nth byte) and make no use of nth, so a
        // different field has to be non-zero for them.
        const bool byteNoise = f.mode == FaultMode::Noise || f.mode == FaultMode::NoiseIn;
        if (byteNoise ? f.value == 0 : f.nth == 0)
            fail("counts start at 1");
        const std::string target = f.target();
        int command = 0, sub = 0;
        // Noise has an empty target that would match no kind, so it leaves before the name lookup.
        // Numeric requests leave too: they are not compared with the device's kinds, only names
        // are.
        if (byteNoise || target == kAnyRequest || parseRequestNumbers(target, command, sub))
            continue;
        if (std::none_of(kinds.begin(), kinds.end(), [&](const RequestKind& k) { return target == k.name; }))
            fail("this device has no request \"" + target + "\"");
    }
}

// "0x11.3" gives command 17 and sub 3; "17" gives command 17 and sub -1. Numbers above 255 are
// refused. Both outputs are written only at the end, so a failed call leaves them as they were.
bool parseRequestNumbers(const std::string& text, int& command, int& sub) {
    const size_t dot = text.find('.');
    uint32_t c = 0, s = 0;
    if (!parseU32(text.substr(0, dot), c) || c > 255)
        return false;
    if (dot != std::string::npos && (!parseU32(text.substr(dot + 1), s) || s > 255))
        return false;
    command = static_cast<int>(c);
    sub = dot == std::string::npos ? -1 : static_cast<int>(s);
    return true;
}

// Works on a copy, so that messages can quote the whole text. Parts are cut off from the right:
// "delay@any:1+=never" loses "never", then "1+", then "any", and leaves the mode name "delay".
// Cutting at '@' first would put the count and value into the request.
Fault Fault::parse(const std::string& text) {
    std::string rest = text;
    std::string valueText, countText, requestText;
    // These flags tell a missing part from an empty one: "drop" is fine, while "drop=" is refused
    // for carrying a value.
    bool hasValue = false, hasCount = false, hasRequest = false;
    if (const size_t eq = rest.find('='); eq != std::string::npos) {
        valueText = rest.substr(eq + 1);
        rest.erase(eq);
        hasValue = true;
    }
    if (const size_t colon = rest.find(':'); colon != std::string::npos) {
        countText = rest.substr(colon + 1);
        rest.erase(colon);
        hasCount = true;
    }
    if (const size_t at = rest.find('@'); at != std::string::npos) {
        requestText = rest.substr(at + 1);
        rest.erase(at);
        hasRequest = true;
    }

    const FaultModeInfo* info = nullptr;
    for (const FaultModeInfo& m : kModes)
        if (rest == m.name)
            info = &m;
    if (!info)
        bad(text, "no fault mode named \"" + rest + "\"");

    Fault f;
    f.mode = info->mode;
    if (info->fixedRequest && info->fixedRequest[0] == '\0' && (hasRequest || hasCount))
        bad(text, std::string(info->name) + " hits no request in particular: no @ or :");
    if (hasRequest) {
        if (requestText.empty())
            bad(text, "no request after @");
        int command = 0, sub = 0;
        const bool numeric = parseRequestNumbers(requestText, command, sub);
        // Any lower-case word with hyphens passes, known to a device or not. A number out of
        // range, such as 300, is neither numeric nor named and is refused.
        const bool named = !requestText.empty() &&
                           requestText.find_first_not_of("abcdefghijklmnopqrstuvwxyz-") == std::string::npos;
        if (!numeric && !named)
            bad(text, "a request is a kind name, \"any\", CMD or CMD.SUB");
        // Naming the fixed request is allowed but redundant: "reboot-refused@reboot" equals
        // "reboot-refused". The comparison is by text, so a command number for the same request is
        // refused.
        if (info->fixedRequest && requestText != info->fixedRequest)
            bad(text, std::string(info->name) + " always hits the " + info->fixedRequest + " request");
        f.request = requestText;
    } else if (info->fixedRequest && info->fixedRequest[0] != '\0') {
        f.request = info->fixedRequest;
    }
    if (hasCount) {
        // The plus has to go before the number is read: "2+" sets onward and leaves "2" for nth.
        if (!countText.empty() && countText.back() == '+') {
            f.onward = true;
            countText.pop_back();
        }
        if (!parseU32(countText, f.nth) || f.nth == 0)
            bad(text, "the count after : is a number from 1, with an optional +");
    }
    switch (info->value) {
    case Value::None:
        if (hasValue)
            bad(text, std::string(info->name) + " takes no =VALUE");
        break;
    case Value::Required:
        if (!hasValue)
            bad(text, std::string(info->name) + " needs =" + info->valueName);
        // A required value is known to be present by now, so both cases share the reading below.
        // An optional one left out keeps value at 0.
        [[fallthrough]];
    case Value::Optional:
        if (hasValue) {
            // kNever is the largest uint32_t, so that number written in digits is refused for
            // delay; only the word "never" can select it.
            if (f.mode == FaultMode::Delay && valueText == "never")
                f.value = kNever;
            else if (!parseU32(valueText, f.value) || (f.mode == FaultMode::Delay && f.value == kNever))
                bad(text, std::string("=") + info->valueName + " is not a number");
            if ((f.mode == FaultMode::Noise || f.mode == FaultMode::NoiseIn) && f.value == 0)
                bad(text, std::string(info->name) + " needs a count from 1");
            if (f.mode == FaultMode::Stale && f.value > 255)
                bad(text, "stale takes a command byte, 0 to 255");
        }
        break;
    }
    return f;
}

// For a mode with a fixed request the request field is ignored, whatever it holds. The noise modes
// return an empty string.
std::string Fault::target() const {
    const FaultModeInfo& info = faultModeInfo(mode);
    return info.fixedRequest ? info.fixedRequest : request;
}

// Leaves out whatever parse() would fill in by itself: "delay@any:1+=never" comes back as
// "delay:1+=never", and "refuse@store:1" as "refuse@store".
std::string Fault::text() const {
    const FaultModeInfo& info = faultModeInfo(mode);
    std::string out = info.name;
    if (!info.fixedRequest && request != kAnyRequest)
        out += "@" + request;
    if (nth != 1 || onward)
        out += ":" + std::to_string(nth) + (onward ? "+" : "");
    // A required value is printed even when 0, as in "short-answer=0", because parse() insists on
    // one. An optional 0 is dropped, since reading the text without it gives 0 again.
    if (info.value != Value::None && (info.value == Value::Required || value != 0))
        out += "=" +
               (mode == FaultMode::Delay && value == kNever ? std::string("never") : std::to_string(value));
    return out;
}

// Keeps the order of the texts and any duplicates; the first bad text throws, and no plan is
// returned. The pace stays 0, as the syntax has no place for it.
FaultPlan FaultPlan::parse(const std::vector<std::string>& texts) {
    FaultPlan plan;
    for (const std::string& t : texts)
        plan.faults.push_back(Fault::parse(t));
    return plan;
}

} // namespace devsim
