/*
 * Builds the unit's frames and takes byte streams apart again. All EncodeFrame overloads end in
 * the pointer version, which uses Bcc for the check character. In the other direction Tokenize
 * pushes each byte through one FrameReader, whose stage decides what the byte means, and turns the
 * results into tokens. TypeName and Describe only make log text and take no part in decoding.
 */
#include "frame_codec.h"

#include "vellink.h"

#include <cstdio>

namespace velunit {

std::uint8_t Bcc(const std::uint8_t *bytes, std::size_t size) {
    std::uint8_t bcc = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bcc ^= bytes[i];
    }
    return bcc;
}

Bytes EncodeFrame(std::uint8_t type, const std::uint8_t *data, std::size_t size) {
    Bytes frame;
    // Six bytes surround the data: STX, two of LEN, type, ETX and BCC.
    frame.reserve(size + 6);
    frame.push_back(kStx);
    frame.push_back(static_cast<std::uint8_t>((size >> 8) & 0xff));
    frame.push_back(static_cast<std::uint8_t>(size & 0xff));
    frame.push_back(type);
    frame.insert(frame.end(), data, data + size);
    frame.push_back(kEtx);
    // The sum skips STX and is taken before its own byte is appended, so it covers LEN high
    // through ETX. For type 0x41 without data: 00 ^ 00 ^ 41 ^ 03 = 42.
    frame.push_back(Bcc(frame.data() + 1, frame.size() - 1));
    return frame;
}

Bytes EncodeFrame(std::uint8_t type, const Bytes &data) {
    return EncodeFrame(type, data.data(), data.size());
}

Bytes EncodeFrame(std::uint8_t type, std::string_view text) {
    return EncodeFrame(type, reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

// Leaves type_ and length_ alone, so both can still be read after a refused header or a bad ETX.
void FrameReader::Reset() {
    stage_ = Stage::Idle;
    headerCount_ = 0;
    data_.clear();
}

FrameReader::Result FrameReader::Push(std::uint8_t byte) {
    switch (stage_) {
    case Stage::Idle:
        if (byte != kStx) {
            return Result::Stray;
        }
        stage_ = Stage::Header;
        headerCount_ = 0;
        // Cleared here and not when a frame completes, so data() stays readable until the next
        // STX.
        data_.clear();
        return Result::Pending;
    case Stage::Header:
        header_[headerCount_++] = byte;
        if (headerCount_ < 3) {
            return Result::Pending;
        }
        length_ = static_cast<std::size_t>(header_[0]) * 256 + header_[1];
        type_ = header_[2];
        // Starts the running XOR afresh for each frame; the Data and Etx stages continue it.
        bcc_ = static_cast<std::uint8_t>(header_[0] ^ header_[1] ^ header_[2]);
        // 01 00 (256) passes, 01 01 (257) is refused. The reader is then idle, so the bytes that
        // follow are judged as outside a frame.
        if (length_ > kMaxData) {
            Reset();
            return Result::BadLength;
        }
        // Empty data must bypass Data: that stage stores a byte before comparing sizes, so it
        // would never match a length of 0.
        stage_ = length_ == 0 ? Stage::Etx : Stage::Data;
        return Result::Pending;
    case Stage::Data:
        data_.push_back(byte);
        bcc_ ^= byte;
        if (data_.size() == length_) {
            stage_ = Stage::Etx;
        }
        return Result::Pending;
    case Stage::Etx:
        // The offending byte is used up here, even if it is an STX.
        if (byte != kEtx) {
            Reset();
            return Result::BadEtx;
        }
        bcc_ ^= byte;
        stage_ = Stage::Bcc;
        return Result::Pending;
    case Stage::Bcc: {
        const bool match = byte == bcc_;
        stage_ = Stage::Idle;
        return match ? Result::Frame : Result::BadBcc;
    }
    }
    return Result::Stray;
}

std::vector<Token> Tokenize(const Bytes &stream) {
    std::vector<Token> tokens;
    FrameReader reader;
    for (std::uint8_t byte : stream) {
        // Read before Push, which may change the stage.
        const bool inFrame = reader.InFrame();
        const FrameReader::Result r = reader.Push(byte);
        switch (r) {
        case FrameReader::Result::Pending:
            break;
        case FrameReader::Result::Stray:
            // ACK and NAK count as answers only between frames; within a frame the same values are
            // ordinary bytes.
            if (!inFrame && byte == kAck) {
                tokens.push_back({Token::Kind::Ack, 0, {}});
            } else if (!inFrame && byte == kNak) {
                tokens.push_back({Token::Kind::Nak, 0, {}});
            } else {
                tokens.push_back({Token::Kind::Stray, 0, {byte}});
            }
            break;
        case FrameReader::Result::Frame:
            tokens.push_back({Token::Kind::Frame, reader.type(), reader.data()});
            break;
        // After BadLength or BadEtx the data are already cleared; after BadBcc the token still
        // carries them.
        default:
            tokens.push_back({Token::Kind::BadFrame, reader.type(), reader.data()});
            break;
        }
    }
    if (reader.InFrame()) {
        tokens.push_back({Token::Kind::BadFrame, reader.type(), reader.data()});
    }
    return tokens;
}

std::string TypeName(std::uint8_t type) {
    switch (type) {
    case SND_CMD_CONTINUE:
        return "SND_CMD_CONTINUE";
    case SND_CMD_LAST:
        return "SND_CMD_LAST";
    case SND_CMD_QUERY:
        return "SND_CMD_QUERY";
    case SND_CMD_NEXT:
        return "SND_CMD_NEXT";
    case RCV_DATA_CONTINUE:
        return "RCV_DATA_CONTINUE";
    case RCV_DATA_LAST:
        return "RCV_DATA_LAST";
    case RCV_CMD_OK:
        return "RCV_CMD_OK";
    case RCV_CMD_ERROR:
        return "RCV_CMD_ERROR";
    case RCV_STATUS:
        return "RCV_STATUS";
    default:
        return "type " + std::to_string(type);
    }
}

std::string Describe(std::uint8_t type, const Bytes &data) {
    std::string text = TypeName(type) + " [" + std::to_string(data.size()) + "]";
    if (data.empty()) {
        return text;
    }
    bool printable = true;
    for (std::uint8_t b : data) {
        // One byte outside space to tilde switches the whole block to hex.
        if (b < 0x20 || b > 0x7e) {
            printable = false;
            break;
        }
    }
    // Hex shows up to 24 bytes, text up to twice that, 48 characters.
    constexpr std::size_t kShown = 24;
    if (printable) {
        text += " \"";
        text.append(data.begin(),
                    data.begin() + static_cast<std::ptrdiff_t>(
                                       data.size() < kShown * 2 ? data.size() : kShown * 2));
        text += data.size() > kShown * 2 ? "\"..." : "\"";
        return text;
    }
    // A blank, two hex digits and the terminating NUL.
    char hex[4];
    for (std::size_t i = 0; i < data.size() && i < kShown; ++i) {
        std::snprintf(hex, sizeof hex, " %02x", data[i]);
        text += hex;
    }
    if (data.size() > kShown) {
        text += " ...";
    }
    return text;
}

} // namespace velunit
