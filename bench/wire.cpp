#include "wire.h"

#include <algorithm>

namespace bench {

int BaudIndex(long baud) {
    for (std::size_t i = 0; i < sizeof kBaudRates / sizeof kBaudRates[0]; ++i) {
        if (kBaudRates[i] == baud) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

int BitsPerByte(bool parity, bool twoStopBits) {
    return 10 + (parity ? 1 : 0) + (twoStopBits ? 1 : 0);
}

double ProtocolLimitSeconds(const WireCount &count, double msPerByte, double turnaroundMs) {
    const double bytes = static_cast<double>(count.hostBytes + count.unitBytes);
    // Beyond the ACK's own byte (already counted), an answer block waits for
    // whatever is left of the turnaround.
    const double answerGap = std::max(0.0, turnaroundMs - msPerByte);
    const double ms = bytes * msPerByte + static_cast<double>(count.answerBlocks) * answerGap +
                      static_cast<double>(count.followBlocks) * turnaroundMs;
    return ms / 1000.0;
}

} // namespace bench
