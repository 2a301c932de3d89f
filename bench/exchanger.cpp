/*
 * Plays the host's side of a block protocol on a serial line and moves files and data tables
 * through it. A transfer clears the counters and the pending ACK, then works through Exchange,
 * which writes a frame and takes the unit's ACK and answer block; Query repeats that until the
 * last data block, Download until the last file block, followed by status reports. Received bytes
 * gather in in_, with pos_ at the next unread one, while ackPending_ carries an owed ACK into the
 * next write. A failed step leaves its reason in error_.
 */
#include "exchanger.h"

#include "vellink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace bench {

namespace {

// The terminal's constants for kBaudRates, in its order.
const speed_t kSpeeds[] = {B9600, B19200, B38400, B57600, B115200};
// The constructor uses BaudIndex's result as an index into kSpeeds, so the tables must agree in
// length, which is checked here, and in order, which is not.
static_assert(sizeof kSpeeds / sizeof kSpeeds[0] == sizeof kBaudRates / sizeof kBaudRates[0],
              "one constant for each of the library's speeds");

} // namespace

// A failure on the way leaves fd_ at -1, which is what ok() tests, with the reason in error_.
MinimalHost::MinimalHost(const std::string &device, long baud) {
    const int index = BaudIndex(baud);
    if (index < 0) {
        error_ = "no such speed in the library's table: " + std::to_string(baud);
        return;
    }
    fd_ = open(device.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0) {
        error_ = "cannot open " + device + ": " + std::strerror(errno);
        return;
    }
    termios t{};
    if (tcgetattr(fd_, &t) != 0) {
        error_ = std::string("tcgetattr: ") + std::strerror(errno);
        close(fd_);
        fd_ = -1;
        return;
    }
    // Without raw mode the terminal layer would hold input back until a line end and translate or
    // swallow some byte values of the binary blocks.
    cfmakeraw(&t);
    cfsetispeed(&t, kSpeeds[index]);
    cfsetospeed(&t, kSpeeds[index]);
    t.c_cflag |= CLOCAL | CREAD;
    // A read sleeps until at least one byte is there and then returns what has arrived; there is
    // no timeout, so a silent unit blocks the caller.
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    tcsetattr(fd_, TCSANOW, &t);
    tcflush(fd_, TCIOFLUSH);
    in_.reserve(1 << 16);
}

MinimalHost::~MinimalHost() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool MinimalHost::Fail(const std::string &what) {
    error_ = what;
    return false;
}

