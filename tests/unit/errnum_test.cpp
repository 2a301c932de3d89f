// The unit's error number: how the decimal text of an error report is read,
// cut to 16 bits and widened, and that every operation which reports it gives
// the same value, with a report reading 0 turned into ERR_FAIL.
#include "unit_support.h"

#include "unit/unit.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

using namespace unitlayer;

namespace {

// ---- the reader itself ------------------------------------------------------

struct ReadCase {
    const char *name;
    Bytes data;
    std::int32_t length; // the block length handed in (may be less than the data)
    std::int32_t number;
};

void PrintTo(const ReadCase &c, std::ostream *os) {
    *os << c.name;
}

ReadCase R(const char *name, const std::string &text, std::int32_t number) {
    return ReadCase{name, Text(text), static_cast<std::int32_t>(text.size()), number};
}

class ErrorNumberReader : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ErrorNumberReader, ReadsCutsAndWidens) {
    const ReadCase &c = GetParam();
    EXPECT_EQ(VelErrorNumber(c.data.data(), c.length), c.number);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ErrorNumberReader,
    ::testing::Values(R("Twelve", "12", 12), R("Max16", "32767", 32767),
                      R("Wraps32768", "32768", -32768), R("Wraps65535", "65535", -1),
                      R("Wraps65536ToZero", "65536", 0), R("Wraps65537", "65537", 1),
                      R("Wraps99999", "99999", -31073), R("Zero", "0", 0), R("Empty", "", 0),
                      R("NoDigits", "abc", 0), R("SignOnly", "+", 0), R("BlankAfterSign", "- 5", 0),
                      R("LeadingSpacePlus", " +7", 7), R("LeadingWhiteSpace", "\t\n\v\f\r 42", 42),
                      R("Minus", "-5", -5), R("MinusWraps", "-32769", 32767),
                      R("MinusMin16", "-32768", -32768), R("StopsAtOtherByte", "12abc", 12),
                      R("StopsAtBlank", "3 4", 3), R("LeadingZeros", "0007", 7),
                      R("Max32", "2147483647", -1),
                      // Beyond the 32-bit range the value saturates, as a 32-bit strtol
                      // would, whatever the platform's long is: a 64-bit reading of
                      // 4294967297 would give 1.
                      R("Saturates", "2147483648", -1), R("SaturatesFar", "4294967297", -1),
                      R("SaturatesVeryFar", "99999999999999999999999", -1),
                      R("Min32", "-2147483648", 0), R("SaturatesNegative", "-2147483649", 0),
                      R("SaturatesNegativeFar", "-4294967297", 0),
                      // Only the block's length counts: the bytes after it are not read.
                      ReadCase{"LengthBoundsTheDigits", Text("123"), 2, 12},
                      ReadCase{"LengthZero", Text("9"), 0, 0},
                      ReadCase{"NulEndsTheDigits", Bytes{'4', 0, '5'}, 3, 4}),
    [](const ::testing::TestParamInfo<ReadCase> &info) { return std::string(info.param.name); });

// ---- every operation that reports it ---------------------------------------

struct NumberCase {
    const char *name;
    const char *text;
    std::int32_t result; // what the operations return for it
    std::int32_t sent;   // what VelLastUnitError tells: before the cut, saturated
};

void PrintTo(const NumberCase &c, std::ostream *os) {
    *os << c.name;
}

// One operation, with the unit scripted so that the error report is the
// answer at the point named.
struct OperationCase {
    const char *name;
    // Queues the replies before the error report.
    std::vector<Bytes> before;
    // Runs the operation; dir holds its host files.
    std::function<std::int32_t(const TempDir &dir)> run;
};

void PrintTo(const OperationCase &c, std::ostream *os) {
    *os << c.name;
}

std::vector<char> &Answer() {
    static std::vector<char> answer(2000);
    return answer;
}

std::int32_t RunDownload(const TempDir &dir) {
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(600, 3));
    return VelDownload(path.c_str());
}

std::int32_t RunFileRead(const TempDir &dir) {
    return VelFileRead(dir.File("down.sor").c_str());
}

const OperationCase kOperations[] = {
    {"SendCommand", {}, [](const TempDir &) { return VelSendCommand("RST", Answer().data()); }},
    {"SendCommandQuery",
     {},
     [](const TempDir &) { return VelSendCommand("EVENT?", Answer().data()); }},
    {"SendCommandOver",
     {},
     [](const TempDir &) {
         std::int32_t length = 0;
         return VelSendCommandOver("EVENT?", Answer().data(), &length);
     }},
    {"SendCommandOverSecondBlock",
     {Reply(RCV_DATA_CONTINUE, Text("ab"))},
     [](const TempDir &) {
         std::int32_t length = 0;
         return VelSendCommandOver("EVENT?", Answer().data(), &length);
     }},
    {"SendCommandOverN",
     {},
     [](const TempDir &) {
         std::int32_t length = 0;
         return VelSendCommandOverN("EVENT?", Answer().data(), 300, &length);
     }},
    {"Reset", {}, [](const TempDir &) { return VelReset(); }},
    {"WaveData",
     {},
     [](const TempDir &) { return VelGetWaveData(0, 100, 2, 2000, Answer().data()); }},
    {"EventDataSecondBlock",
     {Reply(RCV_DATA_CONTINUE, Pattern(256, 1))},
     [](const TempDir &) { return VelGetEventData(2000, Answer().data()); }},
    {"DownloadFirstFileBlock", {Ok()}, RunDownload},
    {"DownloadLastFileBlock", {Ok(), Ok(), Ok()}, RunDownload},
    {"FileReadMed", {}, RunFileRead},
    {"FileReadSave", {Ok(), Ok()}, RunFileRead},
    {"FileReadDataPhase",
     {Ok(), Ok(), Ok(), Reply(RCV_DATA_CONTINUE, Pattern(100, 4))},
     RunFileRead},
};

