// File transfers against a scripted unit: the answers the emulated unit does
// not give on its own (short and odd blocks in an upload, error reports and
// link failures in the middle of it), and the host-file failures: a file that
// cannot be opened, read, written or closed, one too large for the size
// field, and one whose size the file system does not report.
#include "unit_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#if defined(VELTEST_STAT_WRAPPED)
// The library's file-size query is intercepted at link time (stat_wrap.cpp):
// it fails for this one name.
extern const char *VelTestUnstatable;
#endif

using namespace unitlayer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

namespace {

const HostFrame kMed = Sent(SND_CMD_LAST, "MED 0");
const HostFrame kSvf = Sent(SND_CMD_LAST, "SVF 2");
const HostFrame kSav = Sent(SND_CMD_LAST, "SAV KOBALT.SOR");
const HostFrame kFrd = Sent(SND_CMD_QUERY, "FRD? KOBALT.SOR");

Bytes From(const Bytes &b, std::size_t skip) {
    return skip >= b.size() ? Bytes{} : Bytes(b.begin() + static_cast<long>(skip), b.end());
}

// ---- VelFileRead: the host file ---------------------------------------------

// A measurement file of 100 bytes (96 of them content).
const Bytes kFile = Pattern(100, 9);

// A host file that cannot be written is refused before the unit is asked
// to measure and save: it costs no measurement.
TEST_F(ScriptedUnitTest, FileReadRefusesAFileInAMissingFolderBeforeMeasuring) {
    TempDir dir;
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, Pattern(20, 1)));
    EXPECT_EQ(VelFileRead(dir.File("no-such-dir/meas.sor").c_str()), ERR_FILE_OPEN);
    EXPECT_THAT(unit.frames, IsEmpty());
}

TEST_F(ScriptedUnitTest, FileReadRefusesADirectoryBeforeMeasuring) {
    TempDir dir;
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, Pattern(20, 1)));
    EXPECT_EQ(VelFileRead(dir.File("").c_str()), ERR_FILE_OPEN);
    EXPECT_THAT(unit.frames, IsEmpty());
}

// A measurement that fails leaves an earlier file as it was: it is emptied
// only once the unit has saved the new one.
TEST_F(ScriptedUnitTest, FileReadKeepsAnEarlierFileWhenTheMeasurementFails) {
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    WriteFileBytes(path, Pattern(50, 3));
    unit.Then(Ok()).Then(Error("5"));
    EXPECT_EQ(VelFileRead(path.c_str()), 5);
    EXPECT_EQ(ReadFileBytes(path), Pattern(50, 3));
    // And a measurement that succeeds replaces it whole.
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, kFile));
    EXPECT_EQ(VelFileRead(path.c_str()), DONE);
    EXPECT_EQ(ReadFileBytes(path), From(kFile, 4));
}

#if !defined(_WIN32)
// A FIFO that nobody reads: a plain open for writing would wait for a reader
// (for ever, and no cancel could end it); it is refused at once instead,
// before the unit is involved.
TEST_F(ScriptedUnitTest, FileReadRefusesAFifoWithoutAReaderAtOnce) {
    TempDir dir;
    const std::string path = dir.File("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, kFile));
    EXPECT_EQ(VelFileRead(path.c_str()), ERR_FILE_OPEN);
    EXPECT_THAT(unit.frames, IsEmpty());
}

// With a reader a FIFO is a fair target: the file flows into it.
TEST_F(ScriptedUnitTest, FileReadWritesIntoAFifoThatHasAReader) {
    TempDir dir;
    const std::string path = dir.File("pipe");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    const int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, kFile));
    EXPECT_EQ(VelFileRead(path.c_str()), DONE);
    Bytes got(200);
    const ssize_t n = ::read(reader, got.data(), got.size());
    ::close(reader);
    ASSERT_GE(n, 0);
    got.resize(static_cast<std::size_t>(n));
    EXPECT_EQ(got, From(kFile, 4));
}

