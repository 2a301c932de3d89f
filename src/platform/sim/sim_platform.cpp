// The simulated line: the platform backend of the tests on that line (see sim.h).
//
// Lines: the main one and any further ones a test adds (AddLine), each a
// virtual clock, a table of named ports, at most one open handle, an input
// queue of timed bytes, pending line-error flags, fault switches and a log of
// every call. Everything is deterministic: nothing here reads the real clock
// or sleeps. A platform call works on the line its handle (or, for the open,
// its name) belongs to; the functions of sim.h on the line the calling
// thread has selected. The table of lines is guarded by a mutex, so that
// threads that each drive their own line may run at once.
#include "sim/sim.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <ostream>

using namespace platform;

namespace sim {
namespace {

constexpr BOOL kTrue = 1;
constexpr BOOL kFalse = 0;
constexpr std::size_t kOps = static_cast<std::size_t>(Op::ClearCommError) + 1;

struct InByte {
    std::uint8_t value;
    std::uint64_t at; // arrival time
};

struct ErrorEvent {
    std::uint64_t at;
    DWORD flags;
};

struct TimedEvent {
    std::uint64_t at;
    std::function<void()> action;
};

struct Fault {
    int skip = 0;
    int count = 0;
    bool always = false;
};

struct Line {
    std::uint64_t now = 0;
    std::map<std::string, PortState> ports;
    DCB freshDcb = DefaultDcb();
    COMMTIMEOUTS freshTimeouts{};

    // The open handle, if any. Every successful open gets a new serial, so a
    // handle from before a close or a Reset never matches again.
    bool open = false;
    std::uintptr_t serial = 0;
    std::string openName;
    DCB dcb = DefaultDcb();
    COMMTIMEOUTS timeouts{};

    std::deque<InByte> input; // sorted by arrival; read from the front
    std::vector<ErrorEvent> errorEvents;
    DWORD pendingErrors = 0;

    std::deque<TimedEvent> events; // sorted by time
    // WakeWaits since the last ClearWake; a cancel may come from another thread.
    std::atomic<bool> woken{false};
    std::atomic<std::size_t> wakes{0};

    Peer peer;
    Fault faults[kOps];
    DWORD shortCount = 0;
    int shortTimes = 0;

    std::uint64_t budget = 0;
    std::uint64_t spent = 0;

    std::vector<Call> log;
};

// Survives every Reset; the serial must keep growing so stale handles stay stale.
std::atomic<std::uintptr_t> g_serial{0};

Line &MainLine() {
    static Line line;
    return line;
}

// The further lines, by the port name each one serves.
std::mutex g_linesMutex;
std::map<std::string, std::unique_ptr<Line>> g_lines;

// The line the calling thread's sim.h calls work on; null: the main one.
thread_local Line *g_selected = nullptr;

Line &L() {
    return g_selected != nullptr ? *g_selected : MainLine();
}

HANDLE HandleOf(std::uintptr_t serial) {
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x5100) + serial * 16);
}

bool Valid(const Line &l, HANDLE h) {
    return l.open && h == HandleOf(l.serial);
}

// The line a handle belongs to; for a handle of none, the calling thread's
// (where the failed call is then logged).
Line &LineFor(HANDLE h) {
    if (Valid(MainLine(), h)) {
        return MainLine();
    }
    std::lock_guard<std::mutex> lock(g_linesMutex);
    for (auto &entry : g_lines) {
        if (Valid(*entry.second, h)) {
            return *entry.second;
        }
    }
    return L();
}

// The line that serves a port name: a further line of that name, or the main.
Line &LineForName(const std::string &name) {
    std::lock_guard<std::mutex> lock(g_linesMutex);
    auto it = g_lines.find(name);
    return it != g_lines.end() ? *it->second : MainLine();
}

