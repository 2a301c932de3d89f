// Sessions on the simulated line: the session forms do on their own line what
// the legacy operations do on the default session, sessions never reach into
// each other, and bad handles and names are refused without effect.
#include "emulated_support.h"
#include "unit_support.h"

#include "sim_unit.h"
#include "vellink.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

using unitlayer::Bytes;
using unitlayer::kReplyMs;
using unitlayer::ReadFileBytes;
using unitlayer::ScriptedUnit;
using unitlayer::TempDir;
using unitlayer::WriteFileBytes;

// The fields are codes, not plain values. The first is the port index, which a session open
// ignores and the second picks the baud rate: in BadSettingsOrPlacesOpenNothing a 4 there gives
// 115200 and a 5 is refused.
constexpr VelPortSettings k9600{0, 0, 0, 0, 0};

// Either the legacy operations (no session) or one session's forms, so that a
// case is written once and run both ways.
struct Api {
    // Null picks the legacy operations, so Api{} drives the default session and Api{s} one opened
    // session. A failed open that left null here would quietly test the default session instead,
    // which is why callers assert the handle first.
    VelSession *s = nullptr;

    std::int32_t SetTimeOut(std::int32_t ms) const {
        return s ? VelSessionSetTimeOut(s, ms) : VelSetTimeOut(ms);
    }
    std::int32_t Retry(std::int32_t n) const { return s ? VelSessionRetry(s, n) : VelRetry(n); }
    std::int32_t OverRunCnt(std::int32_t *c) const {
        return s ? VelSessionOverRunCnt(s, c) : VelOverRunCnt(c);
    }
    std::int32_t SendData(const std::int32_t *t, const std::int32_t *l, const void *d) const {
        return s ? VelSessionSendData(s, t, l, d) : VelSendData(t, l, d);
    }
    std::int32_t SendString(const std::int32_t *l, const void *d) const {
        return s ? VelSessionSendString(s, l, d) : VelSendString(l, d);
    }
    std::int32_t ReceiveData(std::int32_t *t, std::int32_t *l, void *b) const {
        return s ? VelSessionReceiveData(s, t, l, b) : VelReceiveData(t, l, b);
    }
    std::int32_t SendCommand(const char *c, char *a) const {
        return s ? VelSessionSendCommand(s, c, a) : VelSendCommand(c, a);
    }
    std::int32_t SendCommandOver(const char *c, char *a, std::int32_t *l) const {
        return s ? VelSessionSendCommandOver(s, c, a, l) : VelSendCommandOver(c, a, l);
    }
    std::int32_t SendCommandOverN(const char *c, char *a, std::int32_t n, std::int32_t *l) const {
        return s ? VelSessionSendCommandOverN(s, c, a, n, l) : VelSendCommandOverN(c, a, n, l);
    }
    std::int32_t Reset() const { return s ? VelSessionReset(s) : VelReset(); }
    std::int32_t GetWaveData(std::int32_t a, std::int32_t b, std::int32_t c, std::int32_t n,
                             void *buf) const {
        return s ? VelSessionGetWaveData(s, a, b, c, n, buf) : VelGetWaveData(a, b, c, n, buf);
    }
    std::int32_t GetEventData(std::int32_t n, void *buf) const {
        return s ? VelSessionGetEventData(s, n, buf) : VelGetEventData(n, buf);
    }
    std::int32_t Download(const char *p) const {
        return s ? VelSessionDownload(s, p) : VelDownload(p);
    }
    std::int32_t FileRead(const char *p) const {
        return s ? VelSessionFileRead(s, p) : VelFileRead(p);
    }
    std::int32_t SetTraceHook(VelTraceHook h, void *c) const {
        return s ? VelSessionSetTraceHook(s, h, c) : VelSetTraceHook(h, c);
    }
    std::int32_t SetProgressHook(VelProgressHook h, void *c) const {
        return s ? VelSessionSetProgressHook(s, h, c) : VelSetProgressHook(h, c);
    }
    std::int32_t LastUnitError(std::int32_t *n) const {
        return s ? VelSessionLastUnitError(s, n) : VelLastUnitError(n);
    }
};

// What one run of an operation showed: its result, what it handed back, the
// trace and progress lines, and every platform call on its line.
struct Seen {
    // Trace and progress lines share one list, so comparing two runs also compares the order in
    // which the two kinds came.
    std::vector<std::string> lines;
    std::string log;
};

// The context must be a Seen that is still alive whenever the hook fires; it is dereferenced
// without a check.
void VEL_CALL Trace(const char *line, void *context) {
    static_cast<Seen *>(context)->lines.push_back(std::string("trace ") + line);
}

void VEL_CALL Progress(const VelProgress *p, void *context) {
    // The numbers are flattened to text so that two runs can be compared, and a difference
    // printed, with plain string equality.
    static_cast<Seen *>(context)->lines.push_back(
        "progress " + std::to_string(p->operation) + " " + std::to_string(p->blocks) + " " +
        std::to_string(p->bytes) + " " + std::to_string(p->total) + " " + std::to_string(p->stage));
}

std::string Hex(const void *data, std::size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    // Read as unsigned bytes: with a signed char a byte above 0x7f would give a negative index
    // into the digits. 0x4f becomes "4f", high half first, and n of 0 gives an empty string
    // without touching data.
    const auto *b = static_cast<const std::uint8_t *>(data);
    for (std::size_t i = 0; i < n; ++i) {
        out += digits[b[i] >> 4];
        out += digits[b[i] & 15];
    }
    return out;
}

// One operation of the library, run through an Api; it appends what the call
// handed back to `out`. `file` is a host file of the run's own.
struct OperationCase {
    const char *name;
    // Returns the library's own result. An operation that hands nothing back leaves `out` as it
    // found it, so callers pass in a fresh string.
    std::function<std::int32_t(const Api &, const std::string &file, std::string &out)> run;
};