// A write may take part of the buffer, so the rest is offered again; hostBytes grows once
// everything is out.
bool MinimalHost::Write(const Bytes &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Fail(std::string("write: ") + std::strerror(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    count_.hostBytes += bytes.size();
    return true;
}

bool MinimalHost::Need(std::size_t n) {
    while (in_.size() - pos_ < n) {
        // The buffer is emptied only when all of it has been consumed, so a partly received block
        // keeps its place. A read may bring more than n bytes; the surplus waits for the next
        // call.
        if (pos_ > 0 && pos_ == in_.size()) {
            in_.clear();
            pos_ = 0;
        }
        std::uint8_t chunk[4096];
        const ssize_t got = read(fd_, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return Fail(std::string("read: ") + (got == 0 ? "line closed" : std::strerror(errno)));
        }
        in_.insert(in_.end(), chunk, chunk + got);
    }
    return true;
}

bool MinimalHost::TakeAck() {
    if (!Need(1)) {
        return false;
    }
    const std::uint8_t b = in_[pos_++];
    ++count_.unitBytes;
    if (b != kAck) {
        return Fail("the unit answered " + std::to_string(b) + " instead of ACK");
    }
    return true;
}

// Checks the block at pos_ and steps over it. Length bytes 1 and 0 give 1 * 256 + 0 = 256 data
// bytes, so the whole frame takes 256 + 6 = 262.
bool MinimalHost::TakeFrame(Block &block) {
    if (!Need(4)) {
        return false;
    }
    if (in_[pos_] != kStx) {
        return Fail("no STX where a block should start");
    }
    const std::size_t length = in_[pos_ + 1] * 256u + in_[pos_ + 2];
    // The limit is tested first, so a wrong length never makes Need wait for bytes that will not
    // come. Need sets error_ itself when the read fails.
    if (length > testkit::kMaxFrameData || !Need(length + 6)) {
        return error_.empty() ? Fail("a block longer than 256 bytes") : false;
    }
    if (testkit::FrameAt(in_.data() + pos_, length + 6, &block) == 0) {
        return Fail("a damaged block");
    }
    pos_ += length + 6;
    count_.unitBytes += length + 6;
    ackPending_ = true;
    return true;
}

bool MinimalHost::TakeAnswer(Block &block) {
    if (!TakeAck() || !TakeFrame(block)) {
        return false;
    }
    ++count_.answerBlocks;
    return true;
}

bool MinimalHost::Exchange(const Bytes &frame, Block &answer) {
    const std::size_t head = ackPending_ ? 1 : 0;
    // Filling with kAck puts the owed ACK in front, and the copy overwrites the rest: a 262-byte
    // frame goes out as 263 bytes in one write.
    Bytes out(frame.size() + head, kAck);
    std::copy(frame.begin(), frame.end(), out.begin() + static_cast<long>(head));
    ackPending_ = false;
    return Write(out) && TakeAnswer(answer);
}

bool MinimalHost::Query(const std::string &text, std::size_t skip, Bytes &data) {
    data.clear();
    Block block;
    if (!Exchange(Frame(SND_CMD_QUERY, Text(text)), block)) {
        return false;
    }
    const Bytes next = Frame(SND_CMD_NEXT, nullptr, 0);
    for (bool first = true;; first = false) {
        if (block.type != RCV_DATA_CONTINUE && block.type != RCV_DATA_LAST) {
            return Fail("block type " + std::to_string(block.type) + " in a data answer");
        }
        const std::size_t from = first ? std::min(skip, block.data.size()) : 0;
        data.insert(data.end(), block.data.begin() + static_cast<long>(from), block.data.end());
        // No frame follows the last block, so its ACK goes out alone and is no longer pending.
        if (block.type == RCV_DATA_LAST) {
            ackPending_ = false;
            return Write(Bytes{kAck});
        }
        if (!Exchange(next, block)) {
            return false;
        }
    }
}

bool MinimalHost::FileRead(Bytes &file) {
    count_ = {};
    ackPending_ = false;
    for (const char *command : {"MED 0", "SVF 2", "SAV KOBALT.SOR"}) {
        Block ok;
        if (!Exchange(Frame(SND_CMD_LAST, Text(command)), ok)) {
            return false;
        }
        if (ok.type != RCV_CMD_OK) {
            return Fail(std::string(command) + " was not accepted");
        }
    }
    // The answer's first 4 bytes are the size field, which is not part of the file. The ACK of the
    // last command's answer travels with this query.
    return Query("FRD? KOBALT.SOR", 4, file);
}

bool MinimalHost::WaveData(long first, long second, long third, Bytes &data) {
    count_ = {};
    ackPending_ = false;
    return Query("DAT? " + std::to_string(first) + "," + std::to_string(second) + "," +
                     std::to_string(third),
                 0, data);
}

bool MinimalHost::EventData(Bytes &data) {
    count_ = {};
    ackPending_ = false;
    return Query("EVENT?", 0, data);
}

bool MinimalHost::Download(const Bytes &file) {
    count_ = {};
    ackPending_ = false;
    Block ok;
    if (!Exchange(Frame(SND_CMD_LAST, Text("DWNLD")), ok) || ok.type != RCV_CMD_OK) {
        return error_.empty() ? Fail("DWNLD was not accepted") : false;
    }
    // The file's size, 4 bytes big-endian, then its bytes, in blocks of 256.
    Bytes stream;
    stream.reserve(file.size() + 4);
    const auto size = static_cast<std::uint32_t>(file.size());
    for (int shift = 24; shift >= 0; shift -= 8) {
        stream.push_back(static_cast<std::uint8_t>(size >> shift));
    }
    stream.insert(stream.end(), file.begin(), file.end());
    std::size_t offset = 0;
    for (;;) {
        // A 65536-byte file makes a 65540-byte stream: 256 full blocks and a last one of 4 bytes.
        // A 252-byte file fills one block exactly, so an empty last block follows.
        const std::size_t n = std::min<std::size_t>(256, stream.size() - offset);
        // A full block with nothing after it is still followed by an empty
        // last block, as the library sends it.
        const bool last = n < 256;
        if (!Exchange(Frame(last ? SND_CMD_LAST : SND_CMD_CONTINUE, stream.data() + offset, n),
                      ok)) {
            return false;
        }
        if (ok.type != RCV_CMD_OK) {
            return Fail("a file block was not accepted");
        }
        offset += n;
        if (last) {
            break;
        }
    }
    // The unit's status reports follow, each after the host's ACK of the one
    // before.
    for (;;) {
        // The first pass acknowledges the answer to the last file block, later ones the previous
        // report. The host sends no frame here, so TakeFrame is used without TakeAck.
        ackPending_ = false;
        if (!Write(Bytes{kAck})) {
            return false;
        }
        Block status;
        if (!TakeFrame(status)) {
            return false;
        }
        ++count_.followBlocks;
        if (status.type != RCV_STATUS || status.data.empty()) {
            return Fail("no status report after the last file block");
        }
        if (status.data[0] == 3) {
            ackPending_ = false;
            return Write(Bytes{kAck});
        }
    }
}

} // namespace bench