void Spend(Line &l) {
    ++l.spent;
    if (l.budget != 0 && l.spent > l.budget) {
        std::fprintf(stderr,
                     "sim: the library made more than %llu platform calls; it looks like "
                     "an endless loop. Last calls:\n",
                     static_cast<unsigned long long>(l.budget));
        const std::size_t from = l.log.size() > 20 ? l.log.size() - 20 : 0;
        for (std::size_t i = from; i < l.log.size(); ++i) {
            std::fprintf(stderr, "  %s\n", Describe(l.log[i]).c_str());
        }
        std::fflush(stderr);
        std::abort();
    }
}

// Starts a log entry for a call; the entry is completed by the caller.
Call &Begin(Line &l, Op op) {
    Spend(l);
    Call call;
    call.op = op;
    call.at = l.now;
    call.ok = false;
    l.log.push_back(call);
    return l.log.back();
}

// Decides whether a call that would succeed is turned into a failure.
bool Injected(Line &l, Op op) {
    Fault &f = l.faults[static_cast<std::size_t>(op)];
    if (f.always) {
        return true;
    }
    if (f.skip > 0) {
        --f.skip;
        return false;
    }
    if (f.count > 0) {
        --f.count;
        return true;
    }
    return false;
}

// Moves the error flags of every delivery that has arrived into the pending set.
void Settle(Line &l) {
    auto &ev = l.errorEvents;
    for (auto it = ev.begin(); it != ev.end();) {
        if (it->at <= l.now) {
            l.pendingErrors |= it->flags;
            it = ev.erase(it);
        } else {
            ++it;
        }
    }
}

// Runs every scheduled event due by Now(), in order; an event may schedule
// another.
// Selects a line for the calling thread while the unit's side of it runs (a
// peer, an event): what they deliver goes to their own line.
struct Selecting {
    explicit Selecting(Line &l) : previous(g_selected) { g_selected = &l; }
    ~Selecting() { g_selected = previous; }
    Selecting(const Selecting &) = delete;
    Selecting &operator=(const Selecting &) = delete;
    Line *previous;
};

void RunDueEvents(Line &l) {
    const Selecting selecting(l);
    while (!l.events.empty() && l.events.front().at <= l.now) {
        std::function<void()> action = std::move(l.events.front().action);
        l.events.pop_front();
        action();
    }
}

void Schedule(Line &l, std::uint8_t value, std::uint64_t at) {
    auto &in = l.input;
    // After every byte arriving at or before `at`: equal times keep delivery order.
    auto pos = std::upper_bound(in.begin(), in.end(), at,
                                [](std::uint64_t t, const InByte &b) { return t < b.at; });
    in.insert(pos, InByte{value, at});
}

std::string Hex(const std::vector<std::uint8_t> &bytes) {
    std::string s;
    char buf[4];
    const std::size_t shown = std::min<std::size_t>(bytes.size(), 64);
    for (std::size_t i = 0; i < shown; ++i) {
        std::snprintf(buf, sizeof buf, "%s%02x", i == 0 ? "" : " ", bytes[i]);
        s += buf;
    }
    if (bytes.size() > shown) {
        s += " ...";
    }
    return s;
}

std::string DescribeTimeouts(const COMMTIMEOUTS &t) {
    char buf[120];
    std::snprintf(buf, sizeof buf, "{interval %lu, read %lu*n+%lu, write %lu*n+%lu}",
                  static_cast<unsigned long>(t.ReadIntervalTimeout),
                  static_cast<unsigned long>(t.ReadTotalTimeoutMultiplier),
                  static_cast<unsigned long>(t.ReadTotalTimeoutConstant),
                  static_cast<unsigned long>(t.WriteTotalTimeoutMultiplier),
                  static_cast<unsigned long>(t.WriteTotalTimeoutConstant));
    return buf;
}

std::string DescribeDcb(const DCB &d) {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char *>(&d) + 8, sizeof word);
    char buf[200];
    std::snprintf(buf, sizeof buf,
                  "{len %lu, baud %lu, flags %08x, xon/xoff lim %u/%u, bits %u, parity %u, "
                  "stop %u, chars %d %d %d %d %d}",
                  static_cast<unsigned long>(d.DCBlength), static_cast<unsigned long>(d.BaudRate),
                  static_cast<unsigned>(word), static_cast<unsigned>(d.XonLim),
                  static_cast<unsigned>(d.XoffLim), static_cast<unsigned>(d.ByteSize),
                  static_cast<unsigned>(d.Parity), static_cast<unsigned>(d.StopBits),
                  static_cast<int>(d.XonChar), static_cast<int>(d.XoffChar),
                  static_cast<int>(d.ErrorChar), static_cast<int>(d.EofChar),
                  static_cast<int>(d.EvtChar));
    return buf;
}

} // namespace

