// The trace hook and the two line diagnostics: the write-error check and the
// dump of the line settings found at open.
#include "link/link.h"
#include "port/port.h"
#include "support/sim_fixture.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

using namespace platform;

namespace {

using TraceTest = SimTest;

// ---- the hook -------------------------------------------------------------------

struct Seen {
    // Both vectors grow together, so contexts[i] is the pointer that came with lines[i].
    std::vector<std::string> lines;
    std::vector<void *> contexts;
};

// The context is both the place to record into and one of the things recorded, so the hook must be
// set with a pointer to a live Seen. VEL_CALL keeps the calling convention the same as that of the
// hook type.
void VEL_CALL Record(const char *line, void *context) {
    auto *seen = static_cast<Seen *>(context);
    seen->lines.emplace_back(line);
    seen->contexts.push_back(context);
}

TEST_F(TraceTest, HookGetsEachLineWithItsContext) {
    Seen seen;
    EXPECT_EQ(VelSetTraceHook(&Record, &seen), 0);
    VelTrace("first");
    VelTrace("");
    // An empty line is passed on like any other, not dropped.
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"first", ""}));
    EXPECT_EQ(seen.contexts, (std::vector<void *>{&seen, &seen}));
    EXPECT_TRUE(traces.empty()) << "the fixture's hook was replaced";
}

TEST_F(TraceTest, NullHookDiscardsAgain) {
    Seen seen;
    VelSetTraceHook(&Record, &seen);
    // The context is still non-null here: a null function alone switches tracing off, whatever
    // context comes with it.
    EXPECT_EQ(VelSetTraceHook(nullptr, &seen), 0);
    VelTrace("dropped");
    // The library's own lines go nowhere too, and nothing breaks on the way.
    VelPortSettings s{0, 0, 0, 0, 0};
    // With a hook set, this open would trace the 28 dump lines.
    EXPECT_EQ(VelOpen(&s), 0);
    // Gives the check below a flag to report; without one it would stay silent even with a hook.
    sim::RaiseErrors(CE_FRAME);
    VelCheckWriteError(" VelSendData ");
    EXPECT_TRUE(seen.lines.empty());
    EXPECT_TRUE(traces.empty());
    // A hook set again receives lines again.
    VelSetTraceHook(&Record, &seen);
    VelTrace("back");
    EXPECT_EQ(seen.lines, (std::vector<std::string>{"back"}));
}

// ---- the write-error check ----------------------------------------------------------

struct WriteErrorCase {
    DWORD flags;
    const char *tag;
    const char *text;
};

void PrintTo(const WriteErrorCase &c, std::ostream *os) {
    *os << c.text;
}

class WriteError : public SimTest, public ::testing::WithParamInterface<WriteErrorCase> {};

// The check reads the flags with ClearCommError, which also clears them, so one error is reported
// once.
TEST_P(WriteError, ReportsTheFlagsWithTheTagAndClearsThem) {
    const WriteErrorCase &wc = GetParam();
    OpenPort();
    sim::RaiseErrors(wc.flags);
    VelCheckWriteError(wc.tag);
    EXPECT_EQ(traces, (std::vector<std::string>{wc.text}));
    const auto clears = sim::Calls(sim::Op::ClearCommError);
    ASSERT_EQ(clears.size(), 1u);
    EXPECT_EQ(clears[0].errors, wc.flags);
    EXPECT_FALSE(clears[0].nonNullExtra) << "no status record is asked for";

    // The flags are gone: the next check finds nothing and says nothing.
    traces.clear();
    VelCheckWriteError(wc.tag);
    EXPECT_TRUE(traces.empty());
    // The second check still makes its platform call and finds 0, so the silence comes from the
    // flags and not from a skipped call.
    EXPECT_EQ(sim::Calls(sim::Op::ClearCommError).back().errors, 0u);
}

