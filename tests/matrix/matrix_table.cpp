// Prints the single-fault matrix as a Markdown table (docs/reliability.md).
//
//   vel_fault_matrix [--stride N]
//   vel_fault_matrix --pairs N [--seed S]
//
// --stride N keeps every N-th byte position and one bit per flipped byte
// (default 1: every position, every bit). Exits 1 if any run reported
// success with wrong data.
//
// --pairs N runs the sampled two-fault level instead: for each operation and
// reading, N pairs of single faults drawn with a fixed generator (seed S,
// default 20240601). Success with wrong data is expected there only where
// the two faults fall in one frame and leave its length and its check
// character as they were, which no receiver can see; such runs are counted
// apart. Exits 1 if any other run reported success with wrong data.
#include "matrix.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

namespace {

// The two readings of an early NAK the unit is run with, and their names in
// the tables.
const velunit::EarlyNak kReadings[2] = {velunit::EarlyNak::Resend, velunit::EarlyNak::Ignore};
const char *const kReadingNames[2] = {"resend", "ignore"};

// A Markdown table's header row and the line under it.
void PrintHeader(std::initializer_list<const char *> columns) {
    std::string head = "|";
    std::string rule = "|";
    for (const char *column : columns) {
        head += std::string(" ") + column + " |";
        rule += "---|";
    }
    std::printf("%s\n%s\n", head.c_str(), rule.c_str());
}

// One line of the list of wrong-data cases printed under a table.
std::string Example(matrix::Operation op, int reading, const std::string &what) {
    return std::string("- ") + matrix::OperationName(op) + " (" + kReadingNames[reading] +
           "): " + what + "\n";
}

int RunPairs(std::size_t count, std::uint64_t seed) {
    PrintHeader({"operation", "early NAK", "pairs", "both struck", "exact, 0", "failure code",
                 "success, wrong data: the check cannot see it", "success, wrong data: other"});
    std::size_t other = 0;
    std::string examples;
    for (matrix::Operation op : matrix::kOperations) {
        for (int r = 0; r < 2; ++r) {
            const matrix::RunResult clean = matrix::RunOnce(op, kReadings[r], matrix::LineFault{});
            std::size_t struck = 0, exact = 0, failed = 0, blind = 0, wrong = 0;
            const auto pairs = matrix::SampledPairs(clean, count, seed + static_cast<unsigned>(r));
            for (const auto &p : pairs) {
                const matrix::RunResult run = matrix::RunOnce(op, kReadings[r], p.first, p.second);
                struck += run.struck ? 1 : 0;
                switch (run.outcome) {
                case matrix::Outcome::Exact:
                    ++exact;
                    break;
                case matrix::Outcome::Failed:
                    ++failed;
                    break;
                case matrix::Outcome::Wrong:
                    if (matrix::CheckBlind(p.first, p.second, run)) {
                        ++blind;
                    } else {
                        ++wrong;
                        if (wrong <= 5) {
                            examples += Example(op, r,
                                                matrix::Describe(p.first) + " and " +
                                                    matrix::Describe(p.second) + ": " + run.wrong);
                        }
                    }
                    break;
                }
            }
            std::printf("| %s | %s | %zu | %zu | %zu | %zu | %zu | %zu |\n",
                        matrix::OperationName(op), kReadingNames[r], pairs.size(), struck, exact,
                        failed, blind, wrong);
            std::fflush(stdout);
            other += wrong;
        }
    }
    if (!examples.empty()) {
        std::printf("\nSuccess with wrong data the check could have seen, the first cases:\n\n%s",
                    examples.c_str());
    }
    return other == 0 ? 0 : 1;
}

} // namespace

int main(int argc, char **argv) {
    std::size_t stride = 1;
    std::size_t pairs = 0;
    std::uint64_t seed = 20240601;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--stride") == 0 && i + 1 < argc) {
            stride = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--pairs") == 0 && i + 1 < argc) {
            pairs = static_cast<std::size_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (std::strcmp(argv[i], "--seed") == 0 && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (std::strcmp(argv[i], "--run") == 0 && i + 5 < argc) {
            // --run OP CLASS POSITION BIT READING: one run, with
            // VELLINK_MATRIX_VERBOSE set to see both sides' logs (BIT is the
            // stray byte's value for the insert classes).
            const auto op = matrix::kOperations[std::strtoul(argv[i + 1], nullptr, 10)];
            const auto c = matrix::kFaultClasses[std::strtoul(argv[i + 2], nullptr, 10)];
            const std::size_t position = std::strtoul(argv[i + 3], nullptr, 10);
            const int bit = static_cast<int>(std::strtol(argv[i + 4], nullptr, 10));
            const auto reading = std::strcmp(argv[i + 5], "ignore") == 0
                                     ? velunit::EarlyNak::Ignore
                                     : velunit::EarlyNak::Resend;
            const matrix::RunResult clean = matrix::RunOnce(op, reading, matrix::LineFault{});
            for (const matrix::LineFault &f : matrix::FaultsOf(c, clean, 1)) {
                const bool insert = f.kind == matrix::Kind::Insert;
                if (f.position == position && (insert ? f.value == bit : f.bit == bit)) {
                    const matrix::RunResult r = matrix::RunOnce(op, reading, f);
                    std::printf("%s, %s: result %d %s\n", matrix::OperationName(op),
                                matrix::Describe(f).c_str(), static_cast<int>(r.result),
                                r.wrong.c_str());
                    return 0;
                }
            }
            std::fprintf(stderr, "no such fault\n");
            return 2;
        } else {
            std::fprintf(stderr, "usage: vel_fault_matrix [--stride N] | --pairs N [--seed S]\n");
            return 2;
        }
    }
    if (pairs > 0) {
        return RunPairs(pairs, seed);
    }
    using matrix::Cell;
    PrintHeader({"operation", "fault", "runs", "resend: exact, 0", "resend: failure code",
                 "resend: success, wrong data", "ignore: exact, 0", "ignore: failure code",
                 "ignore: success, wrong data"});
    std::size_t wrong = 0;
    std::string examples;
    for (matrix::Operation op : matrix::kOperations) {
        std::vector<Cell> byReading[2];
        for (int r = 0; r < 2; ++r) {
            byReading[r] = matrix::RunMatrix(op, kReadings[r], stride);
        }
        for (std::size_t c = 0; c < byReading[0].size(); ++c) {
            const Cell &a = byReading[0][c];
            const Cell &b = byReading[1][c];
            std::printf("| %s | %s | %zu | %zu | %zu | %zu | %zu | %zu | %zu |\n",
                        matrix::OperationName(op), matrix::FaultClassName(matrix::kFaultClasses[c]),
                        a.runs, a.exact, a.failed, a.wrong, b.exact, b.failed, b.wrong);
            wrong += a.wrong + b.wrong;
            for (int r = 0; r < 2; ++r) {
                for (const std::string &e : byReading[r][c].examples) {
                    examples += Example(op, r, e);
                }
            }
        }
        std::fflush(stdout);
    }
    if (!examples.empty()) {
        std::printf("\nSuccess with wrong data, the first cases of each cell:\n\n%s",
                    examples.c_str());
    }
    return wrong == 0 ? 0 : 1;
}