class ErrorNumberResult
    : public ScriptedUnitTest,
      public ::testing::WithParamInterface<std::tuple<OperationCase, NumberCase>> {};

TEST_P(ErrorNumberResult, IsTheSameInEveryOperation) {
    const OperationCase &op = std::get<0>(GetParam());
    const NumberCase &number = std::get<1>(GetParam());
    TempDir dir;
    for (const auto &r : op.before) {
        unit.Then(r);
    }
    unit.Then(Error(number.text));
    EXPECT_EQ(op.run(dir), number.result);
    std::int32_t sent = 12345;
    EXPECT_EQ(VelLastUnitError(&sent), 1);
    EXPECT_EQ(sent, number.sent);
    // The report ended the operation: nothing was sent after it.
    EXPECT_EQ(unit.frames.size(), op.before.size() + 1);
    EXPECT_EQ(unit.Unanswered(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, ErrorNumberResult,
    ::testing::Combine(
        ::testing::ValuesIn(kOperations),
        ::testing::Values(
            NumberCase{"Twelve", "12", 12, 12}, NumberCase{"Wraps65535", "65535", -1, 65535},
            NumberCase{"Wraps65534", "65534", ERR_FILE_OPEN, 65534},
            NumberCase{"Wraps32768", "32768", -32768, 32768},
            // Cut to 0: reported as a failure, never as success.
            NumberCase{"Wraps65536", "65536", ERR_FAIL, 65536},
            NumberCase{"Zero", "0", ERR_FAIL, 0}, NumberCase{"NoDigits", "E", ERR_FAIL, 0},
            NumberCase{"Empty", "", ERR_FAIL, 0}, NumberCase{"SpacePlus", " +7", 7, 7},
            NumberCase{"Minus", "-5", -5, -5},
            NumberCase{"Saturates", "2147483648", ERR_FAIL, 2147483647},
            NumberCase{"SaturatesNegative", "-2147483649", ERR_FAIL, -2147483647 - 1})),
    [](const ::testing::TestParamInfo<std::tuple<OperationCase, NumberCase>> &info) {
        return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
    });

// ---- VelLastUnitError beyond the operations' own results --------------------

// A refused "DWNLD" returns -1 whatever the number; an error report instead of
// a status after the last file block returns the stage reached. Both are the
// unit's error all the same.
TEST_F(ScriptedUnitTest, LastUnitErrorTellsTheErrorsThatTheResultHides) {
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(100, 5));
    unit.Then(Error("65534"));
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    std::int32_t number = 0;
    EXPECT_EQ(VelLastUnitError(&number), 1);
    EXPECT_EQ(number, 65534);

    // The one file block's answer, then the reports the unit sends unasked.
    unit.Then(Ok()).Then(
        Concat(Concat(Ok(), Frame(RCV_STATUS, Bytes{1})), Frame(RCV_CMD_ERROR, Text("70000"))));
    EXPECT_EQ(VelDownload(path.c_str()), 2);
    EXPECT_EQ(VelLastUnitError(&number), 1);
    EXPECT_EQ(number, 70000);
}

// Every operation starts with a clean record: a success, a link failure or a
// host-file failure after an operation that heard an error gives 0.
TEST_F(ScriptedUnitTest, LastUnitErrorIsClearedByTheNextOperation) {
    char answer[300];
    const auto heardError = [&] {
        unit.Then(Error("7"));
        ASSERT_EQ(VelSendCommand("MED 0", answer), 7);
        ASSERT_EQ(VelLastUnitError(nullptr), 1);
    };
    std::int32_t number = -1;

    heardError();
    unit.Then(Ok());
    EXPECT_EQ(VelSendCommand("MED 0", answer), DONE);
    EXPECT_EQ(VelLastUnitError(&number), 0);
    EXPECT_EQ(number, 0);

    heardError();
    unit.Then(Lost());
    EXPECT_EQ(VelSendCommand("MED 0", answer), ERR_FAIL);
    number = -1;
    EXPECT_EQ(VelLastUnitError(&number), 0);
    EXPECT_EQ(number, 0);

    heardError();
    TempDir dir;
    EXPECT_EQ(VelDownload(dir.File("missing.bin").c_str()), ERR_FILE_OPEN);
    EXPECT_EQ(VelLastUnitError(&number), 0);

    // The block link's own operations count as operations too.
    heardError();
    const std::int32_t length = 1;
    EXPECT_EQ(VelSendString(&length, "x"), DONE);
    EXPECT_EQ(VelLastUnitError(&number), 0);

    // The setters do not: the record still tells of the last exchange.
    heardError();
    VelSetTimeOut(kReplyMs);
    VelRetry(1);
    EXPECT_EQ(VelLastUnitError(&number), 1);
    EXPECT_EQ(number, 7);
}

} // namespace