// The flags print as eight lower-case hex digits with leading zeros. CE_FRAME | CE_RXPARITY is 8 +
// 4 = 12, hence 0000000c, while 0xABCDEF10 uses all eight digits. An empty tag still leaves its
// brackets.
INSTANTIATE_TEST_SUITE_P(
    Cases, WriteError,
    ::testing::Values(
        WriteErrorCase{CE_OVERRUN, " VelSendData ",
                       "FileWrite ERR = 00000002( VelSendData )<--KOKONI KITARA IKAN!!"},
        WriteErrorCase{CE_FRAME | CE_RXPARITY, " VelWaitBcc NAK ",
                       "FileWrite ERR = 0000000c( VelWaitBcc NAK )<--KOKONI KITARA IKAN!!"},
        WriteErrorCase{0xABCDEF10u, " VelKaraYomi ",
                       "FileWrite ERR = abcdef10( VelKaraYomi )<--KOKONI KITARA IKAN!!"},
        WriteErrorCase{CE_BREAK, "", "FileWrite ERR = 00000010()<--KOKONI KITARA IKAN!!"}));

TEST_F(TraceTest, NoFlagsNoText) {
    OpenPort();
    VelCheckWriteError(" VelSendString ");
    EXPECT_TRUE(traces.empty());
    // The flags can only be learnt by asking, so the call is made even when there is nothing to
    // report.
    EXPECT_EQ(sim::Calls(sim::Op::ClearCommError).size(), 1u);
}

// When ClearCommError fails the flags are unknown, so nothing is traced although an over-run is
// pending.
TEST_F(TraceTest, FailedClearCommErrorMakesNoText) {
    OpenPort();
    sim::RaiseErrors(CE_OVERRUN);
    sim::FailNext(sim::Op::ClearCommError);
    VelCheckWriteError(" VelSendData ");
    EXPECT_TRUE(traces.empty());
    // Now there is no handle to query either, and the check has to return quietly.
    VelClose();
    VelCheckWriteError(" VelSendData "); // no port at all
    EXPECT_TRUE(traces.empty());
}

TEST_F(TraceTest, OverRunPendingAtASendIsReportedAndConsumed) {
    OpenPort();
    sim::SetPeer([](const std::uint8_t *, std::size_t) { sim::Deliver({ACK}, 5); });
    // Raised before the send, so the flag is already pending when VelSendData makes its check
    // after writing.
    sim::RaiseErrors(CE_OVERRUN);
    const std::int32_t type = SND_CMD_LAST;
    const std::int32_t length = 3;
    // The send succeeds all the same: an error found by the write check is only traced and does
    // not change the result.
    EXPECT_EQ(VelSendData(&type, &length, "RST"), 0) << sim::DescribeLog();
    EXPECT_TRUE(Traced("FileWrite ERR = 00000002( VelSendData )<--KOKONI KITARA IKAN!!"));
    // The check after the write took the flag, so the answer's read saw none.
    for (const std::string &t : traces) {
        EXPECT_EQ(t.find("OVERRUN"), std::string::npos) << t;
    }
}

// ---- the dump of the line settings ---------------------------------------------------

// The text before each value, as the dump writes it: the name padded so the
// colon is the 24th character, except XonChar and XoffChar with their tabs.
const char *const kHeads[28] = {
    " 0(DCBlength)          :", " 1(BaudRate)           :", " 2(fBinary:1)          :",
    " 3(fParity:1)          :", " 4(fOutxCtsFlow:1)     :", " 5(fOutxDsrFlow:1)     :",
    " 6(fDtrControl:2)      :", " 7(fDsrSensitivity:1)  :", " 8(fTXContinueOnXoff:1):",
    " 9(fOutX:1)            :", "10(fInX:1)             :", "11(fErrorChar:1)       :",
    "12(fNull:1)            :", "13(fRtsControl:2)      :", "14(fAbortOnError:1)    :",
    "15(fDummy2:17)         :", "16(wReserved)          :", "17(XonLim)             :",
    "18(XoffLim)            :", "19(ByteSize)           :", "20(Parity)             :",
    "21(StopBits)           :", "22(XonChar)\t\t    :",     "23(XoffChar)\t\t    :",
    "24(ErrorChar)          :", "25(EofChar)            :", "26(EvtChar)            :",
    "27(wReserved1)         :"};

