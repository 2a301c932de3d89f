// Properties over many blocks: what the sender writes the receiver takes back
// unchanged, and no stream of bytes and line errors makes the receiver write
// outside the block it is building.
#include "link_support.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

using namespace linktest;

namespace {

using namespace platform;
using LinkPropertyTest = LinkTest;

// The two halves run on one captured frame: the bytes VelSendData puts on the line are compared
// with Frame() and then delivered back as input to VelReceiveData. Lengths 0 to MAX_DATA are all
// tried, and the fixed seed gives the same data in each run.
TEST_F(LinkPropertyTest, EveryLengthSurvivesTheRoundTrip) {
    std::mt19937 rng(0x7E57);
    for (std::int32_t len = 0; len <= MAX_DATA; ++len) {
        SCOPED_TRACE("length " + std::to_string(len));
        Bytes data(static_cast<std::size_t>(len));
        for (auto &b : data) {
            b = static_cast<std::uint8_t>(rng());
        }
        // Cycles the type through 0 to 10, so length 25 goes out with type 3. These values are the
        // same whether the type byte is read as signed or unsigned.
        const std::int32_t type = len % 11;
        // The sender's frame, exactly as the line carried it.
        Bytes frame;
        sim::SetPeer([&frame](const std::uint8_t *d, std::size_t n) {
            frame.assign(d, d + n);
            sim::Deliver({ACK}, 1);
        });
        sim::ClearLog();
        ASSERT_EQ(VelSendData(&type, &len, data.empty() ? nullptr : data.data()), DONE);
        // The peer must go before the receive below: the receiver's own ACK is also a write, and
        // would overwrite the captured frame and queue another ACK as input.
        sim::SetPeer(nullptr);
        ASSERT_EQ(frame, Frame(static_cast<std::uint8_t>(type), data));

        sim::ClearLog();
        sim::Deliver(frame);
        GuardedBuffer buf;
        // Neither start value can be a right answer, so an output left unset fails even at length
        // 0.
        std::int32_t gotType = -1, gotLen = -1;
        ASSERT_EQ(VelReceiveData(&gotType, &gotLen, buf.data()), DONE);
        EXPECT_EQ(gotType, type);
        ASSERT_EQ(gotLen, len);
        for (std::size_t i = 0; i < data.size(); ++i) {
            ASSERT_EQ(buf[i], data[i]) << "position " << i;
        }
        // The receiver has to leave four zero bytes behind the data. At length 256 these are
        // positions 256 to 259.
        for (std::size_t i = data.size(); i < data.size() + 4; ++i) {
            ASSERT_EQ(buf[i], 0) << "position " << i;
        }
        ASSERT_TRUE(buf.FrontGuardIntact());
        ASSERT_TRUE(buf.BackGuardIntact());
        ASSERT_EQ(sim::Writes(), std::vector<Bytes>{Bytes{ACK}});
        ASSERT_EQ(sim::PendingInput(), 0u);
    }
}

// Random streams for the receiver: whole, damaged and cut blocks, headers
// with lengths it must refuse, garbage, delays past the reply timeout, line
// errors of every kind, and failing reads and writes.
class StreamMaker {
  public:
    explicit StreamMaker(std::uint32_t seed) : rng_(seed) {}

    // Gives 0 to n - 1; n must not be 0. Every draw advances the one generator, so adding or
    // moving a draw changes all the streams after it.
    std::uint32_t Below(std::uint32_t n) { return static_cast<std::uint32_t>(rng_() % n); }

    Burst MakeBurst() {
        Burst burst;
        const std::uint32_t pieces = Below(4);
        std::uint64_t at = 0;
        for (std::uint32_t i = 0; i < pieces; ++i) {
            // Times add up and never go back. One gap in five is 50 to 249, on either side of a
            // 100 ms reply timeout; the others are 0 to 2, which keeps pieces close together.
            at += Below(5) == 0 ? 50 + Below(200) : Below(3);
            burst.push_back({Piece(), at, Flags()});
        }
        return burst;
    }

  private:
    std::size_t Length() {
        static const std::size_t edges[] = {0, 1, 2, 3, 255, 256};
        return Below(3) == 0 ? edges[Below(6)] : Below(257);
    }

    Bytes Data(std::size_t n) {
        Bytes d(n);
        for (auto &b : d) {
            // A quarter of the bytes are drawn from 2 to 5, so data often holds 0x02 and 0x03, the
            // bytes that open and close a block.
            b = static_cast<std::uint8_t>(Below(4) == 0 ? Below(4) + 2 : rng_());
        }
        return d;
    }

    Bytes Piece() {
        Bytes f = Frame(static_cast<std::uint8_t>(Below(256)), Data(Length()));
        switch (Below(8)) {
        case 0:
        case 1:
            return f;
        case 2:
            // The mask is 1 to 255, never 0, so the check byte is sure to change.
            f.back() ^= static_cast<std::uint8_t>(1 + Below(255));
            return f;
        case 3:
            // Damages the closing 0x03 and leaves the check byte alone. Even an empty block has
            // six bytes, so the index is valid.
            f[f.size() - 2] ^= static_cast<std::uint8_t>(1 + Below(255));
            return f;
        case 4: { // a length the receiver must refuse
            // Draws 257 to 65535, high byte first in the header: 300 goes out as 0x01 0x2C.
            const std::uint32_t len = 257 + Below(65536 - 257);
            Bytes h = {0x02, static_cast<std::uint8_t>(len >> 8),
                       static_cast<std::uint8_t>(len & 0xFF), 0x07};
            return Concat(h, Data(Below(12)));
        }
        case 5:
            // Keeps 0 to size - 1 bytes, so at least the check byte is lost and the piece may be
            // empty.
            f.resize(Below(static_cast<std::uint32_t>(f.size())));
            return f;
        case 6:
            return Data(Below(30));
        default:
            return Concat({0x02}, Data(Below(8)));
        }
    }

