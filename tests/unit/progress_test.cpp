// The progress hook: one report per block that a multi-block read or a file
// transfer moves and one per status stage of a download's end, nothing from
// the other operations, and no change to any result or to a byte on the wire.
#include "emulated_support.h"

#include <gmock/gmock.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace emulatedtest;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using unitlayer::TempDir;

namespace {

// Runs each operation twice against equally configured emulated units, first without and then with
// a progress hook, and compares the result, the bytes in both directions and the reply timeout.
// The hook copies what it is given into a Recorder, whose list must equal the reports written out
// in the case. Two further tests show that a removed hook stays silent and that replacing the
// hook's context moves later reports to the new one.
struct Report {
    std::int32_t operation;
    std::int32_t blocks;
    std::int64_t bytes;
    std::int64_t total;
    std::int32_t stage;
    bool operator==(const Report &o) const {
        return operation == o.operation && blocks == o.blocks && bytes == o.bytes &&
               total == o.total && stage == o.stage;
    }
};

// Makes a failed comparison of report lists readable, since the matchers print their elements
// through this operator.
std::ostream &operator<<(std::ostream &os, const Report &r) {
    return os << "{op " << r.operation << ", blocks " << r.blocks << ", bytes " << r.bytes
              << ", total " << r.total << ", stage " << r.stage << "}";
}

struct Recorder {
    std::vector<Report> reports;
    // The hook is a plain function pointer, so the Recorder travels in context and must outlive
    // the time the hook is set. The fields are copied out, so nothing here relies on p after the
    // return.
    static void VEL_CALL Hook(const VelProgress *p, void *context) {
        static_cast<Recorder *>(context)->reports.push_back(
            Report{p->operation, p->blocks, p->bytes, p->total, p->stage});
    }
};

Bytes Content(std::size_t n, unsigned seed) {
    return unitlayer::Pattern(n, seed);
}

// One operation with the unit it runs against.
struct ProgressCase {
    const char *name;
    // A function rather than a value, because the test builds a new configuration for each of its
    // two runs.
    std::function<velunit::UnitConfig()> unit;
    // Both runs get the same directory, so file paths are the same with and without the hook.
    std::function<std::int32_t(const TempDir &dir)> run;
    std::vector<Report> reports;
};

void PrintTo(const ProgressCase &c, std::ostream *os) {
    *os << c.name;
}

velunit::UnitConfig Default() {
    return {};
}

// Writes the source file anew on each run. Its 600 bytes need three blocks once the size field has
// taken 4 bytes of the first: 252 + 256 + 92.
std::int32_t Download600(const TempDir &dir) {
    const std::string path = dir.File("up.bin");
    unitlayer::WriteFileBytes(path, Content(600, 1));
    return VelDownload(path.c_str());
}

std::int32_t FileRead(const TempDir &dir) {
    return VelFileRead(dir.File("meas.sor").c_str());
}

// One static buffer lets the lambdas stay free of captures. Its content is not compared; the wire
// bytes are.
std::vector<char> &Buffer() {
    static std::vector<char> buffer(4096);
    return buffer;
}

// Counts in the expected reports are running totals, not block sizes: the wave case reads 256,
// 512, 600. Total is -1 for the reads and the file size for a download. Stage stays 0 while data
// moves.
const ProgressCase kCases[] = {
    // 300 points of 2 bytes: blocks of 256, 256 and 88.
    {"Wave",
     Default,
     [](const TempDir &) { return VelGetWaveData(0, 300, 1, 4096, Buffer().data()); },
     {{VEL_PROGRESS_WAVE, 1, 256, -1, 0},
      {VEL_PROGRESS_WAVE, 2, 512, -1, 0},
      {VEL_PROGRESS_WAVE, 3, 600, -1, 0}}},
    {"Event",
     [] {
         velunit::UnitConfig c;
         // The expected size comes from the same EventTable for two events, and the single report
         // also requires that table to fit in one block.
         c.fibre.events = 2;
         return c;
     },
     [](const TempDir &) { return VelGetEventData(4096, Buffer().data()); },
     {{VEL_PROGRESS_EVENT, 1, static_cast<std::int64_t>(velunit::EventTable(2).size()), -1, 0}}},
    // A refusal is still a block that was moved.
    {"WaveRefused",
     Default,
     [](const TempDir &) { return VelGetWaveData(0, -1, 1, 4096, Buffer().data()); },
     {{VEL_PROGRESS_WAVE, 1, 1, -1, 0}}},
    // File bytes: 252 in the first block (after the size field), then 256, then 92;
    // then the three stages.
    {"Download",
     Default,
     Download600,
     {{VEL_PROGRESS_DOWNLOAD, 1, 252, 600, 0},
      {VEL_PROGRESS_DOWNLOAD, 2, 508, 600, 0},
      {VEL_PROGRESS_DOWNLOAD, 3, 600, 600, 0},
      {VEL_PROGRESS_DOWNLOAD, 3, 600, 600, 1},
      {VEL_PROGRESS_DOWNLOAD, 3, 600, 600, 2},
      {VEL_PROGRESS_DOWNLOAD, 3, 600, 600, 3}}},
    {"DownloadStopsAtStageOne",
     [] {
         velunit::UnitConfig c;
         // The unit sends status 1 and then its final OK, so exactly one stage report follows the
         // three blocks; the OK itself yields none.
         c.downloadEnd = {{RCV_STATUS, {1}}, {RCV_CMD_OK, {}}};
         return c;
     },
     Download600,
     {{VEL_PROGRESS_DOWNLOAD, 1, 252, 600, 0},
      {VEL_PROGRESS_DOWNLOAD, 2, 508, 600, 0},
      {VEL_PROGRESS_DOWNLOAD, 3, 600, 600, 0},
      {VEL_PROGRESS_DOWNLOAD, 3, 600, 600, 1}}},
    // The answer is the 4-byte field and 600 file bytes: blocks of 256, 256, 92.
    {"FileRead",
     [] {
         velunit::UnitConfig c;
         // The reported bytes leave out the 4-byte field, so the first block of 256 counts as 252
         // and the last total equals this size of 600.
         c.measurementFile = Content(600, 2);
         return c;
     },
     FileRead,
     {{VEL_PROGRESS_FILEREAD, 1, 252, -1, 0},
      {VEL_PROGRESS_FILEREAD, 2, 508, -1, 0},
      {VEL_PROGRESS_FILEREAD, 3, 600, -1, 0}}},
    // Operations that move no blocks of data report nothing.
    {"Command",
     Default,
     [](const TempDir &) { return VelSendCommand("RST", Buffer().data()); },
     {}},
    {"CommandOver",
     Default,
     [](const TempDir &) {
         std::int32_t length = 0;
         // This is the same query that the event read sends, so it is the operation called, not
         // the text on the wire, that decides whether progress is reported.
         return VelSendCommandOver("EVENT?", Buffer().data(), &length);
     },
     {}},
    {"Reset", Default, [](const TempDir &) { return VelReset(); }, {}},
};

class ProgressHook : public EmulatedUnit, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressHook, ReportsEachBlockAndChangesNothingOnTheWire) {
    const ProgressCase &c = GetParam();
    TempDir dir;

