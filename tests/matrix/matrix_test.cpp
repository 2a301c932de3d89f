// The single-fault matrix as a test: for each multi-block operation and each
// reading of an early NAK by the unit, no single fault may end in success
// with wrong data. It runs the whole matrix (every byte, every bit: about 7
// seconds in all on the virtual clock); VELLINK_MATRIX_STRIDE=N keeps every
// N-th byte and one bit each, for a quicker look.
#include "matrix.h"

#include "vellink.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <tuple>

namespace {

using matrix::Operation;
using velunit::EarlyNak;

constexpr std::size_t kDefaultStride = 1;

std::size_t Stride() {
    const char *s = std::getenv("VELLINK_MATRIX_STRIDE");
    const long v = s != nullptr ? std::strtol(s, nullptr, 10) : 0;
    return v >= 1 ? static_cast<std::size_t>(v) : kDefaultStride;
}

} // namespace

namespace matrix {
void PrintTo(Operation op, std::ostream *os) {
    *os << OperationName(op);
}
} // namespace matrix

namespace velunit {
void PrintTo(EarlyNak reading, std::ostream *os) {
    *os << (reading == EarlyNak::Resend ? "early NAK resent" : "early NAK ignored");
}
} // namespace velunit

namespace {

class FaultMatrix : public ::testing::TestWithParam<std::tuple<Operation, EarlyNak>> {};

TEST_P(FaultMatrix, NoSingleFaultEndsInSuccessWithWrongData) {
    const Operation op = std::get<0>(GetParam());
    const EarlyNak reading = std::get<1>(GetParam());
    const matrix::RunResult clean = matrix::RunOnce(op, reading, matrix::LineFault{});
    ASSERT_EQ(clean.outcome, matrix::Outcome::Exact) << clean.wrong;
    ASSERT_EQ(clean.result, DONE);
    ASSERT_GE(clean.unitBlocks, 3u);

    std::size_t runs = 0;
    std::size_t struck = 0;
    std::size_t failed = 0;
    for (matrix::FaultClass c : matrix::kFaultClasses) {
        for (const matrix::LineFault &f : matrix::FaultsOf(c, clean, Stride())) {
            const matrix::RunResult r = matrix::RunOnce(op, reading, f);
            ++runs;
            struck += r.struck ? 1 : 0;
            failed += r.outcome == matrix::Outcome::Failed ? 1 : 0;
            EXPECT_NE(r.outcome, matrix::Outcome::Wrong) << matrix::Describe(f) << ": " << r.wrong;
        }
    }
    // Every fault was one the run met: each position lies within the exchange.
    EXPECT_EQ(struck, runs);
    // Faults that the protocol cannot mend end in a failure code.
    EXPECT_GT(failed, 0u);
}

std::string Name(const ::testing::TestParamInfo<std::tuple<Operation, EarlyNak>> &info) {
    return std::string(matrix::OperationName(std::get<0>(info.param))) +
           (std::get<1>(info.param) == EarlyNak::Resend ? "_EarlyNakResent" : "_EarlyNakIgnored");
}

// The exchange of "DWNLD" itself: whatever single fault hits it, and
// wherever a cancel falls in it, the unit is not left waiting for a file, so
// the application's next plain command reaches it as a command.
class DownloadAnnouncement : public ::testing::TestWithParam<EarlyNak> {};

TEST_P(DownloadAnnouncement, NoFaultOrCancelLeavesTheUnitWaitingForAFile) {
    const EarlyNak reading = GetParam();
    const matrix::RunResult clean =
        matrix::RunOnce(Operation::Download, reading, matrix::LineFault{});
    ASSERT_EQ(clean.outcome, matrix::Outcome::Exact) << clean.wrong;
    // The frame "DWNLD" (11 bytes) and the host's ACK of the unit's answer
    // one way; the unit's ACK and its RCV_CMD_OK block (7 bytes) the other.
    constexpr std::size_t kToUnit = 12;
    constexpr std::size_t kToHost = 7;
    std::size_t runs = 0;
    std::size_t taken = 0;
    for (matrix::FaultClass c : matrix::kFaultClasses) {
        for (const matrix::LineFault &f : matrix::FaultsOf(c, clean, 1)) {
            const bool announcement =
                f.kind == matrix::Kind::LateBlock
                    ? f.position == 0
                    : f.position < (f.direction == matrix::Direction::ToUnit ? kToUnit : kToHost);
            if (!announcement) {
                continue;
            }
            const matrix::RunResult r = matrix::RunOnce(Operation::Download, reading, f);
            ++runs;
            // Never file data; a link failure is possible (a LEN made longer
            // has the unit read the following frames as that frame's data).
            EXPECT_FALSE(r.stranded) << matrix::Describe(f) << ": " << r.commandResult;
            EXPECT_TRUE(r.commandResult == DONE || r.commandResult == ERR_FAIL)
                << matrix::Describe(f) << ": " << r.commandResult;
            taken += r.commandResult == DONE ? 1 : 0;
        }
    }
    EXPECT_GT(runs, 100u);
    EXPECT_GT(taken, runs * 9 / 10);
    // A cancel at every millisecond of the exchange (the unit's answer block
    // has gone by 20 ms on this line).
    for (std::uint64_t at = 1; at <= 20; ++at) {
        const matrix::RunResult r =
            matrix::RunOnce(Operation::Download, reading, matrix::LineFault{}, {}, at);
        EXPECT_EQ(r.result, ERR_FAIL) << "cancel at " << at << " ms";
        EXPECT_FALSE(r.stranded) << "cancel at " << at << " ms: " << r.commandResult;
        EXPECT_EQ(r.commandResult, DONE) << "cancel at " << at << " ms";
    }
}

INSTANTIATE_TEST_SUITE_P(Readings, DownloadAnnouncement,
                         ::testing::Values(EarlyNak::Resend, EarlyNak::Ignore));

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(matrix::kOperations),
                                            ::testing::Values(EarlyNak::Resend, EarlyNak::Ignore)),
                         Name);

