// The simulated line: the platform backend that every test of the library's
// logic links (label sim), and the emulator's in-process peer, the fuzz
// targets, the benchmarks of the library's own cost and the block-check
// Monte-Carlo with it.
//
// It plays the serial port and the wire with a virtual clock, so that a test
// can script the unit's side byte by byte, inject any fault the library must
// survive, and assert the exact sequence of platform calls, without ever
// sleeping.
//
// Time. Sim time starts at 0 and moves only inside ReadFile (to the arrival
// of the byte that completes the read, to the read's deadline, or to a
// scheduled event, see At()) and through Advance(). A ReadFile of n bytes under COMMTIMEOUTS
// {interval, mult, const} returns as soon as the n-th byte has arrived, or at Now() + n * mult +
// const, whichever comes first, with TRUE and the count of bytes that had arrived by then. A
// non-zero interval timeout also ends the read when the gap after a received byte exceeds it. (All
// three zero would block forever on Windows; here the read then returns what has arrived without
// waiting, so a test can never hang; likewise a read under an interval timeout alone returns at
// once when no byte is left to come.) A byte that arrived before the read began counts as arriving
// at its start. WriteFile takes no time.
//
// Input. Bytes that the peer (or the test) delivers carry an arrival time.
// A purge of the input drops only the bytes that have arrived by Now(); bytes
// scheduled for later still come. Error flags attached to a delivery become
// pending for the next ClearCommError at the moment those bytes arrive.
//
// Output. Every WriteFile's accepted bytes are logged and handed to the peer
// callback synchronously; the peer may Deliver() answers, optionally delayed.
#ifndef VELLINK_SIM_H
#define VELLINK_SIM_H

#include "platform/platform.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace sim {

using platform::BOOL;
using platform::COMMTIMEOUTS;
using platform::DCB;
using platform::DWORD;

// ---- lifecycle ----------------------------------------------------------

// A fresh line: clock 0, "COM1" and "COM2" present and free, the default DCB
// and timeouts below, no faults, no peer, no input, empty log, no call budget.
// Any handle the library still holds becomes invalid (operations on it fail),
// so fixtures call VelClose() before Reset().
void Reset();

// Further lines, for tests of several sessions at once: each serves one port
// name (a session opens it by that name) and has its own clock, ports,
// unit, input, faults, budget and log, all as a fresh line has them. The
// main line serves every other name. Reset removes the further lines.
void AddLine(const std::string &port);
// The line that the calling thread's calls of this interface (SetPeer,
// Deliver, Log, Now, FailNext, ...) work on from now on: the further line of
// that port name, or the main line for "" (each thread starts on the main
// line). The platform calls of the library work on the line of their port,
// whatever is selected. A thread may drive a line while other threads drive
// others; one line is for one thread at a time.
void Select(const std::string &port);

// ---- clock --------------------------------------------------------------

std::uint64_t Now();
// Moves the clock on, running the events that fall due.
void Advance(std::uint64_t ms);

// Runs action at sim time `at` (at once when that has passed): inside the
// ReadFile that is waiting then, which stops the clock there, or in Advance.
// Events at the same time run in the order scheduled. A test uses it to call
// VelCancel at a chosen moment of a wait; a ReadFile whose wait a cancel has
// woken returns FALSE at that moment, with the bytes taken before it.
void At(std::uint64_t at, std::function<void()> action);
// How often the library has woken the waits (VelCancel does).
std::size_t Wakes();

// ---- ports --------------------------------------------------------------

enum class PortState { Present, Absent, Busy };
void SetPortState(const std::string &name, PortState state);

// The record GetCommState returns on a freshly opened port. Default: the
// values a Windows port shows by default: DCBlength 28, BaudRate 9600,
// fBinary 1, fDtrControl 1, fRtsControl 1, XonLim 2048, XoffLim 512,
// ByteSize 8, Parity 0, StopBits 0, XonChar 17, XoffChar 19, the rest 0.
void SetPortDcb(const DCB &dcb);
// That default record, for tests that start from it or compare with it.
DCB DefaultDcb();
// The timeouts a freshly opened port has. Default: all zero.
void SetPortTimeouts(const COMMTIMEOUTS &timeouts);