// ---- lifecycle ----------------------------------------------------------

// A line of its own kind: fresh, its ports present and free.
void Fresh(Line &l, const std::vector<std::string> &ports) {
    l.now = 0;
    l.ports.clear();
    for (const std::string &port : ports) {
        l.ports[port] = PortState::Present;
    }
    l.freshDcb = DefaultDcb();
    l.freshTimeouts = COMMTIMEOUTS{};
    l.open = false;
    l.openName.clear();
    l.dcb = DefaultDcb();
    l.timeouts = COMMTIMEOUTS{};
    l.input.clear();
    l.errorEvents.clear();
    l.pendingErrors = 0;
    l.events.clear();
    l.woken = false;
    l.wakes = 0;
    l.peer = nullptr;
    for (Fault &f : l.faults) {
        f = Fault{};
    }
    l.shortCount = 0;
    l.shortTimes = 0;
    l.budget = 0;
    l.spent = 0;
    l.log.clear();
    l.serial = ++g_serial; // matches no handle handed out before
}

void Reset() {
    {
        std::lock_guard<std::mutex> lock(g_linesMutex);
        g_lines.clear();
    }
    g_selected = nullptr;
    Fresh(MainLine(), {"COM1", "COM2"});
}

void AddLine(const std::string &port) {
    auto line = std::make_unique<Line>();
    Fresh(*line, {port});
    std::lock_guard<std::mutex> lock(g_linesMutex);
    g_lines[port] = std::move(line);
}

void Select(const std::string &port) {
    if (port.empty()) {
        g_selected = nullptr;
        return;
    }
    std::lock_guard<std::mutex> lock(g_linesMutex);
    auto it = g_lines.find(port);
    g_selected = it != g_lines.end() ? it->second.get() : nullptr;
}

// ---- clock --------------------------------------------------------------

std::uint64_t Now() {
    return L().now;
}
void Advance(std::uint64_t ms) {
    L().now += ms;
    RunDueEvents(L());
}

void At(std::uint64_t at, std::function<void()> action) {
    auto &ev = L().events;
    auto pos = std::upper_bound(ev.begin(), ev.end(), at,
                                [](std::uint64_t t, const TimedEvent &e) { return t < e.at; });
    ev.insert(pos, TimedEvent{at, std::move(action)});
}

std::size_t Wakes() {
    return L().wakes;
}

// ---- ports --------------------------------------------------------------

void SetPortState(const std::string &name, PortState state) {
    L().ports[name] = state;
}
void SetPortDcb(const DCB &dcb) {
    L().freshDcb = dcb;
}
DCB DefaultDcb() {
    DCB dcb{};
    dcb.DCBlength = sizeof(DCB);
    dcb.BaudRate = 9600;
    dcb.fBinary = 1;
    dcb.fDtrControl = 1;
    dcb.fRtsControl = 1;
    dcb.XonLim = 2048;
    dcb.XoffLim = 512;
    dcb.ByteSize = 8;
    dcb.Parity = 0;
    dcb.StopBits = 0;
    dcb.XonChar = 17;
    dcb.XoffChar = 19;
    return dcb;
}
void SetPortTimeouts(const COMMTIMEOUTS &timeouts) {
    L().freshTimeouts = timeouts;
}

bool IsOpen() {
    return L().open;
}
std::string OpenName() {
    return L().open ? L().openName : std::string();
}
DCB CurrentDcb() {
    return L().dcb;
}
COMMTIMEOUTS CurrentTimeouts() {
    return L().timeouts;
}

// ---- the unit's side ----------------------------------------------------

