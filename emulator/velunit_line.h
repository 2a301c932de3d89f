// velunit's line: the pseudo-terminal or serial device it serves, set raw,
// and what a UART at one speed makes of bytes sent at another.
#ifndef VELUNIT_LINE_H
#define VELUNIT_LINE_H

#include "frame_codec.h"
#include "velunit_options.h"

#include <string>

namespace velunit {

// A fresh pseudo-terminal set raw and non-blocking, with its slave's path in
// `path`; when `link` is given it is made a symbolic link to the slave (an
// older link there is replaced) and removed by RemoveLink() or at exit.
int MakePty(const Options &o, const std::string &link, std::string &path);

// The serial device of --device, opened and set raw (with --baud, also to
// that speed, parity and stop bits).
int OpenDevice(const Options &o);

// Removes the links MakePty made.
void RemoveLink();

// The speed (bit/s) the line's output is set to, 0 when it cannot be read or
// is none of the common ones. On a pseudo-terminal's master it is the speed
// the host set on the slave.
long LineSpeed(int fd);

// What a UART receiving at `to` bit/s makes of bytes sent at `from` bit/s,
// both with frames of `frameBits` bits (a start bit, 8 data bits least
// significant first, a parity bit, the stop bits): the line is rebuilt bit
// by bit and sampled as a UART does, in the middle of each of its own bit
// times after a falling edge. The bytes of one chunk follow each other
// without a gap, and the line is idle (high) around them. A byte whose stop
// bit reads low (a framing error) is still delivered, as a port that does
// not mark errors delivers it.
Bytes Resample(const Bytes &in, double from, double to, int frameBits);

} // namespace velunit

#endif