bool IsOpen();                  // a handle is open
std::string OpenName();         // the name it was opened with ("" if none)
DCB CurrentDcb();               // the port's line settings now
COMMTIMEOUTS CurrentTimeouts(); // the port's timeouts now

// ---- the unit's side ----------------------------------------------------

// Called with the bytes of each WriteFile as the port accepted them.
using Peer = std::function<void(const std::uint8_t *data, std::size_t size)>;
void SetPeer(Peer peer);

// Schedules bytes for the host: all arrive at Now() + delayMs. errorFlags
// (CE_FRAME, CE_OVERRUN, ...) become pending when they arrive.
void Deliver(const std::vector<std::uint8_t> &bytes, std::uint64_t delayMs = 0,
             DWORD errorFlags = 0);
// The same, one byte every msPerByte starting at Now() + delayMs.
void DeliverPaced(const std::vector<std::uint8_t> &bytes, std::uint64_t delayMs,
                  std::uint64_t msPerByte);
// Makes line-error flags pending now, for the next ClearCommError.
void RaiseErrors(DWORD flags);
// Bytes delivered but not yet read or purged (arrived or still scheduled).
std::size_t PendingInput();

// ---- faults -------------------------------------------------------------

enum class Op {
    CreateFile,
    CloseHandle,
    SetCommMask,
    SetupComm,
    PurgeComm,
    GetCommTimeouts,
    SetCommTimeouts,
    GetCommState,
    SetCommState,
    ReadFile,
    WriteFile,
    ClearCommError,
};

// Faults apply only to calls that would otherwise succeed: a call on an
// invalid or stale handle (or a CreateFile the port refuses) fails on its own
// and consumes no fault. A failed call has no effect on the line: a failed
// ClearCommError leaves the flags pending, a failed CloseHandle leaves the
// port open, a failed Get* leaves the caller's record untouched.
//
// The next `count` calls of op fail (return FALSE, counts 0) after `skip`
// calls of op that behave normally. A new FailNext replaces one pending for op.
void FailNext(Op op, int count = 1, int skip = 0);
// Every call of op fails until cleared with false.
void FailAlways(Op op, bool fail = true);
// The next `times` WriteFile calls succeed but accept only `count` bytes
// (only those reach the log's bytes and the peer). A failing write does not
// use one up.
void ShortWrite(DWORD count, int times = 1);

// Aborts the process with a message once the library has made more than
// `calls` platform calls since this was set (0: no budget). Guards tests and
// fuzzers against a library that would loop forever. MonotonicMs() counts as
// a call too (it is not logged): a loop that only watches the virtual clock
// would never end.
void SetCallBudget(std::uint64_t calls);

// ---- log ----------------------------------------------------------------

struct Call {
    Op op;
    std::uint64_t at;                // sim time when the call began
    bool ok;                         // what it returned
    DWORD arg = 0;                   // purge flags, comm mask, bytes asked to read or write
    DWORD count = 0;                 // bytes read or written
    DWORD errors = 0;                // the flags ClearCommError handed back
    COMMTIMEOUTS timeouts{};         // SetCommTimeouts: the record set; ReadFile: in force
    DCB dcb{};                       // Get/SetCommState: the record
    std::string name;                // CreateFile: the device name
    std::vector<std::uint8_t> bytes; // WriteFile: accepted bytes; ReadFile: bytes read
    // The remaining arguments of the two calls that take more than one value.
    DWORD arg2 = 0;        // SetupComm: output queue; CreateFile: share mode (arg: access)
    DWORD disposition = 0; // CreateFile: creation disposition
    DWORD flags = 0;       // CreateFile: flags and attributes
    // A pointer the library always passes as null was not null: CreateFile's
    // security attributes or template, an overlapped record, a comm status.
    bool nonNullExtra = false;
};

const std::vector<Call> &Log();
void ClearLog();
std::vector<Call> Calls(Op op);                  // the logged calls of one kind
std::vector<std::uint8_t> Written();             // every accepted byte, in order
std::vector<std::vector<std::uint8_t>> Writes(); // each WriteFile's accepted bytes
std::string Describe(const Call &call);          // one line, for failure messages
std::string DescribeLog();                       // the whole log, one call a line

const char *OpName(Op op);
// Lets GoogleTest print an Op by its name (test parameters, failure messages).
void PrintTo(Op op, std::ostream *os);

} // namespace sim

#endif