// GoogleTest finds this by argument lookup and uses it in failure messages; without it the struct
// would be printed as raw bytes.
void PrintTo(const OperationCase &c, std::ostream *os) {
    *os << c.name;
}

// The order matters. AFaultyNeighbourChangesNothingOfASession steps in by index, before entry 2
// (SendDataAndReceiveData) and before entry 5 (SendCommandOver), and DoWork runs all entries on
// one session, so state left by one reaches the next. The names become test names and must stay
// unique.
const OperationCase kOperations[] = {
    {"SetTimeOutAndRetry",
     [](const Api &api, const std::string &, std::string &out) {
         char answer[300] = {};
         api.SetTimeOut(40);
         api.Retry(3);
         // A command to no known word: the unit's error, tried once.
         const std::int32_t r = api.SendCommand("NOPE", answer);
         out = answer;
         return r;
     }},
    {"OverRunCnt",
     [](const Api &api, const std::string &, std::string &out) {
         // Starts at -1 so that a call that writes no count shows up as "-1" and can't be mistaken
         // for a true zero.
         std::int32_t count = -1;
         const std::int32_t r = api.OverRunCnt(&count);
         out = std::to_string(count);
         return r;
     }},
    {"SendDataAndReceiveData",
     [](const Api &api, const std::string &, std::string &out) {
         const std::int32_t type = SND_CMD_QUERY;
         // The length of "EVENT?" without its terminating zero; the data form is told its length
         // and does not rely on the terminator.
         const std::int32_t length = 6;
         std::int32_t r = api.SendData(&type, &length, "EVENT?");
         std::int32_t gotType = 0;
         std::int32_t gotLength = 0;
         std::uint8_t buffer[300] = {};
         // Packs both results into one number, so that a change in either shows: a send of 1 and a
         // receive of 0 give 1000, while 0 and then 1 give 1.
         r = r * 1000 + api.ReceiveData(&gotType, &gotLength, buffer);
         out = std::to_string(gotType) + " " + Hex(buffer, static_cast<std::size_t>(gotLength));
         return r;
     }},
    {"SendString",
     [](const Api &api, const std::string &, std::string &) {
         const std::int32_t length = 3;
         return api.SendString(&length, "ABC");
     }},
    {"SendCommandQuery",
     [](const Api &api, const std::string &, std::string &out) {
         char answer[300] = {};
         const std::int32_t r = api.SendCommand("DAT? 0,10,1", answer);
         // A fixed 40 bytes in hex, not a C string, so a zero byte inside the answer can't cut the
         // comparison short. The buffer starts zeroed, so bytes the call leaves alone are the same
         // in both runs.
         out = Hex(answer, 40);
         return r;
     }},
    {"SendCommandOver",
     [](const Api &api, const std::string &, std::string &out) {
         // SendCommandOver is told no capacity, unlike SendCommandOverN, so the buffer has to be
         // generous by itself.
         std::vector<char> answer(32768);
         std::int32_t length = -1;
         const std::int32_t r = api.SendCommandOver("EVENT?", answer.data(), &length);
         out = std::to_string(length) + " " + Hex(answer.data(), static_cast<std::size_t>(length));
         return r;
     }},
    {"SendCommandOverN",
     [](const Api &api, const std::string &, std::string &out) {
         char answer[100] = {};
         std::int32_t length = -1;
         const std::int32_t r = api.SendCommandOverN("EVENT?", answer, sizeof answer, &length);
         out = std::to_string(length) + " " + answer;
         return r;
     }},
    {"Reset", [](const Api &api, const std::string &, std::string &) { return api.Reset(); }},
    {"GetWaveData",
     [](const Api &api, const std::string &, std::string &out) {
         // The 0xEE fill marks bytes the call did not write. The whole buffer goes into `out`, so
         // writing more or fewer bytes than the other run shows up as well as writing different
         // ones.
         std::vector<std::uint8_t> buffer(4096, 0xEE);
         const std::int32_t r = api.GetWaveData(0, 1000, 1, 4096, buffer.data());
         out = Hex(buffer.data(), buffer.size());
         return r;
     }},
    {"GetEventData",
     [](const Api &api, const std::string &, std::string &out) {
         std::vector<std::uint8_t> buffer(2048, 0xEE);
         const std::int32_t r = api.GetEventData(2048, buffer.data());
         out = Hex(buffer.data(), buffer.size());
         return r;
     }},
    {"Download",
     [](const Api &api, const std::string &file, std::string &) {
         // The host file has to exist before the call, and each run makes it from the same
         // arguments so that what is sent can be compared.
         WriteFileBytes(file, unitlayer::Pattern(700, 3));
         return api.Download(file.c_str());
     }},
    {"FileRead",
     [](const Api &api, const std::string &file, std::string &out) {
         // The answer of this operation lands in the host file, so the file is read back and
         // stands in for a buffer.
         const std::int32_t r = api.FileRead(file.c_str());
         const Bytes content = ReadFileBytes(file);
         out = Hex(content.data(), content.size());
         return r;
     }},
    {"LastUnitError",
     [](const Api &api, const std::string &, std::string &out) {
         char answer[300] = {};
         const std::int32_t r = api.SendCommand("SAV", answer); // a setting without its value
         std::int32_t number = 0;
         const std::int32_t seen = api.LastUnitError(&number);
         // Holds three things: whether an error was on record (0 or 1), its number and the answer
         // text. The unit's error is asked for right after the failing command, before another
         // operation could replace it.
         out = std::to_string(seen) + " " + std::to_string(number) + " " + answer;
         return r;
     }},
};