void SetPeer(Peer peer) {
    L().peer = std::move(peer);
}

void Deliver(const std::vector<std::uint8_t> &bytes, std::uint64_t delayMs, DWORD errorFlags) {
    const std::uint64_t at = L().now + delayMs;
    for (std::uint8_t b : bytes) {
        Schedule(L(), b, at);
    }
    if (errorFlags != 0) {
        L().errorEvents.push_back(ErrorEvent{at, errorFlags});
    }
}

void DeliverPaced(const std::vector<std::uint8_t> &bytes, std::uint64_t delayMs,
                  std::uint64_t msPerByte) {
    std::uint64_t at = L().now + delayMs;
    for (std::uint8_t b : bytes) {
        Schedule(L(), b, at);
        at += msPerByte;
    }
}

void RaiseErrors(DWORD flags) {
    L().pendingErrors |= flags;
}

std::size_t PendingInput() {
    return L().input.size();
}

// ---- faults -------------------------------------------------------------

void FailNext(Op op, int count, int skip) {
    Fault &f = L().faults[static_cast<std::size_t>(op)];
    f.count = count;
    f.skip = skip;
}

void FailAlways(Op op, bool fail) {
    L().faults[static_cast<std::size_t>(op)].always = fail;
}

void ShortWrite(DWORD count, int times) {
    L().shortCount = count;
    L().shortTimes = times;
}

void SetCallBudget(std::uint64_t calls) {
    L().budget = calls;
    L().spent = 0;
}

// ---- log ----------------------------------------------------------------

const std::vector<Call> &Log() {
    return L().log;
}
void ClearLog() {
    L().log.clear();
}

std::vector<Call> Calls(Op op) {
    std::vector<Call> out;
    for (const Call &c : L().log) {
        if (c.op == op) {
            out.push_back(c);
        }
    }
    return out;
}

std::vector<std::uint8_t> Written() {
    std::vector<std::uint8_t> out;
    for (const Call &c : L().log) {
        if (c.op == Op::WriteFile) {
            out.insert(out.end(), c.bytes.begin(), c.bytes.end());
        }
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> Writes() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const Call &c : L().log) {
        if (c.op == Op::WriteFile) {
            out.push_back(c.bytes);
        }
    }
    return out;
}

const char *OpName(Op op) {
    switch (op) {
    case Op::CreateFile:
        return "CreateFileA";
    case Op::CloseHandle:
        return "CloseHandle";
    case Op::SetCommMask:
        return "SetCommMask";
    case Op::SetupComm:
        return "SetupComm";
    case Op::PurgeComm:
        return "PurgeComm";
    case Op::GetCommTimeouts:
        return "GetCommTimeouts";
    case Op::SetCommTimeouts:
        return "SetCommTimeouts";
    case Op::GetCommState:
        return "GetCommState";
    case Op::SetCommState:
        return "SetCommState";
    case Op::ReadFile:
        return "ReadFile";
    case Op::WriteFile:
        return "WriteFile";
    case Op::ClearCommError:
        return "ClearCommError";
    }
    return "?";
}

void PrintTo(Op op, std::ostream *os) {
    *os << OpName(op);
}

