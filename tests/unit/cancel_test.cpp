// VelCancel on the simulated line: a cancel scheduled at a virtual moment of
// each kind of wait ends the operation there with -1, after which nothing
// more is written, and the library runs the next operation normally. The
// five-minute waits cost no wall time: the clock is virtual.
#include "unit_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace unitlayer;

namespace {

constexpr std::int32_t kLongReplyMs = 300000;

// A line that stays busy: a byte every `paceMs`, none of them STX.
void Babble(std::size_t count, std::uint64_t delayMs, std::uint64_t paceMs) {
    sim::DeliverPaced(Bytes(count, 0x41), delayMs, paceMs);
}

struct WaitCase {
    const char *name;
    // Makes the unit misbehave so that the operation waits at the point named.
    std::function<void(ScriptedUnit &unit)> script;
    std::function<std::int32_t(const TempDir &dir)> run;
    std::uint64_t cancelAt; // sim ms
};

void PrintTo(const WaitCase &c, std::ostream *os) {
    *os << c.name;
}

std::int32_t SendCommand(const TempDir &) {
    char answer[300];
    return VelSendCommand("MED 0", answer);
}

std::int32_t ReceiveBlock(const TempDir &) {
    std::uint8_t buffer[300];
    std::int32_t type = 0;
    std::int32_t length = 0;
    return VelReceiveData(&type, &length, buffer);
}

std::int32_t EventData(const TempDir &) {
    static std::vector<char> buffer(4096);
    return VelGetEventData(4096, buffer.data());
}

std::int32_t Download(const TempDir &dir) {
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(100, 9));
    return VelDownload(path.c_str());
}

const WaitCase kWaits[] = {
    // The unit never answers the command's frame.
    {"AckWait", [](ScriptedUnit &) {}, SendCommand, 120000},
    // The command is acknowledged, its answer never comes.
    {"AnswerWait", [](ScriptedUnit &unit) { unit.Then(Lost()); }, SendCommand, 200000},
    // VelReceiveData waits for a block that never comes.
    {"ReceiveWait", [](ScriptedUnit &) {}, ReceiveBlock, 250000},
    // The answer stops after its length: the receiver waits for the data.
    {"BlockRead",
     [](ScriptedUnit &unit) {
         unit.Then(Bytes{kAck, kStx, 0x00, 0x40, RCV_DATA_LAST, 'a'});
     },
     SendCommand, 150000},
    // Garbage instead of an answer: the receiver hunts for STX.
    {"StxHunt",
     [](ScriptedUnit &unit) {
         unit.responder = [](const HostFrame &, std::size_t) {
             Babble(5000, 1, 20);
             return Bytes{kAck};
         };
     },
     SendCommand, 4321},
    // A damaged answer to the frame, then a busy line: the sender drains.
    {"Drain",
     [](ScriptedUnit &unit) {
         unit.responder = [](const HostFrame &, std::size_t) {
             sim::Deliver(Bytes{0x7f}, 0, platform::CE_OVERRUN);
             Babble(5000, 5, 100);
             return Bytes{};
         };
     },
     SendCommand, 2500},
    // The reset is acknowledged; its answer may take five minutes.
    {"ResetWait", [](ScriptedUnit &unit) { unit.Then(Lost()); },
     [](const TempDir &) { return VelReset(); }, 299000},
    // A multi-block read waits for its second block.
    {"SecondBlock",
     [](ScriptedUnit &unit) { unit.Then(Reply(RCV_DATA_CONTINUE, Pattern(256, 2))); }, EventData,
     90000},
    // The file is delivered; the unit's stage reports may take five minutes.
    {"DownloadStages", [](ScriptedUnit &unit) { unit.Then(Ok()).Then(Ok()); }, Download, 280000},
};

class CancelAtEveryWait : public ScriptedUnitTest,
                          public ::testing::WithParamInterface<WaitCase> {};

TEST_P(CancelAtEveryWait, EndsTheOperationThereAndWritesNothingMore) {
    const WaitCase &c = GetParam();
    VelSetTimeOut(kLongReplyMs);
    TempDir dir;
    c.script(unit);
    std::size_t callsAtCancel = 0;
    std::int32_t asked = -1;
    sim::At(c.cancelAt, [&] {
        callsAtCancel = sim::Log().size();
        asked = VelCancel();
    });
    EXPECT_EQ(c.run(dir), ERR_FAIL);
    EXPECT_EQ(asked, 0) << "the operation was not in progress at the cancel";
    EXPECT_EQ(sim::Wakes(), 1u) << "the cancel did not wake the backend's waits";
    EXPECT_EQ(sim::Now(), c.cancelAt) << "the operation did not end at the cancel";
    EXPECT_TRUE(Traced("VelCancel: operation cancelled"));
    // Nothing was written once the cancel took effect: no ACK, NAK or resend.
    const auto &log = sim::Log();
    for (std::size_t i = callsAtCancel; i < log.size(); ++i) {
        EXPECT_NE(log[i].op, sim::Op::WriteFile) << sim::Describe(log[i]);
    }
    EXPECT_EQ(VelLastUnitError(nullptr), 0);
}