// A file the user may not write is refused before measuring too.
TEST_F(ScriptedUnitTest, FileReadRefusesAReadOnlyFileBeforeMeasuring) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root may write any file";
    }
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    WriteFileBytes(path, Pattern(10, 1));
    ASSERT_EQ(::chmod(path.c_str(), 0400), 0);
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, kFile));
    EXPECT_EQ(VelFileRead(path.c_str()), ERR_FILE_OPEN);
    EXPECT_THAT(unit.frames, IsEmpty());
    EXPECT_EQ(ReadFileBytes(path), Pattern(10, 1));
}
#endif

// ---- VelFileRead: the data phase --------------------------------------------

struct UploadBlock {
    std::uint8_t type;
    Bytes data;
    bool lost = false;
};

struct UploadCase {
    const char *name;
    std::vector<UploadBlock> blocks; // the answer to the file query, block by block
    std::int32_t result;
    Bytes file; // what the host file holds afterwards
};

void PrintTo(const UploadCase &c, std::ostream *os) {
    *os << c.name;
}

class FileReadData : public ScriptedUnitTest, public ::testing::WithParamInterface<UploadCase> {};

TEST_P(FileReadData, WritesTheAnswerDataWithoutTheLeadingField) {
    const UploadCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    // An existing file is emptied first.
    WriteFileBytes(path, Bytes(1000, 'J'));
    unit.Then(Ok()).Then(Ok()).Then(Ok());
    for (const auto &b : c.blocks) {
        unit.Then(b.lost ? Lost() : Reply(b.type, b.data));
    }
    EXPECT_EQ(VelFileRead(path.c_str()), c.result);
    EXPECT_EQ(ReadFileBytes(path), c.file);

    // The three commands, the query, and one empty SND_CMD_NEXT after each
    // continuation block; nothing after the block that ended it.
    std::vector<HostFrame> sent = {kMed, kSvf, kSav, kFrd};
    for (std::size_t i = 0; i + 1 < c.blocks.size() && c.blocks[i].type == RCV_DATA_CONTINUE; ++i) {
        sent.push_back(Sent(SND_CMD_NEXT));
    }
    EXPECT_EQ(unit.frames, sent);
    EXPECT_EQ(unit.Unanswered(), 0u);
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

const Bytes k100 = Pattern(100, 1);
const Bytes k50 = Pattern(50, 2);

INSTANTIATE_TEST_SUITE_P(
    Answers, FileReadData,
    ::testing::Values(
        // The first block without its first four bytes, then the second whole.
        UploadCase{"TwoBlocks",
                   {{RCV_DATA_CONTINUE, k100}, {RCV_DATA_LAST, k50}},
                   DONE,
                   Concat(From(k100, 4), k50)},
        UploadCase{"FirstBlockOnlyTheField",
                   {{RCV_DATA_CONTINUE, Pattern(4, 3)}, {RCV_DATA_LAST, k50}},
                   DONE,
                   k50},
        UploadCase{"FirstBlockShorterThanTheField",
                   {{RCV_DATA_CONTINUE, Pattern(3, 3)}, {RCV_DATA_LAST, k50}},
                   DONE,
                   k50},
        UploadCase{"SingleBlock", {{RCV_DATA_LAST, k100}}, DONE, From(k100, 4)},
        UploadCase{"SingleEmptyBlock", {{RCV_DATA_LAST, {}}}, DONE, {}},
        UploadCase{
            "FullBlocks",
            {{RCV_DATA_CONTINUE, Pattern(256, 4)},
             {RCV_DATA_CONTINUE, Pattern(256, 5)},
             {RCV_DATA_CONTINUE, Pattern(256, 6)},
             {RCV_DATA_LAST, Pattern(17, 7)}},
            DONE,
            Concat(Concat(Concat(From(Pattern(256, 4), 4), Pattern(256, 5)), Pattern(256, 6)),
                   Pattern(17, 7))},
        UploadCase{"EmptyContinuation",
                   {{RCV_DATA_CONTINUE, k100}, {RCV_DATA_CONTINUE, {}}, {RCV_DATA_LAST, k50}},
                   DONE,
                   Concat(From(k100, 4), k50)},
        // An error report's text never reaches the file; what came before stays.
        UploadCase{"ErrorInDataPhase",
                   {{RCV_DATA_CONTINUE, k100}, {RCV_CMD_ERROR, Text("12")}},
                   12,
                   From(k100, 4)},
        UploadCase{"ErrorFirst", {{RCV_CMD_ERROR, Text("4")}}, 4, {}},
        UploadCase{"StatusInDataPhase",
                   {{RCV_DATA_CONTINUE, k100}, {RCV_STATUS, Text("3xyz")}},
                   ERR_FAIL,
                   From(k100, 4)},
        UploadCase{"OkAsTheAnswer", {{RCV_CMD_OK, Text("abcdef")}}, ERR_FAIL, {}},
        UploadCase{"LinkFailsInDataPhase",
                   {{RCV_DATA_CONTINUE, k100}, {0, {}, true}},
                   ERR_FAIL,
                   From(k100, 4)},
        UploadCase{"LinkFailsAtFirst", {{0, {}, true}}, ERR_FAIL, {}}),
    [](const ::testing::TestParamInfo<UploadCase> &info) { return std::string(info.param.name); });

TEST_F(ScriptedUnitTest, FileReadEndsWhenTheQueryCannotBeSent) {
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    unit.Then(Ok()).Then(Ok()).Then(Ok()).Then(Reply(RCV_DATA_LAST, k100));
    // The three commands and their three ACKs go out; the query's write fails.
    sim::FailNext(sim::Op::WriteFile, 1, 6);
    EXPECT_EQ(VelFileRead(path.c_str()), ERR_FAIL);
    EXPECT_THAT(unit.frames, ElementsAre(kMed, kSvf, kSav));
    // The file was created, and closed empty.
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_THAT(ReadFileBytes(path), IsEmpty());
}

// The answer to "SAV KOBALT.SOR" comes later than the reply timeout (the
// unit takes long to save): the receiver's NAK of the silent line may bring a
// copy of it, which the file query lets pass by waiting for a quiet line
// first. Saving twice saves the same file, so the upload goes on.
TEST_F(ScriptedUnitTest, FileReadGoesOnAfterASlowAnswerToAPreparingCommand) {
    TempDir dir;
    const std::string path = dir.File("meas.sor");
    unit.Then(Ok()).Then(Ok());
    // The third frame's ACK comes at once, its answer block late; then the
    // file in one block.
    unit.responder = [](const HostFrame &, std::size_t index) {
        sim::Deliver({kAck});
        if (index == 2) {
            sim::Deliver(Frame(RCV_CMD_OK, {}), kReplyMs + 200);
        } else {
            sim::Deliver(Frame(RCV_DATA_LAST, k100), 1);
        }
        return Bytes{};
    };
    EXPECT_EQ(VelFileRead(path.c_str()), DONE);
    EXPECT_THAT(unit.frames, ElementsAre(kMed, kSvf, kSav, kFrd));
    EXPECT_EQ(ReadFileBytes(path), From(k100, 4));
}

// A file block answered as late is in doubt: the unit may take it twice.
TEST_F(ScriptedUnitTest, DownloadFailsAfterASlowAnswerToAFileBlock) {
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(10, 1));
    unit.responder = [](const HostFrame &, std::size_t) {
        sim::Deliver({kAck});
        sim::Deliver(Frame(RCV_CMD_OK, {}), kReplyMs + 200);
        return Bytes{};
    };
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    // "DWNLD" went on despite its slow answer; the one file block (the last)
    // did not, and the empty closing block followed it (the unit may have
    // refused the file block with a NAK the line lost).
    ASSERT_GE(unit.frames.size(), 3u);
    EXPECT_EQ(unit.frames[0], Sent(SND_CMD_LAST, "DWNLD"));
    EXPECT_EQ(unit.frames[1].type, SND_CMD_LAST);
    EXPECT_EQ(unit.frames[1].data.size(), 14u);
    EXPECT_EQ(unit.frames[2], Sent(SND_CMD_LAST, Bytes{}));
}