std::string Describe(const Call &c) {
    char head[160];
    std::snprintf(head, sizeof head, "@%llu %s", static_cast<unsigned long long>(c.at),
                  OpName(c.op));
    std::string s = head;
    char buf[200];
    switch (c.op) {
    case Op::CreateFile:
        std::snprintf(
            buf, sizeof buf, "(\"%s\", access %08lx, share %lu, disposition %lu, flags %lu%s)",
            c.name.c_str(), static_cast<unsigned long>(c.arg), static_cast<unsigned long>(c.arg2),
            static_cast<unsigned long>(c.disposition), static_cast<unsigned long>(c.flags),
            c.nonNullExtra ? ", non-null security/template" : "");
        s += buf;
        break;
    case Op::SetCommMask:
        std::snprintf(buf, sizeof buf, "(mask %04lx)", static_cast<unsigned long>(c.arg));
        s += buf;
        break;
    case Op::SetupComm:
        std::snprintf(buf, sizeof buf, "(in %lu, out %lu)", static_cast<unsigned long>(c.arg),
                      static_cast<unsigned long>(c.arg2));
        s += buf;
        break;
    case Op::PurgeComm:
        std::snprintf(buf, sizeof buf, "(flags %lu)", static_cast<unsigned long>(c.arg));
        s += buf;
        break;
    case Op::GetCommTimeouts:
    case Op::SetCommTimeouts:
        s += DescribeTimeouts(c.timeouts);
        break;
    case Op::GetCommState:
    case Op::SetCommState:
        s += DescribeDcb(c.dcb);
        break;
    case Op::ReadFile:
        std::snprintf(buf, sizeof buf, "(asked %lu, read %lu) ", static_cast<unsigned long>(c.arg),
                      static_cast<unsigned long>(c.count));
        s += buf + DescribeTimeouts(c.timeouts);
        if (!c.bytes.empty()) {
            s += " [" + Hex(c.bytes) + "]";
        }
        break;
    case Op::WriteFile:
        std::snprintf(buf, sizeof buf, "(asked %lu, wrote %lu)", static_cast<unsigned long>(c.arg),
                      static_cast<unsigned long>(c.count));
        s += buf;
        if (!c.bytes.empty()) {
            s += " [" + Hex(c.bytes) + "]";
        }
        break;
    case Op::ClearCommError:
        std::snprintf(buf, sizeof buf, "(errors %08lx)", static_cast<unsigned long>(c.errors));
        s += buf;
        break;
    case Op::CloseHandle:
        break;
    }
    s += c.ok ? " -> TRUE" : " -> FALSE";
    return s;
}

std::string DescribeLog() {
    std::string s;
    for (const Call &c : L().log) {
        s += Describe(c);
        s += '\n';
    }
    return s;
}

} // namespace sim

// ---- the platform operations ----------------------------------------------

namespace platform {

using sim::Call;
using sim::Op;

HANDLE CreateFileA(const char *name, DWORD access, DWORD share, void *security, DWORD disposition,
                   DWORD flags, HANDLE templateFile) {
    sim::Line &l = sim::LineForName(name != nullptr ? name : "");
    Call &c = sim::Begin(l, Op::CreateFile);
    c.name = name != nullptr ? name : "";
    c.arg = access;
    c.arg2 = share;
    c.disposition = disposition;
    c.flags = flags;
    c.nonNullExtra = security != nullptr || templateFile != nullptr;
    auto port = l.ports.find(c.name);
    if (port == l.ports.end() || port->second != sim::PortState::Present || l.open) {
        return INVALID_HANDLE_VALUE;
    }
    if (sim::Injected(l, Op::CreateFile)) {
        return INVALID_HANDLE_VALUE;
    }
    l.open = true;
    l.serial = ++sim::g_serial;
    l.openName = c.name;
    l.dcb = l.freshDcb;
    l.timeouts = l.freshTimeouts;
    c.ok = true;
    return sim::HandleOf(l.serial);
}

BOOL CloseHandle(HANDLE handle) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::CloseHandle);
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::CloseHandle)) {
        return sim::kFalse;
    }
    l.open = false;
    l.openName.clear();
    c.ok = true;
    return sim::kTrue;
}

BOOL SetCommMask(HANDLE handle, DWORD mask) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::SetCommMask);
    c.arg = mask;
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::SetCommMask)) {
        return sim::kFalse;
    }
    c.ok = true;
    return sim::kTrue;
}

BOOL SetupComm(HANDLE handle, DWORD inQueue, DWORD outQueue) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::SetupComm);
    c.arg = inQueue;
    c.arg2 = outQueue;
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::SetupComm)) {
        return sim::kFalse;
    }
    c.ok = true;
    return sim::kTrue;
}