    DWORD Flags() {
        static const DWORD kinds[] = {CE_FRAME, CE_OVERRUN, CE_RXPARITY, CE_OVERRUN | CE_FRAME,
                                      CE_BREAK, CE_RXOVER};
        return Below(6) == 0 ? kinds[Below(6)] : 0;
    }

    std::mt19937 rng_;
};

// The furthest position the receiver may write: LEN + 3 of the longest length
// it accepted from a header read (a 3-byte data read counted as a header only
// widens the bound), positions 0 to 2 when it read headers but accepted none,
// position 0 when it only hunted for STX.
long WriteBound() {
    // Stays -1 when no read of one or three bytes delivered anything; then not even position 0 may
    // have been written.
    long bound = -1;
    for (const auto &c : sim::Calls(sim::Op::ReadFile)) {
        if (c.arg == 1 && c.count == 1) {
            bound = std::max(bound, 0L);
        }
        // A short header read counts only for what arrived: two bytes allow positions 0 and 1.
        if (c.arg == 3 && c.count > 0) {
            bound = std::max(bound, static_cast<long>(c.count) - 1);
        }
        if (c.arg == 3 && c.count == 3) {
            // Bytes 0x01 0x00 give 256 and a bound of 259. A length above MAX_DATA adds nothing,
            // so the bound stays at 2 if no other header was accepted.
            const long len = c.bytes[0] * 256L + c.bytes[1];
            if (len <= MAX_DATA) {
                bound = std::max(bound, len + 3);
            }
        }
    }
    return bound;
}

TEST_F(LinkPropertyTest, ReceiverStaysInsideTheBlockOnAnyStream) {
    // One maker serves all iterations, so a failing iteration can be repeated only by running
    // those before it.
    StreamMaker maker(0xB10C);
    const VelPortSettings settings{0, 0, 0, 0, 0};
    int outcomes[5] = {0, 0, 0, 0, 0};
    const std::int32_t codes[5] = {DONE, ERR_RCV_NAK3, ERR_ANSWER_WRITE, ERR_WRITE, ERR_FRAME};
    for (int iteration = 0; iteration < 3000; ++iteration) {
        SCOPED_TRACE("iteration " + std::to_string(iteration));
        VelClose();
        sim::Reset();
        ASSERT_EQ(VelOpen(&settings), DONE);
        // Drops the calls made by opening the port, since WriteBound and the write count below
        // must see this receive alone. The failures are armed later still, so that they cannot hit
        // VelOpen.
        sim::ClearLog();
        traces.clear();

        std::deque<Burst> resends;
        for (std::uint32_t i = maker.Below(4); i > 0; --i) {
            resends.push_back(maker.MakeBurst());
        }
        ResendingUnit unit(resends);
        Send(maker.MakeBurst());
        switch (maker.Below(12)) {
        case 0:
            // The last argument lets 0 to 2 writes succeed before the failing one, so later
            // answers are hit as well as the first.
            sim::FailNext(sim::Op::WriteFile, 1, static_cast<int>(maker.Below(3)));
            break;
        case 1:
            sim::ShortWrite(0, 1);
            break;
        case 2:
            sim::FailNext(sim::Op::ReadFile, 1, static_cast<int>(maker.Below(6)));
            break;
        default:
            break;
        }
        sim::SetCallBudget(100000);

        GuardedBuffer buf;
        // Both values lie outside the ranges accepted below, so a DONE that leaves either unset is
        // caught.
        std::int32_t type = -999, length = -999;
        const std::int32_t result = VelReceiveData(&type, &length, buf.data());

        const auto found = std::find(std::begin(codes), std::end(codes), result);
        ASSERT_NE(found, std::end(codes)) << "result " << result;
        // The position in codes is also the index into outcomes, so both arrays must keep the same
        // order and size.
        ++outcomes[found - std::begin(codes)];
        ASSERT_TRUE(buf.FrontGuardIntact());
        ASSERT_TRUE(buf.BackGuardIntact());
        ASSERT_LE(buf.HighestWritten(), WriteBound()) << sim::DescribeLog();
        ASSERT_LE(NakCount, 3);
        // Leaves room for three NAKs and one closing ACK.
        ASSERT_LE(sim::Calls(sim::Op::WriteFile).size(), 4u);
        if (result == DONE) {
            ASSERT_GE(length, 0);
            ASSERT_LE(length, MAX_DATA);
            // Blocks are sent with type bytes 0 to 255, but the result must fit a signed byte:
            // 0xF0 may not come back as 240.
            ASSERT_GE(type, -128);
            ASSERT_LE(type, 127);
            for (std::int32_t i = length; i < length + 4; ++i) {
                ASSERT_EQ(buf[static_cast<std::size_t>(i)], 0) << "position " << i;
            }
            const auto writes = sim::Calls(sim::Op::WriteFile);
            ASSERT_FALSE(writes.empty());
            ASSERT_EQ(writes.back().bytes, Bytes{ACK});
        }
    }
    // The streams reach every way a call can end.
    for (int i = 0; i < 5; ++i) {
        // A change to the seed, the odds or the order of draws can leave an outcome unreached, and
        // the checks above would then pass without having tried it.
        EXPECT_GT(outcomes[i], 0) << "no call ended with " << codes[i];
    }
}

} // namespace