class SessionTest : public SimTest {
  protected:
    // Sessions are closed before the base fixture is torn down. Entries that Forget has set to
    // null are passed on too; a close of null is refused without effect, as
    // NullAndClosedSessionsAreRefusedWithoutEffect checks.
    void TearDown() override {
        for (VelSession *s : opened) {
            VelSessionClose(s);
        }
        sim::Select("");
        SimTest::TearDown();
    }

    // A further line for `port`, `attach` putting a unit on its far end (none
    // when empty), and a session on it with the fixture's usual reply timeout
    // (100 ms) and retry count (1).
    VelSession *OpenOn(const std::string &port, const std::function<void()> &attach = {}) {
        // The line must exist and be selected before `attach` runs, since a unit attaches to the
        // selected line, and the unit must be there before the open so that the session finds it
        // from its first call.
        sim::AddLine(port);
        sim::Select(port);
        if (attach) {
            attach();
        }
        VelSession *s = nullptr;
        // An EXPECT and not an ASSERT, because GoogleTest's ASSERT macros need a function
        // returning void. Callers therefore check the returned handle. The log is described while
        // this port is still selected, so a failure shows this line's calls.
        EXPECT_EQ(VelSessionOpen(port.c_str(), &k9600, &s), DONE) << sim::DescribeLog();
        sim::Select("");
        if (s != nullptr) {
            opened.push_back(s);
            VelSessionSetTimeOut(s, 100);
            VelSessionRetry(s, 1);
        }
        return s;
    }

    VelSession *OpenOn(const std::string &port, velunit::SimUnit &unit) {
        // Capturing by reference is enough here: OpenOn calls the function before it returns and
        // does not keep it.
        return OpenOn(port, [&unit] { unit.Attach(); });
    }
    VelSession *OpenOn(const std::string &port, ScriptedUnit &unit) {
        return OpenOn(port, [&unit] { unit.Install(); });
    }

    void Forget(VelSession *s) {
        // The entry is set to null in place, not erased. Call it after closing a session by hand,
        // so that TearDown does not use the closed handle again.
        for (auto &o : opened) {
            if (o == s) {
                o = nullptr;
            }
        }
    }

    // Sessions for TearDown to close. A test that calls VelSessionOpen itself has to add its
    // handle here or close it.
    std::vector<VelSession *> opened;
};

// ---- the same on the wire -----------------------------------------------------

class SameOnTheWire : public SessionTest, public ::testing::WithParamInterface<OperationCase> {
  protected:
    // Runs the case through api on its line (selected), with the hooks and
    // the values the fixture sets, and tells what was seen.
    Seen RunCase(const Api &api, const std::string &file, std::int32_t *result, std::string *out) {
        Seen seen;
        api.SetTimeOut(kReplyMs);
        api.Retry(1);
        api.SetTraceHook(&Trace, &seen);
        api.SetProgressHook(&Progress, &seen);
        // Cleared after the setters and hooks, so that only the operation is logged. This also
        // drops the open, whose entry names the port; otherwise the logs of COM1 and COM5 could
        // not be equal.
        sim::ClearLog();
        *result = GetParam().run(api, file, *out);
        // The hooks hold the address of the local `seen`, so they must be gone before it is
        // returned.
        api.SetTraceHook(nullptr, nullptr);
        api.SetProgressHook(nullptr, nullptr);
        seen.log = sim::DescribeLog();
        return seen;
    }
};

TEST_P(SameOnTheWire, AsTheLegacyOperationOnTheDefaultSession) {
    TempDir dir;
    velunit::SimUnit legacyUnit;
    legacyUnit.Attach();
    OpenPort();
    std::int32_t legacyResult = 0;
    std::string legacyOut;
    const Seen legacy = RunCase(Api{}, dir.File("legacy"), &legacyResult, &legacyOut);

    velunit::SimUnit sessionUnit;
    VelSession *s = OpenOn("COM5", sessionUnit);
    ASSERT_NE(s, nullptr);
    // RunCase clears and reads the log of the selected line. Without this selection it would
    // compare the legacy run with the wrong line's log.
    sim::Select("COM5");
    std::int32_t sessionResult = 0;
    std::string sessionOut;
    const Seen session = RunCase(Api{s}, dir.File("session"), &sessionResult, &sessionOut);
    sim::Select("");

    EXPECT_EQ(sessionResult, legacyResult);
    EXPECT_EQ(sessionOut, legacyOut);
    EXPECT_EQ(session.lines, legacy.lines);
    EXPECT_EQ(session.log, legacy.log);
    // The case did talk to the unit (all but the counter's).
    if (std::string(GetParam().name) != "OverRunCnt") {
        // Two runs that both sent nothing would compare equal as well, so at least one write must
        // show. Checking the legacy log is enough, as the session's was just found equal to it.
        EXPECT_NE(legacy.log.find("WriteFile"), std::string::npos) << legacy.log;
    }
}

INSTANTIATE_TEST_SUITE_P(EveryOperation, SameOnTheWire, ::testing::ValuesIn(kOperations),
                         [](const ::testing::TestParamInfo<OperationCase> &info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so a new entry in kOperations must keep to them.
                             return std::string(info.param.name);
                         });

TEST_F(SessionTest, TheOpenIsTheLegacyOpenOnTheNamedPort) {
    VelOpen(&k9600);
    // Taken before VelClose, so that the text covers the open alone.
    std::string legacy = sim::DescribeLog();
    VelClose();
    sim::AddLine("COM5");
    sim::Select("COM5");
    VelSession *s = nullptr;
    // Opened by hand, since OpenOn goes on to set the timeout and retry count, and the log here
    // should hold nothing but the open.
    ASSERT_EQ(VelSessionOpen("COM5", &k9600, &s), DONE);
    opened.push_back(s);
    std::string session = sim::DescribeLog();
    sim::Select("");
    const auto named = legacy.find("\"COM1\"");
    ASSERT_NE(named, std::string::npos);
    // Six characters, the four of COM1 and its two quotes. With the port name swapped, the two
    // opens must match call for call.
    legacy.replace(named, 6, "\"COM5\"");
    EXPECT_EQ(session, legacy);
}

