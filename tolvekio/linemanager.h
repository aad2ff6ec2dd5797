#pragma once
// Turns an address string ("uart://COM3", "tlmx://host:5513") into an open packet channel.

#include "tolvekio/tlmx.h"

#include <boost/signals2/signal.hpp>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace tolvekio {

class LineManager {
public:
    // The address is not of the form scheme "://" rest; the message is the address itself.
    class InvalidAddressException : public std::runtime_error {
    public:
        explicit InvalidAddressException(const std::string& address) : std::runtime_error(address) {}
    };

    virtual ~LineManager() = default;

    // Addresses of all attached devices, transport by transport in registration order.
    virtual std::vector<std::string> listAddresses() = 0;

    // An open packet channel for `address`, or empty when no transport could open it.
    // Blocks for the open. Throws InvalidAddressException for an address without "://".
    virtual std::shared_ptr<Tlmx> open(const std::string& address) = 0;

    // Runs open() on a worker thread and reports through lineOpened, on that thread; an address
    // that cannot be opened (or is invalid) reports an empty pointer.
    virtual void openAsync(const std::string& address) = 0;

    boost::signals2::signal<void(const std::string&, const std::shared_ptr<Tlmx>&)> lineOpened;

    // What open() returns, and why there is no channel.
    struct Opening {
        std::shared_ptr<Tlmx> tlmx;
        // Why no channel was opened, in the operator's words, as the transport that took the address
        // told it (see LineTypeManager::Creation); empty when a channel was opened.
        std::string failure;
    };

    // open() with the reason of a failure. Blocks and throws as open() does. The default knows no
    // reason beyond kNoTransportText.
    virtual Opening tryOpen(const std::string& address) {
        Opening opening{open(address), std::string()};
        if (!opening.tlmx)
            opening.failure = kNoTransportText;
        return opening;
    }

    // The reason when no transport on this machine takes the address at all.
    static constexpr const char* kNoTransportText = "no transport on this machine opens this address";
};

} // namespace tolvekio