BOOL PurgeComm(HANDLE handle, DWORD flags) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::PurgeComm);
    c.arg = flags;
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::PurgeComm)) {
        return sim::kFalse;
    }
    if ((flags & PURGE_RXCLEAR) != 0) {
        // Only what is in the input queue now; bytes still on the way come later.
        auto &in = l.input;
        const std::uint64_t now = l.now;
        in.erase(std::remove_if(in.begin(), in.end(),
                                [now](const sim::InByte &b) { return b.at <= now; }),
                 in.end());
    }
    c.ok = true;
    return sim::kTrue;
}

BOOL GetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::GetCommTimeouts);
    if (timeouts == nullptr || !sim::Valid(l, handle) || sim::Injected(l, Op::GetCommTimeouts)) {
        return sim::kFalse;
    }
    *timeouts = l.timeouts;
    c.timeouts = *timeouts;
    c.ok = true;
    return sim::kTrue;
}

BOOL SetCommTimeouts(HANDLE handle, COMMTIMEOUTS *timeouts) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::SetCommTimeouts);
    if (timeouts != nullptr) {
        c.timeouts = *timeouts;
    }
    if (timeouts == nullptr || !sim::Valid(l, handle) || sim::Injected(l, Op::SetCommTimeouts)) {
        return sim::kFalse;
    }
    l.timeouts = *timeouts;
    c.ok = true;
    return sim::kTrue;
}

BOOL GetCommState(HANDLE handle, DCB *dcb) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::GetCommState);
    if (dcb == nullptr || !sim::Valid(l, handle) || sim::Injected(l, Op::GetCommState)) {
        if (dcb != nullptr) {
            c.dcb = *dcb;
        }
        return sim::kFalse;
    }
    *dcb = l.dcb;
    c.dcb = *dcb;
    c.ok = true;
    return sim::kTrue;
}

BOOL SetCommState(HANDLE handle, DCB *dcb) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::SetCommState);
    if (dcb != nullptr) {
        c.dcb = *dcb;
    }
    if (dcb == nullptr || !sim::Valid(l, handle) || sim::Injected(l, Op::SetCommState)) {
        return sim::kFalse;
    }
    l.dcb = *dcb;
    c.ok = true;
    return sim::kTrue;
}

BOOL ReadFile(HANDLE handle, void *buffer, DWORD toRead, DWORD *read, void *overlapped) {
    sim::Line &l = sim::LineFor(handle);
    // Through its index: an event may log calls of its own.
    sim::Begin(l, Op::ReadFile);
    const std::size_t callIndex = l.log.size() - 1;
    auto c = [&l, callIndex]() -> Call & { return l.log[callIndex]; };
    c().arg = toRead;
    c().nonNullExtra = overlapped != nullptr;
    if (read != nullptr) {
        *read = 0;
    }
    c().timeouts = l.timeouts;
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::ReadFile)) {
        return sim::kFalse;
    }

    const COMMTIMEOUTS &t = l.timeouts;
    const std::uint64_t start = l.now;
    const bool total = t.ReadTotalTimeoutMultiplier != 0 || t.ReadTotalTimeoutConstant != 0;
    const bool interval = t.ReadIntervalTimeout != 0;
    const std::uint64_t deadline =
        start + static_cast<std::uint64_t>(toRead) * t.ReadTotalTimeoutMultiplier +
        t.ReadTotalTimeoutConstant;

    auto *out = static_cast<std::uint8_t *>(buffer);
    DWORD got = 0;
    std::uint64_t last = start; // when the latest byte taken was there to take
    // A wait that begins once a cancel has woken the waits ends at once.
    bool cancelled = l.woken && platform::CancelRequested();
    while (!cancelled) {
        // A scheduled event that comes before the read ends interrupts it:
        // the clock stops there, the event runs, and the read goes on unless
        // the event cancelled it.
        const bool haveEvent = !l.events.empty();
        const std::uint64_t cut = haveEvent ? std::max(l.events.front().at, l.now) : 0;
        bool cutFirst = false;
        while (got < toRead && !l.input.empty()) {
            const sim::InByte next = l.input.front();
            const std::uint64_t ready = std::max(next.at, start);
            if (!total && !interval && next.at > start) {
                break; // no timeout at all: only what is already there
            }
            if (total && ready > deadline) {
                break;
            }
            if (interval && got > 0 && ready - last > t.ReadIntervalTimeout) {
                break;
            }
            if (haveEvent && ready > cut) {
                cutFirst = true;
                break;
            }
            out[got++] = next.value;
            c().bytes.push_back(next.value);
            last = ready;
            l.input.pop_front();
        }

        std::uint64_t end = last;
        if (got < toRead) {
            // The read ended on a timeout (or, with no timeout at all and
            // nothing more to come, at once rather than never).
            bool bounded = false;
            if (total) {
                end = deadline;
                bounded = true;
            }
            if (interval && got > 0) {
                const std::uint64_t gapEnd = last + t.ReadIntervalTimeout;
                end = bounded ? std::min(end, gapEnd) : gapEnd;
                bounded = true;
            }
            if (!bounded) {
                end = got > 0 ? last : start;
            }
        }
        if (got == toRead || !haveEvent || (!cutFirst && end <= cut)) {
            l.now = std::max(l.now, end);
            break;
        }
        l.now = cut;
        sim::RunDueEvents(l);
        if (l.woken && platform::CancelRequested()) {
            cancelled = true;
        } else {
            l.woken = false; // a wake left over from an earlier request
        }
    }
    if (cancelled) {
        if (read != nullptr) {
            *read = got;
        }
        c().count = got;
        return sim::kFalse;
    }

    if (read != nullptr) {
        *read = got;
    }
    c().count = got;
    c().ok = true;
    return sim::kTrue;
}