// Joins each heading with its value. The at() call throws if a case lists fewer than 28 values,
// instead of reading past the end.
std::vector<std::string> Dump(const std::vector<std::string> &values) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < 28; ++i) {
        lines.push_back(std::string(kHeads[i]) + values.at(i));
    }
    return lines;
}

DCB WithFlagWord(DCB dcb, std::uint32_t word) {
    // The flag word starts at byte 8, after the two 32-bit fields DCBlength and BaudRate.
    // Bit-fields have no address, so the word is copied in as bytes. The record was passed by
    // value, so the caller's own stays as it was.
    std::memcpy(reinterpret_cast<unsigned char *>(&dcb) + 8, &word, sizeof word);
    return dcb;
}

DCB Extremes() {
    // With every bit set, one-bit flags read 1, two-bit fields 3 and the 17-bit fDummy2 0x1ffff.
    DCB dcb = WithFlagWord(DCB{}, 0xFFFFFFFFu);
    dcb.DCBlength = 28;
    dcb.BaudRate = 115200;
    dcb.wReserved = 65535;
    dcb.XonLim = 65535;
    dcb.XoffLim = 40000;
    dcb.ByteSize = 255;
    dcb.Parity = 255;
    dcb.StopBits = 255;
    // The lowest value of a signed char; together with 127 below it shows that the character
    // fields are dumped as signed decimals.
    dcb.XonChar = -128;
    dcb.XoffChar = 127;
    dcb.ErrorChar = -1;
    dcb.EofChar = 1;
    dcb.EvtChar = static_cast<signed char>(255);
    dcb.wReserved1 = 65535;
    return dcb;
}

DCB Alternating() {
    // Neighbouring bits differ, so a field read one bit off shows. From the lowest bit up: fBinary
    // 0, fParity 1, fOutxCtsFlow 0, fOutxDsrFlow 1, then fDtrControl takes bits 4 and 5 as binary
    // 10, which is 2. Bits 15 to 31 make fDummy2 0xAAAB.
    DCB dcb = WithFlagWord(sim::DefaultDcb(), 0x5555AAAAu);
    dcb.BaudRate = 57600;
    dcb.wReserved = 1;
    dcb.wReserved1 = 2;
    dcb.ErrorChar = 0x7E;
    // 0x81 is 129, which as a signed char is 129 - 256 = -127.
    dcb.EofChar = static_cast<signed char>(0x81);
    dcb.EvtChar = 10;
    return dcb;
}

struct DumpCase {
    const char *what;
    DCB dcb;
    // One text for each dump line, in the order of the headings.
    std::vector<std::string> values;
};

void PrintTo(const DumpCase &c, std::ostream *os) {
    *os << c.what;
}

class DcbDump : public SimTest, public ::testing::WithParamInterface<DumpCase> {};

TEST_P(DcbDump, OpenTracesTheTwentyEightLines) {
    sim::SetPortDcb(GetParam().dcb);
    VelPortSettings s{0, 1, 0, 2, 1}; // 19200, odd, two stop bits: none of it shows
    ASSERT_EQ(VelOpen(&s), 0) << sim::DescribeLog();
    // Compares the complete trace, so order, spacing and the number of lines count as well as the
    // values.
    EXPECT_EQ(traces, Dump(GetParam().values));
}

// Flag fields are dumped with eight digits, two-bit ones included; only fDummy2 is wider.
const std::string k0 = "00000000";
const std::string k1 = "00000001";

// Flag fields appear in padded hex and the other fields in plain decimal. The padding of fDummy2
// follows its 17 bits, so 0x1ffff is written as twelve zeros and five digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, DcbDump,
    ::testing::Values(
        DumpCase{"defaults",
                 sim::DefaultDcb(),
                 {"28", "9600", k1,    k0,  k0,  k0,  k1,   k0,
                  k0,   k0,     k0,    k0,  k0,  k1,  k0,   "00000000000000000",
                  "0",  "2048", "512", "8", "0", "0", "17", "19",
                  "0",  "0",    "0",   "0"}},
        DumpCase{
            "extremes",
            Extremes(),
            {"28",    "115200", k1,      k1,     k1,    k1,         "00000003", k1,
             k1,      k1,       k1,      k1,     k1,    "00000003", k1,         "0000000000001ffff",
             "65535", "65535",  "40000", "255",  "255", "255",      "-128",     "127",
             "-1",    "1",      "-1",    "65535"}},
        DumpCase{"alternating",
                 Alternating(),
                 {"28",  "57600", k0,    k1,  k0,  k1,         "00000002", k0,
                  k1,    k0,      k1,    k0,  k1,  "00000002", k0,         "0000000000000aaab",
                  "1",   "2048",  "512", "8", "0", "0",        "17",       "19",
                  "126", "-127",  "10",  "2"}}),
    [](const ::testing::TestParamInfo<DumpCase> &info) { return info.param.what; });