    // Without a hook.
    Fresh(c.unit());
    const std::int32_t plainResult = c.run(dir);
    // These are copies, taken before the second Fresh sets up the unit for the hooked run.
    const Bytes plainHost = sim::Written();
    const Bytes plainUnit = unit_->sent();
    const std::int32_t plainTimeout = ReplyTimeout;

    // The same exchange with a hook.
    Fresh(c.unit());
    Recorder recorder;
    VelSetProgressHook(&Recorder::Hook, &recorder);
    const std::int32_t hookedResult = c.run(dir);
    // The hook is taken off before the checks, because it points at the local recorder.
    VelSetProgressHook(nullptr, nullptr);

    EXPECT_EQ(hookedResult, plainResult);
    EXPECT_EQ(sim::Written(), plainHost);
    EXPECT_EQ(unit_->sent(), plainUnit);
    EXPECT_EQ(ReplyTimeout, plainTimeout);
    EXPECT_THAT(recorder.reports, ElementsAreArray(c.reports));
}

INSTANTIATE_TEST_SUITE_P(Operations, ProgressHook, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ProgressCase> &info) {
                             return std::string(info.param.name);
                         });

TEST_F(EmulatedUnit, ProgressHookRemovedReportsNothing) {
    Recorder recorder;
    VelSetProgressHook(&Recorder::Hook, &recorder);
    std::vector<char> buffer(4096);
    // Ten points of 2 bytes are 20 bytes, which fit in one block, so each of these reads gives
    // exactly one report.
    ASSERT_EQ(VelGetWaveData(0, 10, 1, 4096, buffer.data()), DONE);
    ASSERT_EQ(recorder.reports.size(), 1u);
    // A null hook switches reporting off even though a context is still passed, and the count
    // staying at 1 after the next read proves it.
    EXPECT_EQ(VelSetProgressHook(nullptr, &recorder), DONE);
    ASSERT_EQ(VelGetWaveData(0, 10, 1, 4096, buffer.data()), DONE);
    EXPECT_EQ(recorder.reports.size(), 1u);
}

TEST_F(EmulatedUnit, ProgressHookGetsItsOwnContext) {
    Recorder first;
    Recorder second;
    VelSetProgressHook(&Recorder::Hook, &first);
    std::vector<char> buffer(4096);
    ASSERT_EQ(VelGetWaveData(0, 10, 1, 4096, buffer.data()), DONE);
    // Setting the hook again replaces the earlier context instead of adding a second receiver:
    // each recorder ends with one report, not two and one.
    VelSetProgressHook(&Recorder::Hook, &second);
    ASSERT_EQ(VelGetWaveData(0, 10, 1, 4096, buffer.data()), DONE);
    EXPECT_EQ(first.reports.size(), 1u);
    EXPECT_EQ(second.reports.size(), 1u);
}

} // namespace