// ---- isolation ----------------------------------------------------------------

// One session's work on an emulated unit, with all it shows.
struct Work {
    // `results` and `outs` run in step, one entry for each of kOperations in its order. DoWork
    // fills these two; the hooks that fill `seen`, and its log, are left to the caller.
    std::vector<std::int32_t> results;
    std::vector<std::string> outs;
    Seen seen;
};

void DoWork(VelSession *s, const std::string &file, Work &w) {
    // Runs every operation on the same session in turn. Between them only the timeout is put back;
    // the retry count of 3 set by the first operation is not, so compared runs must go through the
    // same sequence.
    const Api api{s};
    for (const OperationCase &c : kOperations) {
        std::string out;
        w.results.push_back(c.run(api, file, out));
        w.outs.push_back(out);
        api.SetTimeOut(kReplyMs); // some leave five minutes behind
    }
}

// A session whose unit misbehaves in every way: silence, a unit error, a
// cancel, a closed port, and a port that is gone.
void Misbehave(VelSession *bad, ScriptedUnit &unit, std::uint64_t *clock) {
    // The port is written out as COM7 below, so `bad` must be the session opened on that line,
    // with `unit` at its far end.
    char answer[300];
    unit.Then(unitlayer::Lost()); // the answer never comes: timeouts
    EXPECT_EQ(VelSessionSendCommand(bad, "EVENT?", answer), ERR_FAIL);
    unit.Then(unitlayer::Error("77"));
    EXPECT_EQ(VelSessionSendCommand(bad, "RST", answer), 77);
    // Cancelled from its own line's clock, in the middle of a long wait.
    sim::Select("COM7");
    VelSessionSetTimeOut(bad, -1);
    // The callback is tied to the selected line's clock, so COM7 must be selected when it is set
    // up. It fires while VelSessionReset is waiting on this same thread, 50 ms on; with a timeout
    // of -1 nothing else here would end that wait.
    sim::At(sim::Now() + 50, [bad] { EXPECT_EQ(VelSessionCancel(bad), DONE); });
    sim::Select("");
    EXPECT_EQ(VelSessionReset(bad), ERR_FAIL);
    sim::Select("COM7");
    // Left for last because it stays in force: from here on the writes on COM7 fail, and the steps
    // above need a line that works.
    sim::FailAlways(sim::Op::WriteFile);
    *clock = sim::Now();
    sim::Select("");
    EXPECT_EQ(VelSessionSendCommand(bad, "RST", answer), ERR_FAIL);
}

TEST_F(SessionTest, AFaultyNeighbourChangesNothingOfASession) {
    TempDir dir;
    // Alone.
    Work alone;
    {
        velunit::SimUnit unit;
        VelSession *good = OpenOn("COM6", unit);
        ASSERT_NE(good, nullptr);
        VelSessionSetTraceHook(good, &Trace, &alone.seen);
        VelSessionSetProgressHook(good, &Progress, &alone.seen);
        DoWork(good, dir.File("alone"), alone);
        sim::Select("COM6");
        // Read before the close, just as in the second run, so that neither log holds the close.
        alone.seen.log = sim::DescribeLog();
        sim::Select("");
        VelSessionClose(good);
        Forget(good);
    }
    // Clears the simulation so that COM6 can be added anew and the second run starts from the same
    // state as the first.
    sim::Reset();

    // With a neighbour that goes wrong before each of its operations, and the
    // default session busy on the main line too.
    Work beside;
    velunit::SimUnit unit;
    VelSession *good = OpenOn("COM6", unit);
    ScriptedUnit badUnit;
    VelSession *bad = OpenOn("COM7", badUnit);
    ASSERT_NE(bad, nullptr);
    ASSERT_NE(good, nullptr);
    Seen badSeen;
    VelSessionSetTraceHook(bad, &Trace, &badSeen);
    // Values unlike those of `good` (100 ms, one attempt), so that a setting leaking from one
    // session to the other would change the wire log.
    VelSessionSetTimeOut(bad, 30);
    VelSessionRetry(bad, 4);
    VelSessionSetTraceHook(good, &Trace, &beside.seen);
    VelSessionSetProgressHook(good, &Progress, &beside.seen);
    OpenPort(); // the default session, silent unit: its trace goes to traces

    const Api api{good};
    std::uint64_t badClock = 0;
    std::size_t index = 0;
    for (const OperationCase &c : kOperations) {
        // Two operations are done by now, so the neighbour's faults fall in the middle of the good
        // session's work and not before it.
        if (index == 2) {
            Misbehave(bad, badUnit, &badClock);
        }
        // Here the default session times out on its silent line and the neighbour is closed, with
        // five of the good session's operations done and the rest still to come.
        if (index == 5) {
            char answer[300];
            EXPECT_EQ(VelSendCommand("EVENT?", answer), ERR_FAIL); // nobody answers COM1
            EXPECT_EQ(VelSessionClose(bad), DONE);
            Forget(bad);
            EXPECT_EQ(VelSessionSendCommand(bad, "RST", answer), ERR_FAIL);
        }
        std::string out;
        // The same directory and file name as in the first run, so that the path can't be a source
        // of difference.
        beside.results.push_back(c.run(api, dir.File("alone"), out));
        beside.outs.push_back(out);
        api.SetTimeOut(kReplyMs);
        ++index;
    }
    sim::Select("COM6");
    beside.seen.log = sim::DescribeLog();
    sim::Select("");

    EXPECT_EQ(beside.results, alone.results);
    EXPECT_EQ(beside.outs, alone.outs);
    EXPECT_EQ(beside.seen.lines, alone.seen.lines);
    EXPECT_EQ(beside.seen.log, alone.seen.log);
    // The neighbour's own trace holds its own story only, and the default
    // session's only the default session's.
    EXPECT_THAT(badSeen.lines, ::testing::Contains("trace VelCancel: operation cancelled"));
    EXPECT_THAT(beside.seen.lines,
                ::testing::Not(::testing::Contains("trace VelCancel: operation cancelled")));
    // Shows that the default session did trace something; otherwise the next check would pass on
    // an empty list. These lines lack the "trace " prefix that the Trace hook adds, hence the
    // different text.
    EXPECT_FALSE(traces.empty());
    EXPECT_THAT(traces, ::testing::Not(::testing::Contains("VelCancel: operation cancelled")));
    // The cancel woke the neighbour's line only.
    sim::Select("COM6");
    // Wakes are counted for each line, so a cancel that woke more than its own line would leave a
    // count above 0 here or on the line checked next.
    EXPECT_EQ(sim::Wakes(), 0u);
    sim::Select("");
    EXPECT_EQ(sim::Wakes(), 0u);
}