INSTANTIATE_TEST_SUITE_P(Waits, CancelAtEveryWait, ::testing::ValuesIn(kWaits),
                         [](const ::testing::TestParamInfo<WaitCase> &info) {
                             return std::string(info.param.name);
                         });

// After a cancel the next operation runs as if nothing had happened.
TEST_F(ScriptedUnitTest, TheOperationAfterACancelRunsNormally) {
    VelSetTimeOut(kLongReplyMs);
    sim::At(1000, [] { VelCancel(); });
    char answer[300];
    EXPECT_EQ(VelSendCommand("MED 0", answer), ERR_FAIL);
    sim::ClearLog();
    unit.Then(Ok());
    EXPECT_EQ(VelSendCommand("MED 0", answer), DONE);
    EXPECT_EQ(unit.frames.size(), 2u);
    EXPECT_EQ(VelLastUnitError(nullptr), 0);
}

// The unit had taken the cancelled command and answers it late: its ACK and
// answer block arrive while the next command waits for its own. They must
// not pass for that command's answer. Nothing has shown the unit's
// turnaround yet, so the next command lets the whole reply timeout pass.
TEST_F(ScriptedUnitTest, ALateAnswerToTheCancelledCommandIsNotTheNextOnesAnswer) {
    VelSetTimeOut(2000);
    unit.Then(Reply(RCV_DATA_LAST, Text("old")), 1000);
    sim::At(500, [] { VelCancel(); });
    char answer[300];
    EXPECT_EQ(VelSendCommand("EVENT?", answer), ERR_FAIL);
    unit.Then(Reply(RCV_DATA_LAST, Text("new")), 800);
    ASSERT_EQ(VelSendCommand("EVENT?", answer), DONE);
    EXPECT_STREQ(answer, "new");
}

// Once the unit has shown how soon it answers (here within 50 ms), the next
// command after a cancel waits only for a quiet line of twice that and a
// margin (120 ms), not for the reply timeout, and what the unit still sends
// for the cancelled command within it is dropped.
TEST_F(ScriptedUnitTest, AfterACancelTheNextCommandWaitsForTheUnitsTurnaroundOnly) {
    VelSetTimeOut(2000);
    char answer[300];
    unit.Then(Reply(RCV_DATA_LAST, Text("first")), 50);
    ASSERT_EQ(VelSendCommand("EVENT?", answer), DONE);
    const std::uint64_t start = sim::Now();
    unit.Then(Reply(RCV_DATA_LAST, Text("old")), 50);
    sim::At(start + 20, [] { VelCancel(); });
    EXPECT_EQ(VelSendCommand("EVENT?", answer), ERR_FAIL);
    sim::ClearLog();
    unit.Then(Reply(RCV_DATA_LAST, Text("new")), 50);
    ASSERT_EQ(VelSendCommand("EVENT?", answer), DONE);
    EXPECT_STREQ(answer, "new");
    const auto writes = sim::Calls(sim::Op::WriteFile);
    ASSERT_FALSE(writes.empty());
    // The late answer came at start + 50; the query went once the line had
    // been quiet for 120 ms (and the 1 ms of the byte asked).
    EXPECT_EQ(writes.front().at, start + 50 + 121) << sim::DescribeLog();
}

// A cancel with nothing in progress is dropped, not kept for the next call.
TEST_F(ScriptedUnitTest, ACancelBetweenOperationsIsDropped) {
    EXPECT_EQ(VelCancel(), 1);
    unit.Then(Ok());
    char answer[300];
    EXPECT_EQ(VelSendCommand("MED 0", answer), DONE);
    // Also one that comes in a setter, which is no operation.
    VelSetTimeOut(kReplyMs);
    EXPECT_EQ(VelCancel(), 1);
    unit.Then(Reply(RCV_DATA_LAST, Text("x")));
    EXPECT_EQ(VelSendCommand("EVENT?", answer), DONE);
    EXPECT_FALSE(Traced("VelCancel: operation cancelled"));
    EXPECT_EQ(sim::Wakes(), 0u);
}

