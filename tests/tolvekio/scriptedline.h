#pragma once
// A line that plays back a script of reads and records every write: the packet layer's view of a
// device, with every split of the byte stream under the test's control.

#include "tolvekio/ioline.h"

#include <deque>
#include <vector>

class ScriptedLine : public tolvekio::IoLine {
public:
    struct Shared {
        std::deque<std::vector<uint8_t>> reads; // each entry is what one read() returns
        std::vector<uint8_t> written;
        int readCalls = 0;
        bool endWhenEmpty = false; // once the script is used up: true -> -1, false -> 0
    };

    explicit ScriptedLine(Shared& shared) : m(shared) {}

    int32_t bytesAvailable() override { return -1; }
    int32_t write(const uint8_t* bytes, uint32_t length) override {
        m.written.insert(m.written.end(), bytes, bytes + length);
        return static_cast<int32_t>(length);
    }
    int32_t read(uint8_t* buffer, uint32_t capacity) override {
        ++m.readCalls;
        if (m.reads.empty())
            return m.endWhenEmpty ? -1 : 0;
        std::vector<uint8_t> next = std::move(m.reads.front());
        m.reads.pop_front();
        if (next.size() > capacity) { // hand back the rest on the next read
            m.reads.emplace_front(next.begin() + capacity, next.end());
            next.resize(capacity);
        }
        std::copy(next.begin(), next.end(), buffer);
        return static_cast<int32_t>(next.size());
    }
    bool reopen() override { return true; }
    bool setSpeed(uint32_t) override { return true; }
    void setTimeout(uint32_t) override {}
    void cancel() override {}

private:
    Shared& m;
};
