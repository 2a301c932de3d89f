// The library's command layer against the emulated unit on the simulated
// line: the host and the unit were written apart, so each checks the other.
#include "sim_unit.h"
#include "support/sim_fixture.h"
#include "synthetic.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace velunit {
namespace {

namespace fs = std::filesystem;

// Byte i is (i * 13 + 5) mod 256: 5, 18, 31 and so on, with i = 20 wrapping to 9. As 13 is odd,
// the values repeat only after 256 bytes, so a smaller shift or gap in a transfer changes the
// contents.
Bytes Pattern(std::size_t size) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) {
        b[i] = static_cast<std::uint8_t>((i * 13 + 5) & 0xff);
    }
    return b;
}

// A file that cannot be opened reads as empty Bytes, so a comparison with non-empty contents fails
// without a separate check.
Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// SetUp makes only the scratch directory. Each test calls Start itself, because the unit takes its
// configuration when it is built and some tests must script replies or faults first.
class UnitOnSim : public SimTest {
  protected:
    void SetUp() override {
        SimTest::SetUp();
        // For a parameterized test the name holds a slash, as in
        // "FileArrivesAndTheUnitReportsItDone/0", so the path gains a level and create_directories
        // has to make both.
        dir_ = fs::temp_directory_path() /
               ("velunit-sim-" +
                std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        std::error_code ignored;
        // Clears what an aborted run may have left, so that a test such as the one expecting no
        // got.sor starts from an empty directory.
        fs::remove_all(dir_, ignored);
        fs::create_directories(dir_);
    }

    void TearDown() override {
        // The unit goes before the base fixture's TearDown, the reverse of the order in which they
        // were set up.
        unit.reset();
        SimTest::TearDown();
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // The unit is attached before the port opens, so it is on the line from the host's first byte.
    // The configuration is taken by value: a test can go on reading its own copy, but changing it
    // after this call has no effect on the unit.
    void Start(UnitConfig config = {}) {
        unit = std::make_unique<SimUnit>(std::move(config));
        unit->Attach();
        sim::SetCallBudget(2000000);
        OpenPort();
    }

    // Valid only after Start; until then unit is null.
    UnitModel &model() { return unit->model(); }

    fs::path Path(const char *name) const { return dir_ / name; }

    std::unique_ptr<SimUnit> unit;

  private:
    fs::path dir_;
};

TEST_F(UnitOnSim, Reset) {
    Start();
    EXPECT_EQ(VelReset(), 0);
    // Exactly one frame means that the host had no need to resend; the one ACK counted below is
    // the host's, for the unit's answer.
    ASSERT_EQ(model().received().size(), 1u);
    EXPECT_EQ(model().received()[0].data, (Bytes{'R', 'S', 'T'}));
    EXPECT_EQ(model().counters().acksReceived, 1u);
}

TEST_F(UnitOnSim, EventTableArrivesWhole) {
    Start();
    const Bytes table = EventTable(24);
    // The 0xEE fill shows where writing stopped: the byte just after the table must still hold it.
    std::vector<std::uint8_t> buffer(4096, 0xEE);
    ASSERT_EQ(VelGetEventData(static_cast<std::int32_t>(buffer.size()), buffer.data()), 0);
    // Every block but the last is full, so the stride of 256 leaves no gaps.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(table.size())),
              table);
    EXPECT_EQ(buffer[table.size()], 0xEE);
}

TEST_F(UnitOnSim, WaveformFollowsTheQueryNumbers) {
    Start();
    std::vector<std::uint8_t> buffer(1024, 0xEE);
    ASSERT_EQ(VelGetWaveData(5, 300, 2, static_cast<std::int32_t>(buffer.size()), buffer.data()),
              0);
    const Bytes wave = Waveform(5, 300, 2, 24);
    // 300 points of two bytes each make 600 bytes. With start 5 and step 2 the points are 5, 7, 9
    // up to 603.
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 600), wave);
    EXPECT_EQ(model().received()[0].data,
              (Bytes{'D', 'A', 'T', '?', ' ', '5', ',', '3', '0', '0', ',', '2'}));
}

