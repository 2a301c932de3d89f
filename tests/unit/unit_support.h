// Helpers of the command-layer tests: the test side's frames, a scripted
// unit that answers each host block with canned bytes, and a fixture that
// opens the port with a known reply timeout and retry count.
#ifndef VELLINK_TESTS_UNIT_SUPPORT_H
#define VELLINK_TESTS_UNIT_SUPPORT_H

#include "frames.h"
#include "port/port.h"
#include "sim/sim.h"
#include "support/sim_fixture.h"
#include "vellink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace unitlayer {

// The unit's frames are built, and the host's taken apart, by the test side's
// own encoder, so that a fault in the library's builder or receiver cannot
// hide itself.
using testkit::Bytes;
using testkit::Concat;
using testkit::Frame;
using testkit::kAck;
using testkit::kNak;
using testkit::kStx;
using testkit::Text;

inline std::string AsText(const Bytes &b) {
    return std::string(b.begin(), b.end());
}

// n bytes of a pattern that differs from block to block (seed) and from byte
// to byte, so a block copied to the wrong place or truncated shows. It holds
// no NUL, so it also serves as text.
inline Bytes Pattern(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        b[i] = static_cast<std::uint8_t>((seed * 61 + i * 7) % 255 + 1);
    }
    return b;
}

// The unit's usual reply to a host block: ACK, then its answer block.
inline Bytes Reply(std::uint8_t type, const Bytes &data = {}) {
    return Concat(Bytes{kAck}, Frame(type, data));
}
inline Bytes Ok() {
    return Reply(RCV_CMD_OK);
}
inline Bytes Error(const std::string &number) {
    return Reply(RCV_CMD_ERROR, Text(number));
}
// The block is acknowledged but its answer never comes.
inline Bytes Lost() {
    return Bytes{kAck};
}

// One block the host wrote, as the unit took it off the line.
struct HostFrame {
    int type = -1;
    Bytes data;
    bool operator==(const HostFrame &o) const { return type == o.type && data == o.data; }
};

inline std::ostream &operator<<(std::ostream &os, const HostFrame &f) {
    os << "{type " << f.type << ", " << f.data.size() << " bytes";
    if (!f.data.empty()) {
        os << " \"";
        for (std::uint8_t c : f.data) {
            if (c >= 0x20 && c < 0x7F) {
                os << static_cast<char>(c);
            } else {
                os << '.';
            }
        }
        os << '"';
    }
    return os << '}';
}

// Plays the unit on the simulated line: every frame the host writes is checked
// and recorded, then answered with the next reply of the queue (or of the
// responder once the queue is empty; nothing when neither has one). Single
// ACK/NAK bytes from the host are recorded apart.
class ScriptedUnit {
  public:
    using Responder = std::function<Bytes(const HostFrame &frame, std::size_t index)>;

    ScriptedUnit() = default;
    ~ScriptedUnit() { sim::SetPeer(nullptr); }
    ScriptedUnit(const ScriptedUnit &) = delete;
    ScriptedUnit &operator=(const ScriptedUnit &) = delete;

    // Takes the far end of the line (after sim::Reset, which forgets peers).
    void Install() {
        sim::SetPeer([this](const std::uint8_t *d, std::size_t n) { OnWrite(d, n); });
    }

    // Queues the reply to the next host frame that has none yet; its bytes
    // arrive delayMs after the frame.
    ScriptedUnit &Then(Bytes reply, std::uint64_t delayMs = 0) {
        replies_.push_back(Queued{std::move(reply), delayMs});
        return *this;
    }

    std::vector<HostFrame> frames; // every frame the host wrote, in order
    Bytes answers;                 // every single ACK/NAK byte the host wrote
    std::size_t garbled = 0;       // writes that were neither a frame nor one byte
    Responder responder;           // replies once the queue is used up
    bool keepFrames = true;        // false: count frames only (long runs)
    std::size_t frameCount = 0;

    std::size_t Unanswered() const { return replies_.size(); }

    // The frames of one type.
    std::size_t CountOf(int type) const {
        std::size_t n = 0;
        for (const auto &f : frames) {
            n += f.type == type ? 1 : 0;
        }
        return n;
    }

  private:
    void OnWrite(const std::uint8_t *d, std::size_t n) {
        if (n == 1) {
            answers.push_back(d[0]);
            return;
        }
        HostFrame frame;
        if (!Parse(d, n, &frame)) {
            ++garbled;
            ADD_FAILURE() << "the host wrote " << n << " bytes that are not one whole frame";
            return;
        }
        const std::size_t index = frameCount++;
        if (keepFrames) {
            frames.push_back(frame);
        }
        Bytes reply;
        std::uint64_t delay = 0;
        if (!replies_.empty()) {
            reply = std::move(replies_.front().bytes);
            delay = replies_.front().delayMs;
            replies_.pop_front();
        } else if (responder) {
            reply = responder(frame, index);
        }
        if (!reply.empty()) {
            sim::Deliver(reply, delay);
        }
    }

    // One whole frame, and nothing else, makes a host frame.
    static bool Parse(const std::uint8_t *d, std::size_t n, HostFrame *out) {
        testkit::Block block;
        const std::size_t size = testkit::FrameAt(d, n, &block);
        if (size == 0 || size != n) {
            return false;
        }
        out->type = block.type;
        out->data = std::move(block.data);
        return true;
    }

    struct Queued {
        Bytes bytes;
        std::uint64_t delayMs;
    };
    std::deque<Queued> replies_;
};

// A host frame as the tests expect it.
inline HostFrame Sent(int type, const std::string &text = "") {
    return HostFrame{type, Text(text)};
}
inline HostFrame Sent(int type, const Bytes &data) {
    return HostFrame{type, data};
}

// A directory of its own for the host files of one test, removed afterwards.
class TempDir {
  public:
    TempDir() {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        // A random part keeps apart the same test run by two builds at once.
        std::random_device random;
        std::string name = std::string("vellink-unit-") + info->test_suite_name() + "-" +
                           info->name() + "-" + std::to_string(random());
        for (char &c : name) {
            if (c == '/') {
                c = '_';
            }
        }
        path_ = std::filesystem::temp_directory_path() / name;
        std::filesystem::remove_all(path_);
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    std::string File(const std::string &name) const { return (path_ / name).string(); }

  private:
    std::filesystem::path path_;
};

inline void WriteFileBytes(const std::string &path, const Bytes &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

inline Bytes ReadFileBytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The reply timeout every command-layer test starts from: short enough that a
// test which wrongly waits under it fails, long enough for any exchange.
constexpr std::int32_t kReplyMs = 500;

// An open port, a known reply timeout and retry count, no progress hook: the
// start of every command-layer test, whatever unit is on the line.
class CommandTest : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        VelSetTimeOut(kReplyMs);
        VelRetry(1);
        VelSetProgressHook(nullptr, nullptr);
        OpenPort();
        // Guards every test against a command layer that would never stop.
        sim::SetCallBudget(2000000);
    }
    void TearDown() override {
        VelSetProgressHook(nullptr, nullptr);
        SimTest::TearDown();
    }
};

// The same with a scripted unit on the line.
class ScriptedUnitTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        unit.Install();
    }

    ScriptedUnit unit;
};

} // namespace unitlayer

#endif
