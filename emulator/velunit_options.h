// velunit's command line: what the program was asked to be (which line,
// which unit, how slow and how faulty), read once at the start.
#ifndef VELUNIT_OPTIONS_H
#define VELUNIT_OPTIONS_H

#include "unit_model.h"

#include <cstddef>
#include <string>

namespace velunit {

struct Options {
    bool pty = false;
    std::string device;
    std::string link;
    std::string writeSor;
    bool once = false;
    bool verbose = false;
    long count = 1;
    long baud = 0;
    // Bytes handed to the line together when it is paced (a receive FIFO's
    // depth): fewer wake-ups for velunit, the same rate on the line.
    std::size_t fifo = 1;
    int parity = 0; // 0 none, 1 even, 2 odd
    int stopBits = 1;
    UnitConfig unit;

    // The bits one byte takes on the line: a start bit, 8 data bits, the
    // parity bit if any and the stop bits.
    int FrameBits() const { return 10 + (parity != 0 ? 1 : 0) + (stopBits == 2 ? 1 : 0); }
};

// Reads the options, or ends the program: with the help or the version
// (exit 0), or with a usage error on stderr (exit 2). A --sor file is read
// and a --store folder made here, so that what cannot be had ends the program
// before any line is opened.
Options ParseOptions(int argc, char **argv);

// "velunit: MESSAGE" on stderr, and exit 1.
[[noreturn]] void Die(const std::string &message);

} // namespace velunit

#endif
