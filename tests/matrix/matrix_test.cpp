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

INSTANTIATE_TEST_SUITE_P(Operations, FaultMatrix,
                         ::testing::Combine(::testing::ValuesIn(matrix::kOperations),
                                            ::testing::Values(EarlyNak::Resend, EarlyNak::Ignore)),
                         Name);

} // namespace