// A cancel that comes while the retries of VelSendCommand run stops them:
// here it comes as the third attempt's first frame is written.
TEST_F(ScriptedUnitTest, ACancelStopsTheRetries) {
    VelRetry(100);
    unit.responder = [](const HostFrame &, std::size_t index) {
        if (index == 4) {
            VelCancel();
        }
        return Bytes{};
    };
    char answer[300];
    EXPECT_EQ(VelSendCommand("MED 0", answer), ERR_FAIL);
    EXPECT_EQ(unit.frames.size(), 5u);
}

// ---- a download the unit has accepted is ended towards it --------------------

// The frames the host wrote after the moment of the cancel.
std::vector<sim::Call> WritesFrom(std::size_t index) {
    std::vector<sim::Call> writes;
    const auto &log = sim::Log();
    for (std::size_t i = index; i < log.size(); ++i) {
        if (log[i].op == sim::Op::WriteFile) {
            writes.push_back(log[i]);
        }
    }
    return writes;
}

struct DownloadCase {
    const char *name;
    std::vector<Bytes> replies; // the unit's replies before it falls silent
    std::uint64_t cancelAt;
    std::size_t framesBefore; // frames the host wrote before the cancel
    bool closed;              // the empty closing block followed
};

void PrintTo(const DownloadCase &c, std::ostream *os) {
    *os << c.name;
}

class CancelDuringDownload : public ScriptedUnitTest,
                             public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(CancelDuringDownload, EndsAnAcceptedTransferWithOneEmptyLastBlock) {
    const DownloadCase &c = GetParam();
    VelSetTimeOut(kLongReplyMs);
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(600, 4)); // three file blocks
    for (const auto &r : c.replies) {
        unit.Then(r);
    }
    std::size_t callsAtCancel = 0;
    sim::At(c.cancelAt, [&] {
        callsAtCancel = sim::Log().size();
        VelCancel();
    });
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    EXPECT_EQ(sim::Now(), c.cancelAt);
    const auto writes = WritesFrom(callsAtCancel);
    if (c.closed) {
        ASSERT_EQ(writes.size(), 1u) << sim::DescribeLog();
        EXPECT_EQ(writes[0].bytes, Frame(SND_CMD_LAST, {}));
        ASSERT_EQ(unit.frames.size(), c.framesBefore + 1);
        EXPECT_EQ(unit.frames.back(), Sent(SND_CMD_LAST, Bytes{}));
    } else {
        EXPECT_TRUE(writes.empty()) << sim::DescribeLog();
        EXPECT_EQ(unit.frames.size(), c.framesBefore);
    }
    // Nothing waited for the unit's answer to the closing block.
    EXPECT_EQ(sim::Now(), c.cancelAt);
}

INSTANTIATE_TEST_SUITE_P(Points, CancelDuringDownload,
                         ::testing::Values(
                             // "DWNLD" unanswered: the unit may have taken it and be
                             // waiting for the file.
                             DownloadCase{"BeforeTheUnitAccepts", {}, 5000, 1, true},
                             DownloadCase{"WhileTheUnitDecides", {Lost()}, 5000, 1, true},
                             // The first file block unanswered, then the second.
                             DownloadCase{"FirstBlockAck", {Ok()}, 5000, 2, true},
                             DownloadCase{"SecondBlockAnswer", {Ok(), Ok(), Lost()}, 7000, 3, true},
                             // The last block unanswered: the unit may have refused it.
                             DownloadCase{
                                 "LastBlockAnswer", {Ok(), Ok(), Ok(), Lost()}, 7000, 4, true}),
                         [](const ::testing::TestParamInfo<DownloadCase> &info) {
                             return std::string(info.param.name);
                         });

void VEL_CALL CancelOnProgress(const VelProgress *, void *) {
    VelCancel();
}

// A cancel between two file blocks (here from the progress hook, which runs
// on the operation's thread after each block) ends the transfer before the
// next block.
TEST_F(ScriptedUnitTest, ACancelBetweenFileBlocksSendsOnlyTheClosingBlock) {
    TempDir dir;
    const std::string path = dir.File("up.bin");
    WriteFileBytes(path, Pattern(600, 4));
    unit.Then(Ok()).Then(Ok());
    VelSetProgressHook(CancelOnProgress, nullptr);
    EXPECT_EQ(VelDownload(path.c_str()), ERR_FAIL);
    ASSERT_EQ(unit.frames.size(), 3u);
    EXPECT_EQ(unit.frames[1].data.size(), 256u);
    EXPECT_EQ(unit.frames[2], Sent(SND_CMD_LAST, Bytes{}));
}

} // namespace