TEST_F(SessionTest, ValuesAndCountersAreEachSessionsOwn) {
    ScriptedUnit a;
    ScriptedUnit b;
    VelSession *sa = OpenOn("COM3", a);
    VelSession *sb = OpenOn("COM4", b);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    // The two sessions get clearly different values, so that shared storage would show: whichever
    // was set last would then rule both.
    VelSessionSetTimeOut(sa, 20);
    VelSessionSetTimeOut(sb, 700);
    VelSessionRetry(sa, 3);
    VelSessionRetry(sb, 1);
    // a: three silent attempts under 20 ms each; b: one answered.
    char answer[300];
    sim::Select("COM3");
    sim::Deliver({0x41}, 5, platform::CE_OVERRUN); // over the ACK of the first frame
    sim::Select("");
    b.Then(unitlayer::Error("12"));
    EXPECT_EQ(VelSessionSendCommand(sa, "RST", answer), ERR_FAIL);
    EXPECT_EQ(VelSessionSendCommand(sb, "RST", answer), 12);
    // With b's retry count of 1 only one attempt would be made, so three frames or more prove that
    // a kept its own 3. b sends a single frame because a unit error is an answer and is not
    // retried.
    EXPECT_GE(a.frames.size(), 3u);
    EXPECT_EQ(b.frames.size(), 1u);
    std::int32_t overrunsA = -1;
    std::int32_t overrunsB = -1;
    std::int32_t overrunsDefault = -1;
    VelSessionOverRunCnt(sa, &overrunsA);
    VelSessionOverRunCnt(sb, &overrunsB);
    VelOverRunCnt(&overrunsDefault);
    EXPECT_GE(overrunsA, 1);
    EXPECT_EQ(overrunsB, 0);
    EXPECT_EQ(overrunsDefault, 0);
    std::int32_t number = 0;
    // The return tells whether an error is on record, 0 for none and 1 for one, and `number`
    // carries it. a only timed out, which is no unit error.
    EXPECT_EQ(VelSessionLastUnitError(sa, &number), 0);
    EXPECT_EQ(VelSessionLastUnitError(sb, &number), 1);
    EXPECT_EQ(number, 12);
    EXPECT_EQ(VelLastUnitError(&number), 0);
    // The reset leaves five minutes on its own session only.
    b.Then(unitlayer::Ok());
    EXPECT_EQ(VelSessionReset(sb), DONE);
    EXPECT_EQ(ReplyTimeout, 100); // the default session's, from the fixture
}

// Each session on a thread of its own, all at once, on lines of their own: the
// same results as one alone. Run under ThreadSanitizer by scripts/tsan.sh.
TEST_F(SessionTest, SessionsOnThreadsOfTheirOwnRunAtOnce) {
    constexpr int kThreads = 8;
    TempDir dir;
    // Held by pointer so that each unit keeps its address while the vector grows; the units are
    // already attached to their lines by then.
    std::vector<std::unique_ptr<velunit::SimUnit>> units;
    std::vector<VelSession *> sessions;
    for (int i = 0; i < kThreads; ++i) {
        units.push_back(std::make_unique<velunit::SimUnit>());
        VelSession *s = OpenOn("COM" + std::to_string(10 + i), *units.back());
        ASSERT_NE(s, nullptr);
        sessions.push_back(s);
    }
    // Sized in full before any thread starts. The hooks and threads keep addresses of its
    // elements, which a growing vector would move. Each thread writes only its own element, so no
    // lock is needed.
    std::vector<Work> work(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is copied because the loop changes it while the threads run. The rest is captured by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            sim::Select("COM" + std::to_string(10 + i));
            // Drops the open, which names the port, so that the logs of COM10 to COM17 can be
            // equal.
            sim::ClearLog();
            VelSessionSetTraceHook(sessions[static_cast<std::size_t>(i)], &Trace,
                                   &work[static_cast<std::size_t>(i)].seen);
            DoWork(sessions[static_cast<std::size_t>(i)], dir.File(std::to_string(i)),
                   work[static_cast<std::size_t>(i)]);
            work[static_cast<std::size_t>(i)].seen.log = sim::DescribeLog();
        });
    }
    for (auto &t : threads) {
        // All threads must have ended before `work` is read; the join also makes their writes
        // visible here.
        t.join();
    }
    for (int i = 1; i < kThreads; ++i) {
        SCOPED_TRACE("thread " + std::to_string(i));
        EXPECT_EQ(work[static_cast<std::size_t>(i)].results, work[0].results);
        EXPECT_EQ(work[static_cast<std::size_t>(i)].outs, work[0].outs);
        EXPECT_EQ(work[static_cast<std::size_t>(i)].seen.lines, work[0].seen.lines);
        EXPECT_EQ(work[static_cast<std::size_t>(i)].seen.log, work[0].seen.log);
    }
    // Equal results could also mean that every operation failed alike, so at least one has to have
    // succeeded.
    EXPECT_THAT(work[0].results, ::testing::Contains(DONE));
}