// ---- VelFileRead: a host file that does not take the data --------------------

// /dev/full takes a stream's buffered bytes and fails only when they are
// flushed: small uploads fail at the close, larger ones at a write.
bool HaveDevFull() {
#if defined(_WIN32)
    return false;
#else
    std::error_code ec;
    return std::filesystem::exists("/dev/full", ec);
#endif
}

struct FullCase {
    const char *name;
    std::vector<UploadBlock> blocks;
    std::int32_t result;
    std::int32_t unitError; // what VelLastUnitError returns afterwards
};

void PrintTo(const FullCase &c, std::ostream *os) {
    *os << c.name;
}

class FileReadDeviceFull : public ScriptedUnitTest,
                           public ::testing::WithParamInterface<FullCase> {};

TEST_P(FileReadDeviceFull, AFailedCloseReplacesTheResult) {
    if (!HaveDevFull()) {
        GTEST_SKIP() << "no /dev/full here";
    }
    const FullCase &c = GetParam();
    unit.Then(Ok()).Then(Ok()).Then(Ok());
    for (const auto &b : c.blocks) {
        unit.Then(Reply(b.type, b.data));
    }
    EXPECT_EQ(VelFileRead("/dev/full"), c.result);
    EXPECT_EQ(unit.Unanswered(), 0u);
    // The unit's refusal is still told, behind the host file's failure.
    std::int32_t number = 0;
    EXPECT_EQ(VelLastUnitError(&number), c.unitError);
    EXPECT_EQ(number, c.unitError == 1 ? 12 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Uploads, FileReadDeviceFull,
    ::testing::Values(
        FullCase{"Complete", {{RCV_DATA_CONTINUE, k100}, {RCV_DATA_LAST, k50}}, ERR_FILE_CLOSE, 0},
        FullCase{"EndedByError",
                 {{RCV_DATA_CONTINUE, k100}, {RCV_CMD_ERROR, Text("12")}},
                 ERR_FILE_CLOSE,
                 1},
        FullCase{
            "EndedByWrongType", {{RCV_DATA_CONTINUE, k100}, {RCV_CMD_OK, {}}}, ERR_FILE_CLOSE, 0}),
    [](const ::testing::TestParamInfo<FullCase> &info) { return std::string(info.param.name); });

TEST_F(ScriptedUnitTest, FileReadStopsAtTheWriteThatTheHostFileRefuses) {
    if (!HaveDevFull()) {
        GTEST_SKIP() << "no /dev/full here";
    }
    // Far more than a stream buffers: a write fails before the close. The
    // stream drops what it could not flush, so the close then succeeds and
    // the write's failure is the result.
    constexpr std::size_t kBlocks = 200;
    for (int i = 0; i < 3; ++i) {
        unit.Then(Ok());
    }
    for (std::size_t i = 0; i + 1 < kBlocks; ++i) {
        unit.Then(Reply(RCV_DATA_CONTINUE, Pattern(256, static_cast<unsigned>(i))));
    }
    unit.Then(Reply(RCV_DATA_LAST, k50));
    EXPECT_EQ(VelFileRead("/dev/full"), ERR_FILE_WRITE);
    // It stopped early: the block whose write failed was acknowledged but
    // not followed by a SND_CMD_NEXT.
    const std::size_t nexts = unit.CountOf(SND_CMD_NEXT);
    EXPECT_LT(nexts, kBlocks - 1);
    EXPECT_EQ(unit.Unanswered(), kBlocks - nexts - 1);
    EXPECT_EQ(unit.answers, Bytes(3 + nexts + 1, kAck));
}

// ---- VelDownload: host files that are not sent ------------------------------

TEST_F(ScriptedUnitTest, DownloadOfAMissingFileSendsNothing) {
    TempDir dir;
    unit.Then(Ok());
    EXPECT_EQ(VelDownload(dir.File("absent.bin").c_str()), ERR_FILE_OPEN);
    EXPECT_THAT(sim::Calls(sim::Op::WriteFile), IsEmpty());
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

TEST_F(ScriptedUnitTest, DownloadOfADirectorySendsNothing) {
    // Some systems open a directory as a stream and fail only its reads: it
    // must be refused before "DWNLD", not after.
    TempDir dir;
    const std::string path = dir.File("a-directory");
    std::filesystem::create_directories(path);
    unit.Then(Ok()).Then(Ok());
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FILE_OPEN);
    EXPECT_THAT(sim::Calls(sim::Op::WriteFile), IsEmpty());
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

// A sparse file of the given size, or false where the file system cannot
// make one.
bool MakeSparse(const std::string &path, std::uintmax_t size) {
    WriteFileBytes(path, {});
    std::error_code ec;
    std::filesystem::resize_file(path, size, ec);
    return !ec && std::filesystem::file_size(path, ec) == size && !ec;
}

TEST_F(ScriptedUnitTest, DownloadRefusesAFileTooLargeForTheSizeField) {
    TempDir dir;
    const std::string path = dir.File("huge.bin");
    if (!MakeSparse(path, std::uintmax_t{1} << 31)) {
        GTEST_SKIP() << "no sparse file of 2^31 bytes here";
    }
    unit.Then(Ok()).Then(Ok());
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    EXPECT_THAT(sim::Calls(sim::Op::WriteFile), IsEmpty());
}

TEST_F(ScriptedUnitTest, DownloadSendsTheLargestSizeThatFits) {
    TempDir dir;
    const std::string path = dir.File("largest.bin");
    if (!MakeSparse(path, (std::uintmax_t{1} << 31) - 1)) {
        GTEST_SKIP() << "no sparse file of 2^31 - 1 bytes here";
    }
    // Refused at its first file block, so that it does not send 2 GiB.
    unit.Then(Ok()).Then(Error("12"));
    EXPECT_EQ(VelDownload(path.c_str()), 12);
    ASSERT_EQ(unit.frames.size(), 2u);
    const Bytes head = {0x7F, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(unit.frames[1].type, SND_CMD_CONTINUE);
    EXPECT_EQ(unit.frames[1].data, Concat(head, Bytes(252, 0)));
}

#if defined(VELTEST_STAT_WRAPPED)
TEST_F(ScriptedUnitTest, DownloadOfAFileOfUnknownSizeSendsAllBitsSet) {
    TempDir dir;
    const std::string path = dir.File("unstatable.bin");
    const Bytes content = Pattern(10, 5);
    WriteFileBytes(path, content);
    VelTestUnstatable = path.c_str();
    unit.Then(Ok()).Then(Concat(Ok(), Concat(Frame(RCV_STATUS, {1}), Frame(RCV_CMD_OK, {}))));
    std::vector<std::int64_t> totals;
    VelSetProgressHook(
        [](const VelProgress *p, void *context) {
            static_cast<std::vector<std::int64_t> *>(context)->push_back(p->total);
        },
        &totals);
    const std::int32_t result = VelDownload(path.c_str());
    VelTestUnstatable = nullptr;
    EXPECT_EQ(result, 2);
    ASSERT_EQ(unit.frames.size(), 2u);
    EXPECT_EQ(unit.frames[1], Sent(SND_CMD_LAST, Concat({0xFF, 0xFF, 0xFF, 0xFF}, content)));
    // The progress reports give the size as unknown too.
    EXPECT_EQ(totals, (std::vector<std::int64_t>{-1, -1}));
}
#endif

// ---- VelDownload: waits before and in the end phase --------------------------

TEST_F(ScriptedUnitTest, DownloadWaitsForItsFileBlocksUnderTheApplicationsTimeout) {
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(10, 1));
    // The answer to "DWNLD" comes five seconds late: after the receiver's
    // three waits of 500 ms.
    unit.responder = [](const HostFrame &, std::size_t) {
        sim::Deliver({kAck});
        sim::Deliver(Frame(RCV_CMD_OK, {}), 5000);
        return Bytes{};
    };
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    // "DWNLD" may have been taken: the empty last block ends the transfer,
    // sent again (up to three times in all) while its answer does not come
    // in time.
    ASSERT_GE(unit.frames.size(), 2u);
    ASSERT_LE(unit.frames.size(), 4u);
    for (std::size_t i = 1; i < unit.frames.size(); ++i) {
        EXPECT_EQ(unit.frames[i], Sent(SND_CMD_LAST, Bytes{}));
    }
    EXPECT_EQ(ReplyTimeout, kReplyMs);
}

TEST_F(ScriptedUnitTest, DownloadLeavesTheLongTimeoutWhenTheEndPhaseFails) {
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(10, 1));
    // The last block is accepted; no status block ever comes.
    unit.Then(Ok()).Then(Ok());
    const std::uint64_t start = sim::Now();
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    EXPECT_EQ(ReplyTimeout, 300000);
    // Each of the receiver's three waits lasted the long timeout.
    EXPECT_GE(sim::Now() - start, 3u * 300000u);
}

} // namespace