class DownloadOnSim : public UnitOnSim, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(DownloadOnSim, FileArrivesAndTheUnitReportsItDone) {
    Start();
    const Bytes file = Pattern(GetParam());
    {
        // The inner scope closes the stream, which flushes the file to disk before VelDownload
        // opens it.
        std::ofstream out(Path("send.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()),
                  static_cast<std::streamsize>(file.size()));
    }
    EXPECT_EQ(VelDownload(Path("send.bin").string().c_str()), 0);
    // Holds for size 0 as well: an empty file still reaches the unit as one download, with no
    // contents.
    ASSERT_EQ(model().downloads().size(), 1u);
    EXPECT_EQ(model().downloads()[0], file);
}

INSTANTIATE_TEST_SUITE_P(Sizes, DownloadOnSim, ::testing::Values(0, 100, 252, 253, 508, 3000));

TEST_F(UnitOnSim, DownloadStoppingAtStatusOneThenOk) {
    UnitConfig config;
    // Scripts the end of the download as a status block carrying 1 followed by an OK block. The
    // caller then gets 2, not the 0 of a finished download.
    config.downloadEnd = {{RCV_STATUS, {1}}, {RCV_CMD_OK, {}}};
    Start(config);
    std::ofstream(Path("send.bin")) << "abc";
    EXPECT_EQ(VelDownload(Path("send.bin").string().c_str()), 2);
}

TEST_F(UnitOnSim, FileReadBringsTheMeasurementFile) {
    Start();
    ASSERT_EQ(VelFileRead(Path("got.sor").string().c_str()), 0);
    EXPECT_EQ(ReadFile(Path("got.sor")), model().measurementFile());
    // The unit keeps the measurement under its own name, which differs from the local got.sor.
    ASSERT_EQ(model().savedFiles().count("KOBALT.SOR"), 1u);
}

// The result is the low 16 bits of the number read as signed: 12 stays 12, 65535 becomes -1, 32768
// becomes -32768 and -5 stays -5.
struct ErrorCase {
    const char *name;
    const char *command; // scripted, or "" for the unit's own refusal
    long long number;
    std::int32_t result;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ErrorCase &c, std::ostream *os) {
    *os << c.name;
}

class ErrorsOnSim : public UnitOnSim, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorsOnSim, ReachTheCallerAsTheUnitErrorNumber) {
    const ErrorCase &c = GetParam();
    UnitConfig config;
    config.replies[c.command] = Reply::ErrorNumber(c.number);
    Start(config);
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand(c.command, answer), c.result);
    // The answer text keeps the number as the unit sent it, before the narrowing: the case that
    // returns -1 still reads "65535".
    EXPECT_STREQ(answer, std::to_string(c.number).c_str());
}

INSTANTIATE_TEST_SUITE_P(Numbers, ErrorsOnSim,
                         ::testing::Values(ErrorCase{"Small", "MED 0", 12, 12},
                                           ErrorCase{"Wraps", "SVF 2", 65535, -1},
                                           ErrorCase{"Negative", "EVENT?", 32768, -32768},
                                           ErrorCase{"AsTyped", "FRD? X", -5, -5}),
                         [](const ::testing::TestParamInfo<ErrorCase> &info) {
                             return std::string(info.param.name);
                         });

// No reply is scripted here, so both refusals are the unit's own: one for a command word it does
// not know, one for a known command naming a file it does not have.
TEST_F(UnitOnSim, UnknownCommandIsRefusedWithTheUnitsNumber) {
    Start();
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("FOO 1", answer), kErrUnknownCommand);
    EXPECT_EQ(VelSendCommand("FRD? NONE", answer), kErrNoSuchFile);
}