// ---- busy, nested and cancelled calls ----------------------------------------------

struct BusyProbe {
    VelSession *session = nullptr; // null: the default session
    std::int32_t fromOtherThread = 1;
    std::int32_t closeFromHook = 1;
    // Starts at 1 because the value expected is 0: a probe that did not run can't pass for a good
    // one.
    std::int32_t nestedFromHook = 1;
    bool probed = false;
};

void VEL_CALL ProbeBusy(const char *, void *context) {
    auto *p = static_cast<BusyProbe *>(context);
    if (p->probed) {
        return;
    }
    // Set before the calls below, so that a trace line they might cause returns at once and does
    // not probe again from within the probe.
    p->probed = true;
    std::thread other([p] {
        p->fromOtherThread = p->session ? VelSessionSetTimeOut(p->session, 1) : VelSetTimeOut(1);
    });
    // Joining inside the hook keeps the outer call running for as long as the other thread tries,
    // so the overlap is certain and needs no timing. It also requires a refusal at once: a call
    // that waited for the session would hang the test here.
    other.join();
    if (p->session != nullptr) {
        // Made on the thread that is already inside the session's call. The close is still refused
        // as busy, while the query below is let through as a nested call.
        p->closeFromHook = VelSessionClose(p->session);
        std::int32_t number = 0;
        p->nestedFromHook = VelSessionLastUnitError(p->session, &number);
    } else {
        std::int32_t number = 0;
        p->nestedFromHook = VelLastUnitError(&number);
    }
}

TEST_F(SessionTest, AnOverlappingCallIsRefusedAtOnceAndChangesNothing) {
    ScriptedUnit unit;
    VelSession *s = OpenOn("COM3", unit); // waits of 100 ms
    ASSERT_NE(s, nullptr);
    BusyProbe probe;
    probe.session = s;
    // The unit has no script, so the command times out, and the trace line of that failure is what
    // runs the probe.
    VelSessionSetTraceHook(s, &ProbeBusy, &probe);
    char answer[300];
    EXPECT_EQ(VelSessionSendCommand(s, "RST", answer), ERR_FAIL); // silent: traced
    EXPECT_TRUE(probe.probed);
    EXPECT_EQ(probe.fromOtherThread, ERR_SESSION_BUSY);
    EXPECT_EQ(probe.closeFromHook, ERR_SESSION_BUSY);
    EXPECT_EQ(probe.nestedFromHook, 0); // runs within the call: no unit error
    // The refused setter changed nothing: the waits stayed at 100 ms.
    sim::Select("COM3");
    bool sawReply = false;
    for (const auto &call : sim::Calls(sim::Op::SetCommTimeouts)) {
        // The other thread tried to set 1 ms. Had that been taken, a later wait of the same
        // command would show a constant of 1.
        EXPECT_NE(call.timeouts.ReadTotalTimeoutConstant, 1u);
        sawReply = sawReply || call.timeouts.ReadTotalTimeoutConstant == 100;
    }
    // Keeps the loop above from passing merely because it found no timeouts to look at.
    EXPECT_TRUE(sawReply);
    sim::Select("");
    VelSessionSetTraceHook(s, nullptr, nullptr);
    // Once the call is over the session is free again.
    EXPECT_EQ(VelSessionClose(s), DONE);
    Forget(s);
}

TEST_F(SessionTest, TheDefaultSessionRefusesOverlappingCallsToo) {
    OpenPort();
    BusyProbe probe;
    VelSetTraceHook(&ProbeBusy, &probe);
    char answer[300];
    EXPECT_EQ(VelSendCommand("RST", answer), ERR_FAIL);
    // `probe` is a local, and the default session lasts beyond this test body, so the hook has to
    // go before the test ends.
    VelSetTraceHook(nullptr, nullptr);
    EXPECT_TRUE(probe.probed);
    EXPECT_EQ(probe.fromOtherThread, ERR_SESSION_BUSY);
    EXPECT_EQ(probe.nestedFromHook, 0);
    EXPECT_EQ(ReplyTimeout, 100);
}

TEST_F(SessionTest, ACancelEndsOnlyTheCallOfItsSession) {
    ScriptedUnit unit;
    VelSession *idle = OpenOn("COM4");
    VelSession *s = OpenOn("COM3", unit);
    ASSERT_NE(s, nullptr);
    VelSessionSetTimeOut(s, -1);
    sim::Select("COM3");
    std::int32_t otherCancels[2] = {-1, -1};
    // Others' cancels come first and are dropped (nothing runs there); the
    // wait goes on until its own.
    sim::At(100, [&] {
        otherCancels[0] = VelSessionCancel(idle);
        otherCancels[1] = VelCancel();
    });
    sim::At(300, [s] { VelSessionCancel(s); });
    sim::Select("");
    EXPECT_EQ(VelSessionReset(s), ERR_FAIL);
    EXPECT_EQ(otherCancels[0], 1);
    EXPECT_EQ(otherCancels[1], 1);
    sim::Select("COM3");
    // The clock tells which cancel ended the wait: 100 would mean that a foreign one did, 300
    // means its own.
    EXPECT_EQ(sim::Now(), 300u);
    sim::Select("");
    // The cancel was dropped with the call: the next one runs.
    unit.Then(unitlayer::Ok());
    VelSessionSetTimeOut(s, 100);
    char answer[300];
    EXPECT_EQ(VelSessionSendCommand(s, "RST", answer), DONE);
}

