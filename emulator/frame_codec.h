// The emulated unit's own view of the wire: frames, the check character and
// the one-byte answers, written from the wire format alone so that the host
// library and the unit check each other instead of sharing one mistake.
//
//   STX | LEN high | LEN low | type | LEN data bytes | ETX | BCC
//
// LEN counts the data bytes (0 to 256, big-endian); BCC is the XOR of LEN high
// through ETX. Data are transparent: nothing is escaped.
#ifndef VELUNIT_FRAME_CODEC_H
#define VELUNIT_FRAME_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velunit {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t kStx = 0x02;
constexpr std::uint8_t kEtx = 0x03;
constexpr std::uint8_t kAck = 0x06;
constexpr std::uint8_t kNak = 0x15;
constexpr std::size_t kMaxData = 256;

// XOR of size bytes, starting from 0.
std::uint8_t Bcc(const std::uint8_t *bytes, std::size_t size);

// The whole frame for one block. The caller keeps to kMaxData bytes; a longer
// data field is encoded as given (LEN then tells the truth), which is what a
// test needs to provoke a refusal.
Bytes EncodeFrame(std::uint8_t type, const std::uint8_t *data, std::size_t size);
Bytes EncodeFrame(std::uint8_t type, const Bytes &data);
Bytes EncodeFrame(std::uint8_t type, std::string_view text);

// Takes a byte stream apart into frames, one byte at a time, so that frames
// split across reads and garbage between them are handled alike.
class FrameReader {
  public:
    enum class Result {
        Pending,   // byte taken; nothing complete yet
        Stray,     // a byte outside any frame that is not STX
        Frame,     // an intact frame is complete: type() and data() hold it
        BadLength, // LEN above 256, judged once the header (LEN and type) is in
        BadEtx,    // the byte after the data was not ETX
        BadBcc,    // the check character did not match
    };

    Result Push(std::uint8_t byte);
    // A frame has begun (STX seen) and is not finished yet.
    bool InFrame() const { return stage_ != Stage::Idle; }
    void Reset();

    std::uint8_t type() const { return type_; }
    const Bytes &data() const { return data_; }
    // LEN as the header gave it (also when it was refused).
    std::size_t length() const { return length_; }
    // The whole frame's size, STX to BCC, once its header is in; 0 before.
    std::size_t frameSize() const {
        return stage_ == Stage::Idle || stage_ == Stage::Header ? 0 : length_ + 6;
    }

  private:
    enum class Stage { Idle, Header, Data, Etx, Bcc };
    Stage stage_ = Stage::Idle;
    std::uint8_t header_[3] = {};
    std::size_t headerCount_ = 0;
    std::size_t length_ = 0;
    std::uint8_t type_ = 0;
    std::uint8_t bcc_ = 0;
    Bytes data_;
};

// What a stream of bytes holds, piece by piece: used to read what the unit
// sent (in tests, and for the program's log).
struct Token {
    enum class Kind { Ack, Nak, Frame, BadFrame, Stray };
    Kind kind;
    std::uint8_t type = 0; // Frame: the block type
    Bytes data;            // Frame: the data; Stray: the byte
};

// Splits a complete stream. A frame left unfinished at the end is reported
// as a BadFrame.
std::vector<Token> Tokenize(const Bytes &stream);

// The block type's name ("RCV_CMD_OK", ...), or its number for others.
std::string TypeName(std::uint8_t type);

// A short printable form of a block, for logs: type and data, with the data
// shown as text when they are printable and as hex otherwise.
std::string Describe(std::uint8_t type, const Bytes &data);

} // namespace velunit

#endif