TEST_F(UnitOnSim, FileReadStopsAtARefusedPreparation) {
    UnitConfig config;
    // The key is the command word alone, where ErrorsOnSim also scripts commands with their
    // arguments.
    config.replies["SVF"] = Reply::ErrorNumber(5);
    Start(config);
    EXPECT_EQ(VelFileRead(Path("got.sor").string().c_str()), 5);
    // The refusal must come before the local file is created, or the caller would be left with a
    // file that holds no measurement.
    EXPECT_FALSE(fs::exists(Path("got.sor")));
}

TEST_F(UnitOnSim, RefusedDownloadCommandGivesMinusOne) {
    UnitConfig config;
    config.replies["DWNLD"] = Reply::ErrorNumber(3);
    Start(config);
    std::ofstream(Path("send.bin")) << "abc";
    // Unlike VelFileRead, which passes the unit's number on, a refused download hides the 3 behind
    // -1.
    EXPECT_EQ(VelDownload(Path("send.bin").string().c_str()), -1);
}

TEST_F(UnitOnSim, HostResendsAfterTheUnitsNaks) {
    UnitConfig config;
    config.nakFirst = 2;
    Start(config);
    EXPECT_EQ(VelReset(), 0);
    // Refused frames are counted too: two answered by NAK and the third one taken.
    EXPECT_EQ(model().received().size(), 3u);
    EXPECT_EQ(model().counters().naksSent, 2u);
}

TEST_F(UnitOnSim, ThreeNaksMakeTheHostGiveUp) {
    UnitConfig config;
    config.nakFirst = 3;
    Start(config);
    EXPECT_EQ(VelReset(), -1);
    // The third NAK ends the exchange, so no fourth frame goes out.
    EXPECT_EQ(model().received().size(), 3u);
}

// A session on a noisy line: damaged and lost bytes on the way to the host
// are refused by its receiver and sent again by the unit. (The rates are low
// enough that no block of this seed meets three faults in a row, which both
// sides take as the end of the exchange.)
TEST_F(UnitOnSim, SessionSurvivesDamageAndLossOnTheWayToTheHost) {
    UnitConfig config;
    config.corruptRate = 0.0003;
    config.dropRate = 0.0003;
    // The seed fixes where the faults fall. Changing it, the rates or the traffic below moves them
    // and may put three in a row on one block.
    config.seed = 11;
    Start(config);
    VelSetTimeOut(200);
    std::vector<std::uint8_t> buffer(8000, 0);
    ASSERT_EQ(VelGetWaveData(0, 4000, 1, static_cast<std::int32_t>(buffer.size()), buffer.data()),
              0);
    EXPECT_EQ(Bytes(buffer.begin(), buffer.end()), Waveform(0, 4000, 1, 24));
    ASSERT_EQ(VelFileRead(Path("got.sor").string().c_str()), 0);
    EXPECT_EQ(ReadFile(Path("got.sor")), model().measurementFile());
    const Counters &c = model().counters();
    // Without a fault and a resend the session would pass on a clean line and prove nothing about
    // recovery.
    EXPECT_GT(c.bytesCorrupted + c.bytesDropped, 0u);
    EXPECT_GT(c.nakResends, 0u);
}

TEST_F(UnitOnSim, PacedOutputTakesTheLinesTime) {
    UnitConfig config;
    // A start bit, eight data bits and a stop bit are 10 bits; at 9.6 bits per millisecond a byte
    // takes about 1.04 ms.
    config.msPerByte = 10.0 / 9.6; // 9600 bit/s, 8N1
    Start(config);
    VelSetTimeOut(1000);
    std::vector<std::uint8_t> buffer(4096, 0);
    const std::uint64_t start = sim::Now();
    ASSERT_EQ(VelGetEventData(static_cast<std::int32_t>(buffer.size()), buffer.data()), 0);
    const double lineTime = static_cast<double>(unit->sent().size()) * config.msPerByte;
    const double took = static_cast<double>(sim::Now() - start);
    // The clock is the simulated one, so the narrow margins do not depend on the machine's speed.
    // The 1 ms below allows for a clock that counts whole milliseconds.
    EXPECT_GE(took, lineTime - 1);
    EXPECT_LE(took, lineTime + 5);
}

} // namespace
} // namespace velunit