// The sampled two-fault level (random pairs of the single faults above, a
// fixed seed): success with wrong data only where the two faults fall in one
// frame and keep its length and its check character, which no receiver can
// see (two flips of one bit; a byte lost and its value appearing elsewhere
// in the frame).
class TwoFaults : public ::testing::TestWithParam<std::tuple<Operation, EarlyNak>> {};

TEST_P(TwoFaults, OnlyWhatTheCheckCannotSeeEndsInSuccessWithWrongData) {
    const Operation op = std::get<0>(GetParam());
    const EarlyNak reading = std::get<1>(GetParam());
    const matrix::RunResult clean = matrix::RunOnce(op, reading, matrix::LineFault{});
    ASSERT_EQ(clean.outcome, matrix::Outcome::Exact) << clean.wrong;
    std::size_t blind = 0;
    std::size_t exact = 0;
    for (const auto &p : matrix::SampledPairs(clean, 1000, 20240601)) {
        const matrix::RunResult r = matrix::RunOnce(op, reading, p.first, p.second);
        exact += r.outcome == matrix::Outcome::Exact ? 1 : 0;
        if (r.outcome != matrix::Outcome::Wrong) {
            continue;
        }
        const bool unseen = matrix::CheckBlind(p.first, p.second, r);
        blind += unseen ? 1 : 0;
        EXPECT_TRUE(unseen) << matrix::Describe(p.first) << " and " << matrix::Describe(p.second)
                            << ": " << r.wrong;
    }
    // Most pairs are mended by the protocol's own resends.
    EXPECT_GT(exact, 500u);
    RecordProperty("check_blind", static_cast<int>(blind));
}

INSTANTIATE_TEST_SUITE_P(Operations, TwoFaults,
                         ::testing::Combine(::testing::ValuesIn(matrix::kOperations),
                                            ::testing::Values(EarlyNak::Resend, EarlyNak::Ignore)),
                         Name);

} // namespace