BOOL WriteFile(HANDLE handle, const void *buffer, DWORD toWrite, DWORD *written, void *overlapped) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::WriteFile);
    c.arg = toWrite;
    c.nonNullExtra = overlapped != nullptr;
    if (written != nullptr) {
        *written = 0;
    }
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::WriteFile)) {
        return sim::kFalse;
    }
    DWORD accepted = toWrite;
    if (l.shortTimes > 0) {
        --l.shortTimes;
        accepted = std::min(accepted, l.shortCount);
    }
    const auto *in = static_cast<const std::uint8_t *>(buffer);
    std::vector<std::uint8_t> bytes(in, in + accepted);
    c.bytes = bytes;
    c.count = accepted;
    c.ok = true;
    if (written != nullptr) {
        *written = accepted;
    }
    // `c` may dangle once the peer runs (it may log through other calls).
    if (l.peer && accepted > 0) {
        sim::Peer peer = l.peer; // the peer may replace itself
        const sim::Selecting selecting(l);
        peer(bytes.data(), bytes.size());
    }
    return sim::kTrue;
}

BOOL ClearCommError(HANDLE handle, DWORD *errors, void *status) {
    sim::Line &l = sim::LineFor(handle);
    Call &c = sim::Begin(l, Op::ClearCommError);
    c.nonNullExtra = status != nullptr;
    if (errors != nullptr) {
        *errors = 0;
    }
    if (!sim::Valid(l, handle) || sim::Injected(l, Op::ClearCommError)) {
        return sim::kFalse;
    }
    sim::Settle(l);
    const DWORD flags = l.pendingErrors;
    l.pendingErrors = 0;
    if (errors != nullptr) {
        *errors = flags;
    }
    c.errors = flags;
    c.ok = true;
    return sim::kTrue;
}

// The simulated line has no network ports: nothing to bound, no causes.
void BeginOpen(std::int32_t) {}

std::int32_t OpenFailure() {
    return 0;
}

std::uint64_t MonotonicMs() {
    sim::Spend(sim::L());
    return sim::L().now;
}

std::uint64_t MonotonicMs(HANDLE port) {
    sim::Line &l = sim::LineFor(port);
    sim::Spend(l);
    return l.now;
}

void WakeWaits(HANDLE port) {
    sim::Line &l = sim::LineFor(port);
    if (sim::Valid(l, port)) {
        l.woken = true;
        ++l.wakes;
    }
}

void ClearWake(HANDLE port) {
    sim::LineFor(port).woken = false;
}

bool OpensNetworkNames() {
    return false;
}

} // namespace platform
