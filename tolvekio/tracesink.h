#pragma once
// Where the I/O library's traces go. A trace is one of the library's own short texts ("Can't
// connect\n", "write\n", the hex dump of bytes a line moved), handed over whole, line ends included.
// As with libusb's log callback or libserialport's debug handler, one process-wide sink takes them:
// by default standard output (each trace written and flushed), or whatever a front end sets.

#include <functional>
#include <string_view>

namespace tolvekio {

// Receives one trace. Called on the thread that traced, one trace at a time (calls are serialised,
// so traces of several threads never interleave). It must not throw, and must not call
// setTraceSink() or trace().
using TraceSink = std::function<void(std::string_view text)>;

// Sets the sink for every later trace; an empty function brings back the default, standard output.
// Any thread. Waits for a trace being delivered: once it returns, the previous sink gets no more.
void setTraceSink(TraceSink sink);

// Hands `text` to the sink. Any thread; blocks while another trace is being delivered.
void trace(std::string_view text);

} // namespace tolvekio