// ---- a transfer that fails on the line is ended towards the unit ------------

namespace {

struct MidTransferCase {
    const char *name;
    Bytes answer; // the unit's answer to the first of three file blocks
    bool closed;  // the empty closing block followed
};

void PrintTo(const MidTransferCase &c, std::ostream *os) {
    *os << c.name;
}

class DownloadFailsMidTransfer : public ScriptedUnitTest,
                                 public ::testing::WithParamInterface<MidTransferCase> {};

// Without the closing block the unit, still waiting for the rest of the file,
// would take the application's next command for its last block.
TEST_P(DownloadFailsMidTransfer, TheNextCommandIsACommand) {
    const MidTransferCase &c = GetParam();
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(600, 4)); // three file blocks
    unit.Then(Ok()).Then(c.answer);
    if (c.closed) {
        unit.Then(Error("12")); // a unit that checks the size refuses the short file
    }
    EXPECT_NE(VelDownload(path.c_str()), DONE);
    ASSERT_EQ(unit.frames.size(), c.closed ? 3u : 2u);
    EXPECT_EQ(unit.frames[0], Sent(SND_CMD_LAST, "DWNLD"));
    if (c.closed) {
        EXPECT_EQ(unit.frames[2], Sent(SND_CMD_LAST, Bytes{}));
    }
    VelSetTimeOut(kReplyMs);
    unit.Then(Ok());
    char answer[300];
    EXPECT_EQ(VelSendCommand("MED 0", answer), DONE);
    EXPECT_EQ(unit.frames.back(), Sent(SND_CMD_LAST, "MED 0"));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, DownloadFailsMidTransfer,
    ::testing::Values(
        // Acknowledged, but its answer never comes: the unit may hold the block.
        MidTransferCase{"AnswerLost", Lost(), true},
        // An answer of the wrong type: the unit's state is unknown.
        MidTransferCase{"WrongType", Reply(RCV_DATA_LAST, Text("x")), true},
        // Refused: the unit has ended the transfer itself.
        MidTransferCase{"UnitRefused", Error("7"), false}),
    [](const ::testing::TestParamInfo<MidTransferCase> &info) {
        return std::string(info.param.name);
    });

} // namespace
