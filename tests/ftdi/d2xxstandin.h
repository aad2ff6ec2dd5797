#pragma once
// The control calls of the D2XX stand-in library (libftd2xx.so built by the tests). The stand-in
// exports the D2XX calls the FTDI line uses and emulates adapters whose far ends are either
// a test's sink function (in process) or a simulated device's TCP port (for other processes,
// set up through TOLVEK_SIMFTDI_ADAPTERS="SERIAL=HOST:PORT;..."; such a process pulls an adapter
// out once the file named by TOLVEK_SIMFTDI_PULL_FILE exists and holds its serial number on a
// line). Adapters are named by the id simftdi_add_adapter returns; their position in the D2XX
// list may change. Bytes from the device reach the host as the chip sends them: full USB packets
// at once, a shorter rest after the adapter's latency timer.

#include <cstdint>

extern "C" {
// Called on the FTDI line's I/O thread with every byte run FT_Write takes.
typedef void (*SimFtdiSink)(void* context, const uint8_t* bytes, uint32_t length);

// Removes every adapter and clears every switch.
void simftdi_reset(void);
// Adds an adapter at the end of the D2XX list; returns its id.
int simftdi_add_adapter(const char* serial, const char* description);
// Pulls an adapter out: it leaves the D2XX list; while a line has it open, every call on its
// handle but FT_Close fails with FT_IO_ERROR.
void simftdi_remove_adapter(int adapter);
// Moves an adapter to the front of the D2XX list.
void simftdi_move_to_front(int adapter);
// Hands the bytes FT_Write takes to `sink`; without a sink they are kept for simftdi_take_written.
void simftdi_set_sink(int adapter, SimFtdiSink sink, void* context);
// Bytes that arrive at the adapter from the device, for FT_Read.
void simftdi_inject(int adapter, const uint8_t* bytes, uint32_t length);
// Moves up to `capacity` kept written bytes out; returns the count.
uint32_t simftdi_take_written(int adapter, uint8_t* out, uint32_t capacity);
// While on, FT_Read (or FT_Write) of every adapter reports an I/O error.
void simftdi_fail_reads(int on);
void simftdi_fail_writes(int on);
// While on, FT_Write of the adapter takes nothing, as when the device stops reading.
void simftdi_hold_writes(int adapter, int on);
// Whether the adapter's receive queue is empty and the line has looked at it again after its last
// FT_Read (so whatever that read returned has been handled).
int simftdi_settled(int adapter);
// The time-outs last set with FT_SetTimeouts.
void simftdi_timeouts(int adapter, uint32_t* readMs, uint32_t* writeMs);
// The adapter's latency timer in milliseconds: 16 until FT_SetLatencyTimer sets it.
uint32_t simftdi_latency_timer(int adapter);
int simftdi_is_open(int adapter);
}