TEST_F(TraceTest, DumpLinesHaveTheirColumnsAndFitTheirBuffers) {
    sim::SetPortDcb(Extremes());
    VelPortSettings s{0, 0, 0, 0, 0};
    ASSERT_EQ(VelOpen(&s), 0);
    ASSERT_EQ(traces.size(), 28u);
    for (std::size_t i = 0; i < 28; ++i) {
        const std::string &line = traces[i];
        // The longest line is the one for fDummy2: 24 characters up to the colon plus 17 digits
        // make 41.
        EXPECT_LE(line.size(), 41u) << line;
        // Room for two digits, the bracket and the terminating null.
        char number[4];
        std::snprintf(number, sizeof number, "%2d(", static_cast<int>(i));
        EXPECT_EQ(line.compare(0, 3, number), 0) << line;
        if (i == 22 || i == 23) {
            EXPECT_NE(line.find(")\t\t    :"), std::string::npos) << line;
        } else {
            // Searches from the end because a heading such as fBinary:1 has a colon of its own.
            // Index 23 is the 24th character.
            EXPECT_EQ(line.rfind(':'), 23u) << line; // bit-field names hold a colon too
        }
    }
}

TEST_F(TraceTest, DumpShowsThePortBeforeTheOpenChangesIt) {
    DCB dcb = sim::DefaultDcb();
    // The port starts at 38400 with odd parity and the settings ask for 115200 with even, so the
    // old and new values cannot be confused.
    dcb.BaudRate = 38400;
    dcb.Parity = 1;
    sim::SetPortDcb(dcb);
    VelPortSettings s{0, 4, 0, 1, 0};
    ASSERT_EQ(VelOpen(&s), 0);
    ASSERT_EQ(traces.size(), 28u);
    EXPECT_EQ(traces[1], " 1(BaudRate)           :38400");
    EXPECT_EQ(traces[20], "20(Parity)             :1");
    EXPECT_EQ(sim::CurrentDcb().BaudRate, 115200u);
    EXPECT_EQ(sim::CurrentDcb().Parity, 2);
}

TEST_F(TraceTest, DumpGoesOutWhenGetCommStateFails) {
    sim::SetPortDcb(Extremes()); // must not show: the read failed
    sim::FailNext(sim::Op::GetCommState);
    VelPortSettings s{0, 0, 0, 0, 0};
    // The dump still goes out, but the open ends there with -1 and must not send the cleared
    // record to the port.
    EXPECT_EQ(VelOpen(&s), -1);
    // The record was cleared before the read, so only its length shows.
    EXPECT_EQ(traces, Dump({"28", "0", k0,  k0,  k0,  k0,  k0,  k0,
                            k0,   k0,  k0,  k0,  k0,  k0,  k0,  "00000000000000000",
                            "0",  "0", "0", "0", "0", "0", "0", "0",
                            "0",  "0", "0", "0"}));
    EXPECT_TRUE(sim::Calls(sim::Op::SetCommState).empty());
}

TEST_F(TraceTest, EveryOpenDumpsOnce) {
    VelPortSettings s{0, 0, 0, 0, 0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(VelOpen(&s), 0);
    }
    // Three dumps fill indices 0 to 83. The second begins at 28, and 83 is the last line of the
    // third.
    EXPECT_EQ(traces.size(), 3u * 28u);
    EXPECT_EQ(traces[28], traces[0]);
    EXPECT_EQ(traces[83], "27(wReserved1)         :0");
}

} // namespace
