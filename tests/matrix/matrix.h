// The single-fault matrix: each multi-block operation against the emulated
// unit, once on a clean line and then once for every single fault the line
// can do to it (fault_line.h), each run classified by what the application
// would see, from the operation and from the one after it (the event table
// read again, so that whatever a fault leaves on the line is seen too).
#ifndef VELLINK_TESTS_MATRIX_H
#define VELLINK_TESTS_MATRIX_H

#include "fault_line.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace matrix {

constexpr std::int32_t kReplyMs = 300;              // the host's reply timeout
constexpr std::uint64_t kLateMs = kReplyMs * 3 / 2; // "past the reply timeout"

enum class Operation { Wave, Events, OverN, Download, FileRead };
extern const Operation kOperations[5];
const char *OperationName(Operation op);

enum class Outcome {
    Exact,  // result 0 and exactly the right data
    Failed, // a nonzero result
    Wrong,  // result 0, but the data (host buffer or file, or the unit's file)
            // are wrong; or the next operation reports 0 with wrong data; or
            // the next command is not taken as a command (a download left open)
};

struct RunResult {
    Outcome outcome = Outcome::Failed;
    std::int32_t result = 0;
    std::int32_t nextResult = 0; // of the operation after it (VelGetEventData)
    std::size_t toUnitBytes = 0; // bytes that went each way
    std::size_t toHostBytes = 0;
    std::size_t unitBlocks = 0;     // blocks the unit sent (first sends)
    bool struck = false;            // the fault happened
    std::string wrong;              // for Outcome::Wrong: what was wrong
    std::int32_t commandResult = 0; // of "MED 0", sent right after the operation
    bool stranded = false;          // "MED 0" was taken as file data
    long pieces[2] = {-1, -1};      // the traffic piece each fault fell in
    std::uint8_t bytes[2] = {0, 0}; // the byte each fault struck
};

// One run of op with the unit reading an early NAK as given, with one fault
// or two. cancelAtMs > 0 calls VelCancel at that moment of the virtual clock.
RunResult RunOnce(Operation op, velunit::EarlyNak reading, const LineFault &fault,
                  const LineFault &second = LineFault{}, std::uint64_t cancelAtMs = 0);

// The classes of faults, the rows of the table.
enum class FaultClass {
    ToUnitFlip,
    ToUnitDrop,
    ToUnitDelay,
    ToHostFlip,
    ToHostDrop,
    ToHostDelay,
    ToHostFrame,
    LateBlock,
    ToUnitInsert,
    ToUnitDuplicate,
    ToHostInsert,
    ToHostDuplicate,
};
extern const FaultClass kFaultClasses[12];

// The stray byte values of the insert classes: the control bytes and one
// ordinary byte.
extern const std::uint8_t kInsertValues[5];
const char *FaultClassName(FaultClass c);

// Every single fault of a class for an operation whose clean run is `clean`.
// stride > 1 keeps every stride-th byte position (the positions of each class
// start at a different offset, so that together they cover the exchange), and
// only one bit per flipped byte (the bit cycles with the position) and one
// value per inserted byte (likewise).
std::vector<LineFault> FaultsOf(FaultClass c, const RunResult &clean, std::size_t stride);

std::string Describe(const LineFault &fault);

// Whether two faults that fell in the same piece of traffic leave that
// frame's length and its check character as they were: then the protocol
// cannot see them (two flips of one bit; a byte lost and the same value
// appearing in the frame, which moves it).
bool CheckBlind(const LineFault &a, const LineFault &b, const RunResult &run);

// The sampled two-fault level: `count` random pairs of single faults of
// the classes above (seeded), for op and reading.
std::vector<std::pair<LineFault, LineFault>> SampledPairs(const RunResult &clean, std::size_t count,
                                                          std::uint64_t seed);

struct Cell {
    std::size_t runs = 0;
    std::size_t exact = 0;
    std::size_t failed = 0;
    std::size_t wrong = 0;
    std::vector<std::string> examples; // the first few wrong runs
};

// Runs the whole matrix of one operation for one reading (a progress callback
// gets each finished class).
std::vector<Cell> RunMatrix(Operation op, velunit::EarlyNak reading, std::size_t stride);

} // namespace matrix

#endif