// ---- bad handles and names -----------------------------------------------------------

// Every session form with a given handle; each returns what it returned.
std::vector<std::int32_t> CallEveryForm(VelSession *s) {
    char answer[300] = {};
    std::uint8_t buffer[300] = {};
    std::int32_t type = SND_CMD_NEXT;
    std::int32_t length = 0;
    std::int32_t n = 0;
    // For handles that are refused only: the hooks get a null context, which Trace and Progress
    // would dereference if they ever ran. A braced list is evaluated from left to right, so the
    // close comes last and the other forms see the handle as it was passed in.
    return {
        VelSessionSetTimeOut(s, 5),
        VelSessionRetry(s, 5),
        VelSessionOverRunCnt(s, &n),
        VelSessionSendData(s, &type, &length, ""),
        VelSessionSendString(s, &length, ""),
        VelSessionReceiveData(s, &type, &length, buffer),
        VelSessionSendCommand(s, "RST", answer),
        VelSessionSendCommandOver(s, "RST", answer, &n),
        VelSessionSendCommandOverN(s, "RST", answer, sizeof answer, &n),
        VelSessionReset(s),
        VelSessionGetWaveData(s, 0, 1, 1, sizeof buffer, buffer),
        VelSessionGetEventData(s, sizeof buffer, buffer),
        VelSessionDownload(s, "no-such-file"),
        VelSessionFileRead(s, "no-such-file"),
        VelSessionSetTraceHook(s, &Trace, nullptr),
        VelSessionSetProgressHook(s, &Progress, nullptr),
        VelSessionCancel(s),
        VelSessionLastUnitError(s, &n),
        VelSessionClose(s),
    };
}

TEST_F(SessionTest, NullAndClosedSessionsAreRefusedWithoutEffect) {
    // One entry for each call in CallEveryForm. A form added there needs this count raised, since
    // vectors of different length are not equal.
    const std::vector<std::int32_t> refused(19, ERR_FAIL);
    EXPECT_EQ(CallEveryForm(nullptr), refused);
    VelSession *s = OpenOn("COM3");
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(VelSessionClose(s), DONE);
    Forget(s);
    // Its slot is taken again by the next session: the old handle still
    // names nothing.
    VelSession *next = OpenOn("COM4");
    ASSERT_NE(next, nullptr);
    // The slot may be the same but the handle must differ, or the old one would now reach the new
    // session.
    EXPECT_NE(next, s);
    sim::Select("COM3");
    // Both logs are emptied of their opens and closes, so that any entry found afterwards comes
    // from a call with a bad handle.
    sim::ClearLog();
    sim::Select("COM4");
    sim::ClearLog();
    sim::Select("");
    EXPECT_EQ(CallEveryForm(s), refused);
    // A value that was never a handle.
    EXPECT_EQ(CallEveryForm(reinterpret_cast<VelSession *>(std::uintptr_t{0x7ff})), refused);
    for (const char *port : {"COM3", "COM4", ""}) {
        sim::Select(port);
        EXPECT_TRUE(sim::Log().empty()) << port << "\n" << sim::DescribeLog();
    }
    sim::Select("");
    std::int32_t timeout = 0;
    // The stale handle was also closed by CallEveryForm; this shows that the close did not hit the
    // session that took over the slot. Only the result matters here, not the count that lands in
    // `timeout`.
    EXPECT_EQ(VelSessionOverRunCnt(next, &timeout), DONE);
}

struct NameCase {
    const char *label;
    const char *name;
    std::int32_t result;
    // Null marks a name that must be refused before any device is asked for.
    const char *opened; // the device name the backend was asked for
};

void PrintTo(const NameCase &c, std::ostream *os) {
    *os << c.label;
}

class SessionNames : public SessionTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(SessionNames, OpenTheirDeviceOrAreRefusedWithTheirCode) {
    const NameCase &c = GetParam();
    if (c.opened != nullptr) {
        // The line goes under the expected device name, not the name passed in: "com12" must reach
        // the line called COM12.
        sim::AddLine(c.opened);
        sim::Select(c.opened);
    }
    // A value that is neither null nor a session, so that a refused open has to write the null
    // itself for the check below to pass.
    VelSession *s = reinterpret_cast<VelSession *>(std::uintptr_t{1});
    EXPECT_EQ(VelSessionOpen(c.name, &k9600, &s), c.result);
    const auto creates = sim::Calls(sim::Op::CreateFile);
    if (c.opened != nullptr) {
        // An ASSERT, because the next line reads the first entry and must not run on an empty
        // list.
        ASSERT_EQ(creates.size(), 1u);
        EXPECT_EQ(creates[0].name, c.opened);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(VelSessionClose(s), DONE);
    } else {
        EXPECT_EQ(s, nullptr);
        EXPECT_TRUE(sim::Log().empty()) << sim::DescribeLog();
    }
    sim::Select("");
    EXPECT_TRUE(sim::Log().empty()) << sim::DescribeLog();
}

