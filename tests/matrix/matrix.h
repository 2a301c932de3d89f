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
            // are wrong; or the next operation reports 0 with wrong data
};

struct RunResult {
    Outcome outcome = Outcome::Failed;
    std::int32_t result = 0;
    std::int32_t nextResult = 0; // of the operation after it (VelGetEventData)
    std::size_t toUnitBytes = 0; // bytes that went each way
    std::size_t toHostBytes = 0;
    std::size_t unitBlocks = 0; // blocks the unit sent (first sends)
    bool struck = false;        // the fault happened
    std::string wrong;          // for Outcome::Wrong: what was wrong
};

// One run of op with the unit reading an early NAK as given.
RunResult RunOnce(Operation op, velunit::EarlyNak reading, const LineFault &fault);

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
};
extern const FaultClass kFaultClasses[8];
const char *FaultClassName(FaultClass c);

// Every single fault of a class for an operation whose clean run is `clean`.
// stride > 1 keeps every stride-th byte position (the positions of each class
// start at a different offset, so that together they cover the exchange), and
// only one bit per flipped byte (the bit cycles with the position).
std::vector<LineFault> FaultsOf(FaultClass c, const RunResult &clean, std::size_t stride);

std::string Describe(const LineFault &fault);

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