// COM names run from 1 to 256 in either case and reach the device in capitals, with no leading
// zero and nothing after the number. Absolute paths and Windows device names go through unchanged.
// The socket and rfc2217 schemes are recognised in any case and refused as not supported, even
// without a port number, while other schemes are plain bad names.
INSTANTIATE_TEST_SUITE_P(
    Names, SessionNames,
    ::testing::Values(NameCase{"Com1", "COM1", DONE, "COM1"},
                      NameCase{"Com3", "COM3", DONE, "COM3"},
                      NameCase{"Com256", "COM256", DONE, "COM256"},
                      NameCase{"LowerCase", "com12", DONE, "COM12"},
                      NameCase{"DevicePath", "/dev/ttyUSB0", DONE, "/dev/ttyUSB0"},
                      NameCase{"ById", "/dev/serial/by-id/usb-FTDI-if00", DONE,
                               "/dev/serial/by-id/usb-FTDI-if00"},
                      NameCase{"WindowsDevice", "\\\\.\\COM12", DONE, "\\\\.\\COM12"},
                      NameCase{"Null", nullptr, ERR_PORT_NAME, nullptr},
                      NameCase{"Empty", "", ERR_PORT_NAME, nullptr},
                      NameCase{"Com0", "COM0", ERR_PORT_NAME, nullptr},
                      NameCase{"Com257", "COM257", ERR_PORT_NAME, nullptr},
                      NameCase{"LeadingZero", "COM01", ERR_PORT_NAME, nullptr},
                      NameCase{"ComAlone", "COM", ERR_PORT_NAME, nullptr},
                      NameCase{"TrailingText", "COM3 ", ERR_PORT_NAME, nullptr},
                      NameCase{"Unknown", "LPT1", ERR_PORT_NAME, nullptr},
                      NameCase{"Relative", "dev/ttyS0", ERR_PORT_NAME, nullptr},
                      NameCase{"SlashAlone", "/", ERR_PORT_NAME, nullptr},
                      NameCase{"OtherScheme", "telnet://host:23", ERR_PORT_NAME, nullptr},
                      NameCase{"SocketNoPort", "socket://host", ERR_NOT_SUPPORTED, nullptr},
                      NameCase{"Socket", "socket://terminal-7:4001", ERR_NOT_SUPPORTED, nullptr},
                      NameCase{"Rfc2217V6", "rfc2217://[::1]:2217", ERR_NOT_SUPPORTED, nullptr},
                      NameCase{"AnyCase", "SOCKET://unit:4001", ERR_NOT_SUPPORTED, nullptr}),
    [](const ::testing::TestParamInfo<NameCase> &info) { return std::string(info.param.label); });

TEST_F(SessionTest, ASecondOpenOfTheSameDeviceIsRefused) {
    VelSession *first = OpenOn("COM3");
    ASSERT_NE(first, nullptr);
    sim::Select("COM3");
    VelSession *second = nullptr;
    EXPECT_EQ(VelSessionOpen("COM3", &k9600, &second), ERR_FAIL);
    EXPECT_EQ(second, nullptr);
    sim::Select("");
    // The default session's port likewise: one open of COM1 at a time.
    OpenPort();
    // The default session's open counts too, so the rule holds between the legacy calls and the
    // session calls as well as between two sessions.
    EXPECT_EQ(VelSessionOpen("COM1", &k9600, &second), ERR_FAIL);
    // The first keeps working.
    std::int32_t count = -1;
    EXPECT_EQ(VelSessionOverRunCnt(first, &count), DONE);
    EXPECT_EQ(VelSessionSetTimeOut(first, 9), DONE);
}

TEST_F(SessionTest, BadSettingsOrPlacesOpenNothing) {
    sim::AddLine("COM3");
    sim::Select("COM3");
    VelSession *s = nullptr;
    EXPECT_EQ(VelSessionOpen("COM3", nullptr, &s), ERR_FAIL);
    EXPECT_EQ(VelSessionOpen("COM3", &k9600, nullptr), ERR_FAIL);
    // The second field is the baud code. The highest used below is 4, and 5 is refused before the
    // device is touched, as the empty log shows.
    const VelPortSettings badBaud{0, 5, 0, 0, 0};
    EXPECT_EQ(VelSessionOpen("COM3", &badBaud, &s), ERR_FAIL);
    EXPECT_EQ(s, nullptr);
    EXPECT_TRUE(sim::Log().empty()) << sim::DescribeLog();
    // The port index is no part of a session's settings.
    const VelPortSettings anyIndex{9, 4, 0, 1, 1};
    // The index 9 is ignored and the port comes from the name alone, while the baud code 4 and the
    // parity do reach the device.
    ASSERT_EQ(VelSessionOpen("COM3", &anyIndex, &s), DONE);
    EXPECT_EQ(sim::CurrentDcb().BaudRate, 115200u);
    EXPECT_EQ(sim::CurrentDcb().Parity, platform::EVENPARITY);
    EXPECT_EQ(VelSessionClose(s), DONE);
    // A failure past the device's open leaves nothing open.
    sim::FailNext(sim::Op::SetCommState);
    EXPECT_EQ(VelSessionOpen("COM3", &k9600, &s), ERR_FAIL);
    EXPECT_EQ(s, nullptr);
    EXPECT_FALSE(sim::IsOpen());
    sim::Select("");
}

TEST_F(SessionTest, AFullTableRefusesTheNextOpenUntilOneCloses) {
    std::vector<VelSession *> all;
    for (int i = 0; i < VEL_MAX_SESSIONS; ++i) {
        // OpenOn records each handle for TearDown, so the table is emptied again even if an
        // assertion ends the test early.
        VelSession *s = OpenOn("/dev/sim" + std::to_string(i));
        ASSERT_NE(s, nullptr) << i;
        all.push_back(s);
    }
    sim::AddLine("/dev/simextra");
    VelSession *extra = nullptr;
    EXPECT_EQ(VelSessionOpen("/dev/simextra", &k9600, &extra), ERR_FAIL);
    EXPECT_EQ(extra, nullptr);
    // An entry from the middle, so that the freed slot must be found wherever it lies and not just
    // at the end. This needs VEL_MAX_SESSIONS to be above 17.
    ASSERT_EQ(VelSessionClose(all[17]), DONE);
    Forget(all[17]);
    // The same name that was just refused now opens, so the refused attempt left nothing behind on
    // that device.
    EXPECT_EQ(VelSessionOpen("/dev/simextra", &k9600, &extra), DONE);
    opened.push_back(extra);
}

} // namespace
