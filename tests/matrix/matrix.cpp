/*
 * Runs one library operation at a time against the emulated unit on a line with up to two faults,
 * and judges whether the caller got exact data, an honest failure or wrong data. RunOnce does this
 * in a fixed order: reset the library and the simulated line, attach a FaultLine, let Perform run
 * the operation and compare its data, then send a plain command and read the event table again.
 * RunMatrix begins with a clean run, whose byte and block counts tell FaultsOf where a fault can
 * fall, and then makes one run for each fault. SampledPairs draws pairs of faults from the same
 * lists, and CheckBlind tells whether such a pair cancels out in a frame's length and XOR. The
 * runs share the library's global state, the simulated clock and two temporary files, so they must
 * follow one another and never overlap.
 */
#include "matrix.h"

#include "synthetic.h"
#include "vellink.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace matrix {

namespace {

using Bytes = std::vector<std::uint8_t>;

// The line: 9600 bit/s, 8N1 (a byte takes 10/9.6 ms), and a unit that answers
// each frame 10 ms after it.
constexpr double kMsPerByte = 10.0 / 9.6;
constexpr std::uint64_t kTurnaroundMs = 10;
// Sizes that give answers of three blocks (two full, one short), so that the
// first, a middle and the last block are all there.
constexpr std::int64_t kWavePoints = 300;  // 600 bytes
constexpr std::size_t kDownloadSize = 600; // 256 + 256 + 92 with the size field
constexpr std::size_t kMeasurementSize = 700;
// Larger than the 600 bytes of the waveform, so that 424 bytes behind it must still hold the fill
// value. The expected data are resized to this capacity too, so an answer longer than it would be
// cut off in the comparison.
constexpr std::int32_t kCapacity = 1024;
// Fills the buffers before a call and pads the expected data after it, so a write behind the end
// of the answer shows as a difference.
constexpr std::uint8_t kUntouched = 0xEE;

// The host's trace lines beside the unit's log, for VELLINK_MATRIX_VERBOSE.
// A plain function: on 32-bit Windows the hook is __stdcall, which a lambda
// cannot convert to.
void VEL_CALL PrintHostTrace(const char *line, void *) {
    std::fprintf(stderr, "%8llu host  %s\n", static_cast<unsigned long long>(sim::Now()), line);
}

// Bytes of every value, so that control bytes turn up inside the data.
Bytes Content(std::size_t n, unsigned seed) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) {
        // 37 is odd, so the products run through all 256 byte values before they repeat. With seed
        // 5 the bytes are 5, 42, 79 and so on, and the eighth is 7 * 37 + 5 = 264, stored as 8.
        b[i] = static_cast<std::uint8_t>(i * 37 + seed);
    }
    return b;
}

// The fewest events whose table needs three blocks.
int EventsForThreeBlocks() {
    // Counts up until the table no longer fits in two full blocks of 256 bytes. This ends only
    // because the table grows with the number of events.
    int events = 1;
    while (velunit::EventTable(events).size() <= 512) {
        ++events;
    }
    return events;
}

// The unit's configuration and the expected tables both take this number, so the two sides agree
// on the data.
const int kEvents = EventsForThreeBlocks();

std::string TempPath(const char *name) {
    // The process number in the name keeps test programs that run at the same time from using each
    // other's files.
    return (std::filesystem::temp_directory_path() /
            ("vel-matrix-" + std::to_string(::getpid()) + "-" + name))
        .string();
}

// A file that cannot be opened reads as empty, so a missing file shows up as a difference in
// length and not as an error of its own.
Bytes ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Where two byte runs first differ, for the table's examples.
std::string Difference(const Bytes &got, const Bytes &want) {
    // When one run is the beginning of the other, the index stops at the shorter length: 512
    // correct bytes out of 600 give "512 bytes instead of 600, first difference at 512".
    std::size_t i = 0;
    while (i < got.size() && i < want.size() && got[i] == want[i]) {
        ++i;
    }
    return std::to_string(got.size()) + " bytes instead of " + std::to_string(want.size()) +
           ", first difference at " + std::to_string(i);
}

// Owns the two files on the host's disk. The source is written once and serves every download; the
// target is only a name here, and the file read has to create it. Both are removed without regard
// to errors, since either may not exist.
struct Files {
    std::string source = TempPath("download.bin");
    std::string target = TempPath("fileread.bin");
    Files() {
        const Bytes content = Content(kDownloadSize, 5);
        std::ofstream out(source, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(content.data()),
                  static_cast<std::streamsize>(content.size()));
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove(source, ec);
        std::filesystem::remove(target, ec);
    }
};

// Built on the first call and destroyed when the program ends, so all runs share one pair of
// files.
Files &TheFiles() {
    static Files files;
    return files;
}

// Runs the operation; returns its result and sets `wrong` when the data it
// produced are not the expected ones.
std::int32_t Perform(Operation op, velunit::UnitModel &unit, std::string &wrong) {
    // The data are compared whatever the operation returned, so `wrong` is also set after an
    // honest failure. It is the caller that must count it only together with DONE.
    switch (op) {
    case Operation::Wave:
    case Operation::Events: {
        Bytes buffer(kCapacity, kUntouched);
        const bool wave = op == Operation::Wave;
        const std::int32_t r = wave ? VelGetWaveData(0, kWavePoints, 1, kCapacity, buffer.data())
                                    : VelGetEventData(kCapacity, buffer.data());
        Bytes want =
            wave ? velunit::Waveform(0, kWavePoints, 1, kEvents) : velunit::EventTable(kEvents);
        // Pads the expected data with the fill value, so the comparison covers the whole buffer
        // and not just the answer.
        want.resize(kCapacity, kUntouched);
        if (buffer != want) {
            wrong = "buffer: " + Difference(buffer, want);
        }
        return r;
    }
    case Operation::OverN: {
        const Bytes table = velunit::EventTable(kEvents);
        // Filled with a character other than zero, so the terminator looked for below can only be
        // there if the library wrote it.
        std::vector<char> answer(kCapacity, 'Z');
        // Stays at -1 if the library never sets it; the answer is then treated as empty.
        std::int32_t length = -1;
        const std::int32_t r = VelSendCommandOverN("EVENT?", answer.data(), kCapacity, &length);
        // A length outside the buffer gives an empty run, so a wrong length is reported and never
        // used to read past the end. The check below also reads the byte just behind the table,
        // which needs a table shorter than kCapacity.
        const Bytes got(answer.begin(),
                        answer.begin() + (length >= 0 && length < kCapacity ? length : 0));
        if (length != static_cast<std::int32_t>(table.size()) || got != table ||
            answer[table.size()] != '\0') {
            wrong = "answer: " + Difference(got, table);
        }
        return r;
    }
    case Operation::Download: {
        const std::int32_t r = VelDownload(TheFiles().source.c_str());
        const Bytes want = Content(kDownloadSize, 5);
        const auto &got = unit.downloads();
        // The unit must hold exactly one file. A download that arrived twice is wrong even if both
        // copies are correct.
        if (got.size() != 1 || got[0] != want) {
            wrong = "the unit's file: " + std::to_string(got.size()) + " received" +
                    (got.empty() ? std::string() : ", last " + Difference(got.back(), want));
        }
        return r;
    }
    case Operation::FileRead: {
        std::error_code ec;
        // The target of an earlier run would hold the right bytes already and hide a read that
        // wrote nothing.
        std::filesystem::remove(TheFiles().target, ec);
        const std::int32_t r = VelFileRead(TheFiles().target.c_str());
        const Bytes got = ReadAll(TheFiles().target);
        const Bytes want = Content(kMeasurementSize, 11);
        if (got != want) {
            wrong = "host file: " + Difference(got, want);
        }
        return r;
    }
    }
    // Every case above returns, so only a value outside the enumeration gets here.
    return ERR_FAIL;
}

} // namespace

const Operation kOperations[5] = {Operation::Wave, Operation::Events, Operation::OverN,
                                  Operation::Download, Operation::FileRead};

const char *OperationName(Operation op) {
    switch (op) {
    case Operation::Wave:
        return "VelGetWaveData";
    case Operation::Events:
        return "VelGetEventData";
    case Operation::OverN:
        return "VelSendCommandOverN";
    case Operation::Download:
        return "VelDownload";
    case Operation::FileRead:
        return "VelFileRead";
    }
    return "?";
}

// Each run starts and ends with a closed library and a reset simulation, so its result depends
// only on the arguments. A port that does not open counts as Wrong, so it cannot pass for a
// failure caused by the fault.
RunResult RunOnce(Operation op, velunit::EarlyNak reading, const LineFault &fault,
                  const LineFault &second, std::uint64_t cancelAtMs) {
    TheFiles();
    VelClose();
    sim::Reset();
    VelSetTimeOut(kReplyMs);
    VelRetry(1);
    const VelPortSettings settings{0, 0, 0, 0, 0};
    RunResult run;
    if (VelOpen(&settings) != DONE) {
        run.wrong = "the port did not open";
        run.outcome = Outcome::Wrong;
        return run;
    }
    sim::SetCallBudget(5000000);

    velunit::UnitConfig config;
    config.turnaroundMs = kTurnaroundMs;
    config.msPerByte = kMsPerByte;
    config.earlyNak = reading;
    config.fibre.events = kEvents;
    // The same size and seed as in Perform, which builds the expected file anew instead of asking
    // the unit for it.
    config.measurementFile = Content(kMeasurementSize, 11);
    // The host's guarantees are what is measured, not the unit's own check.
    config.checkDownloadSize = false;
    const bool verbose = std::getenv("VELLINK_MATRIX_VERBOSE") != nullptr;
    if (verbose) {
        config.log = [](const std::string &line) {
            std::fprintf(stderr, "%8llu unit  %s\n", static_cast<unsigned long long>(sim::Now()),
                         line.c_str());
        };
        VelSetTraceHook(PrintHostTrace, nullptr);
    }
    {
        // Lives in a block of its own: its destructor detaches the unit and disarms the wake-ups
        // still scheduled before the port is closed and the simulation reset below.
        FaultLine line(config, fault, second);
        line.Attach();
        // Zero means no cancel. Otherwise the cancel comes at that time on the simulated clock,
        // while the library is waiting inside a call.
        if (cancelAtMs > 0) {
            sim::At(cancelAtMs, [] { VelCancel(); });
        }
        std::string wrong;
        // The counts and the record of what was struck are copied right after the operation. Taken
        // later, they would include the traffic of the command and the second table read, and
        // FaultsOf would place faults beyond the operation.
        run.result = Perform(op, line.model(), wrong);
        // The faults of the matrix fall within the operation itself.
        run.toUnitBytes = line.toUnitBytes();
        run.toHostBytes = line.toHostBytes();
        run.unitBlocks = line.model().counters().blocksSent;
        run.struck = line.struck();
        for (int i = 0; i < 2; ++i) {
            run.pieces[i] = line.strickenPiece(i);
            run.bytes[i] = line.strickenByte(i);
        }
        // What the fault left behind must not spoil what the application
        // does next (with its own reply timeout, which VelDownload changed):
        // a plain command, which must reach the unit as a command and not as
        // the rest of a file, and the event table read once more.
        VelSetTimeOut(kReplyMs);
        // Remembered so that a file appearing during the plain command can be told from those the
        // operation itself delivered.
        const std::size_t downloads = line.model().downloads().size();
        char answer[300];
        run.commandResult = VelSendCommand("MED 0", answer);
        // The command counts as swallowed if the unit's number of files changed, or if it was
        // answered with one of the two download errors.
        run.stranded = line.model().downloads().size() != downloads ||
                       run.commandResult == velunit::kErrNotDownloading ||
                       run.commandResult == velunit::kErrSizeMismatch;
        Bytes next(kCapacity, kUntouched);
        run.nextResult = VelGetEventData(kCapacity, next.data());
        Bytes table = velunit::EventTable(kEvents);
        table.resize(kCapacity, kUntouched);
        // Only a read that claims success can be wrong here. A failed one leaves the outcome
        // alone, and the caller finds it in nextResult.
        const bool nextWrong = run.nextResult == DONE && next != table;
        // The order decides the outcome: anything wrong goes before a plain failure. An operation
        // that failed honestly is still Wrong if the next table read returns DONE with other
        // bytes, and its own bad data are ignored because it did not claim success.
        if (run.result == DONE && !wrong.empty()) {
            run.outcome = Outcome::Wrong;
            run.wrong = wrong;
        } else if (run.stranded) {
            run.outcome = Outcome::Wrong;
            run.wrong = "\"MED 0\" after it was taken as file data (result " +
                        std::to_string(run.commandResult) + ")";
        } else if (nextWrong) {
            run.outcome = Outcome::Wrong;
            run.wrong = "the next VelGetEventData: " + Difference(next, table);
        } else if (run.result != DONE) {
            run.outcome = Outcome::Failed;
        } else {
            run.outcome = Outcome::Exact;
        }
    }
    if (verbose) {
        VelSetTraceHook(nullptr, nullptr);
        std::fprintf(stderr, "result %d%s%s\n", static_cast<int>(run.result),
                     run.wrong.empty() ? "" : ", wrong: ", run.wrong.c_str());
    }
    VelClose();
    sim::Reset();
    return run;
}

// RunMatrix returns its cells in this order. SampledPairs also builds its pool in it, so a new
// order changes which pairs a given seed draws.
const FaultClass kFaultClasses[12] = {
    FaultClass::ToUnitFlip,      FaultClass::ToUnitDrop,   FaultClass::ToUnitDelay,
    FaultClass::ToHostFlip,      FaultClass::ToHostDrop,   FaultClass::ToHostDelay,
    FaultClass::ToHostFrame,     FaultClass::LateBlock,    FaultClass::ToUnitInsert,
    FaultClass::ToUnitDuplicate, FaultClass::ToHostInsert, FaultClass::ToHostDuplicate,
};

const std::uint8_t kInsertValues[5] = {0x06, 0x15, 0x02, 0x03, 0x41};

const char *FaultClassName(FaultClass c) {
    switch (c) {
    case FaultClass::ToUnitFlip:
        return "host to unit: a bit flipped";
    case FaultClass::ToUnitDrop:
        return "host to unit: a byte lost";
    case FaultClass::ToUnitDelay:
        return "host to unit: a byte late";
    case FaultClass::ToHostFlip:
        return "unit to host: a bit flipped";
    case FaultClass::ToHostDrop:
        return "unit to host: a byte lost";
    case FaultClass::ToHostDelay:
        return "unit to host: a byte late";
    case FaultClass::ToHostFrame:
        return "unit to host: a framing error";
    case FaultClass::LateBlock:
        return "unit's answer block late";
    case FaultClass::ToUnitInsert:
        return "host to unit: a stray byte";
    case FaultClass::ToUnitDuplicate:
        return "host to unit: a byte doubled";
    case FaultClass::ToHostInsert:
        return "unit to host: a stray byte";
    case FaultClass::ToHostDuplicate:
        return "unit to host: a byte doubled";
    }
    return "?";
}

std::vector<LineFault> FaultsOf(FaultClass c, const RunResult &clean, std::size_t stride) {
    // A stride of zero would divide by zero below and keep the loop from advancing.
    if (stride < 1) {
        stride = 1;
    }
    // Each class starts at its own offset, so that a coarse stride does not test the same bytes in
    // every class. For a class with the value 3 and a stride of 4 the positions are 3, 7, 11 and
    // so on.
    const std::size_t offset = static_cast<std::size_t>(c) % stride;
    std::vector<LineFault> faults;
    auto bytes = [&](Direction d, Kind kind, std::size_t count) {
        for (std::size_t p = offset; p < count; p += stride) {
            LineFault f;
            f.kind = kind;
            f.direction = d;
            f.position = p;
            f.delayMs = kLateMs;
            if (kind == Kind::Insert) {
                // A coarse stride tries one value at each position and moves on to the next value
                // each time. As the offset is below the stride, p / stride counts the sampled
                // positions from 0: with offset 3 and stride 7, the positions 3, 10 and 17 get the
                // values 0, 1 and 2 of the list.
                if (stride > 1) {
                    f.value = kInsertValues[(p / stride) % 5];
                    faults.push_back(f);
                } else {
                    for (std::uint8_t v : kInsertValues) {
                        f.value = v;
                        faults.push_back(f);
                    }
                }
            } else if (kind != Kind::Flip) {
                faults.push_back(f);
            } else if (stride > 1) {
                // The bit moves on in the same way, so eight sampled positions in a row cover all
                // eight bits. With a stride of 1 every bit of every byte is flipped in turn, which
                // makes 160 faults for 20 bytes.
                f.bit = static_cast<int>((p / stride) % 8);
                faults.push_back(f);
            } else {
                for (int bit = 0; bit < 8; ++bit) {
                    f.bit = bit;
                    faults.push_back(f);
                }
            }
        }
    };
    if (c == FaultClass::LateBlock) {
        // Every block, whatever the stride: there are few of them.
        for (std::size_t b = 0; b < clean.unitBlocks; ++b) {
            LineFault f;
            f.kind = Kind::LateBlock;
            // Here the position is the number of a block, counted from 0, and not that of a byte.
            f.position = b;
            f.delayMs = kLateMs;
            faults.push_back(f);
        }
        return faults;
    }
    // The byte faults, in the order of FaultClass.
    static const struct {
        Direction direction;
        Kind kind;
    } kByteFaults[] = {
        {Direction::ToUnit, Kind::Flip},   {Direction::ToUnit, Kind::Drop},
        {Direction::ToUnit, Kind::Delay},  {Direction::ToHost, Kind::Flip},
        {Direction::ToHost, Kind::Drop},   {Direction::ToHost, Kind::Delay},
        {Direction::ToHost, Kind::Frame},  {Direction::ToUnit, Kind::LateBlock /* unused */},
        {Direction::ToUnit, Kind::Insert}, {Direction::ToUnit, Kind::Duplicate},
        {Direction::ToHost, Kind::Insert}, {Direction::ToHost, Kind::Duplicate},
    };
    // The value of the class is the index, so the table needs a row for each class in the same
    // place, even for the late block, which has returned above. A class added without its row
    // would read past the end or take another one's fault.
    const auto &b = kByteFaults[static_cast<std::size_t>(c)];
    // The clean run's count in the fault's own direction is the limit, so each position is one
    // that carried a byte when nothing went wrong.
    bytes(b.direction, b.kind,
          b.direction == Direction::ToUnit ? clean.toUnitBytes : clean.toHostBytes);
    return faults;
}

std::string Describe(const LineFault &f) {
    const std::string dir = f.direction == Direction::ToUnit ? "host->unit" : "unit->host";
    const std::string at = " byte " + std::to_string(f.position);
    switch (f.kind) {
    case Kind::None:
        return "clean line";
    case Kind::Flip:
        return dir + at + " bit " + std::to_string(f.bit) + " flipped";
    case Kind::Drop:
        return dir + at + " lost";
    case Kind::Delay:
        return dir + at + " " + std::to_string(f.delayMs) + " ms late";
    case Kind::Frame:
        return dir + at + " with a framing error";
    case Kind::LateBlock:
        return "unit block " + std::to_string(f.position) + " " + std::to_string(f.delayMs) +
               " ms late";
    case Kind::Insert: {
        char value[8];
        std::snprintf(value, sizeof value, "%02x", f.value);
        return dir + " stray byte " + value + " before" + at;
    }
    case Kind::Duplicate:
        return dir + at + " doubled";
    }
    return "?";
}

namespace {

// What one fault does to its frame: the change of its length and of the XOR
// of its bytes; false for a fault the receiving side sees in other ways (a
// framing error, a byte held back) or that is no byte fault.
bool FrameChange(const LineFault &f, std::uint8_t original, int *length, std::uint8_t *xorChange) {
    // Losing a byte and adding one change the XOR alike, by the value of that byte: with 0x41 lost
    // or doubled it changes by 0x41, and a flipped bit 3 changes it by 0x08. The results are set
    // only when true is returned.
    switch (f.kind) {
    case Kind::Flip:
        *length = 0;
        *xorChange = static_cast<std::uint8_t>(1u << f.bit);
        return true;
    case Kind::Drop:
        *length = -1;
        *xorChange = original;
        return true;
    case Kind::Insert:
        *length = 1;
        *xorChange = f.value;
        return true;
    case Kind::Duplicate:
        *length = 1;
        *xorChange = original;
        return true;
    default:
        return false;
    }
}

} // namespace

// True when both faults fell in one frame and cancel out, so that neither its length nor its XOR
// shows them. Bit 3 flipped in two bytes does this, and so does a lost 0x41 with a stray 0x41
// elsewhere; flips of two different bits do not. The run must have been made with `a` as its first
// fault and `b` as its second, because the pieces and bytes are matched to them by index.
bool CheckBlind(const LineFault &a, const LineFault &b, const RunResult &run) {
    // Pieces are numbered separately in each direction, so equal numbers mean the same frame only
    // if the directions agree. Two faults that never struck both have -1 and would otherwise look
    // like one frame.
    if (a.direction != b.direction || run.pieces[0] < 0 || run.pieces[0] != run.pieces[1]) {
        return false;
    }
    int la = 0;
    int lb = 0;
    std::uint8_t xa = 0;
    std::uint8_t xb = 0;
    if (!FrameChange(a, run.bytes[0], &la, &xa) || !FrameChange(b, run.bytes[1], &lb, &xb)) {
        return false;
    }
    return la + lb == 0 && xa == xb;
}

std::vector<std::pair<LineFault, LineFault>> SampledPairs(const RunResult &clean, std::size_t count,
                                                          std::uint64_t seed) {
    // Every single fault of every class, and pairs drawn from them with a
    // fixed generator, so that the level is the same on every machine.
    std::vector<LineFault> singles;
    // The stride is 1 here, so each value, bit and position can be drawn.
    for (FaultClass c : kFaultClasses) {
        for (const LineFault &f : FaultsOf(c, clean, 1)) {
            singles.push_back(f);
        }
    }
    std::uint64_t state = seed;
    auto next = [&state] {
        // splitmix64
        state += 0x9e3779b97f4a7c15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    };
    std::vector<std::pair<LineFault, LineFault>> pairs;
    // Pairs are drawn with replacement, so one may come up more than once. Fewer than two single
    // faults give an empty list; otherwise the pool must hold at least one pair that passes the
    // test below, or the loop would not end.
    while (pairs.size() < count && singles.size() >= 2) {
        const LineFault &a = singles[next() % singles.size()];
        const LineFault &b = singles[next() % singles.size()];
        // Two faults on one byte would be one (the first is applied).
        const bool same = a.kind != Kind::LateBlock && b.kind != Kind::LateBlock &&
                          a.direction == b.direction && a.position == b.position;
        // Two late blocks would be one (the unit holds back one block).
        if (same || (a.kind == Kind::LateBlock && b.kind == Kind::LateBlock)) {
            // A rejected draw is replaced by a new one, so the list still reaches its full count.
            // A late block is left out of the comparison of places because its position counts
            // blocks: block 1 and byte 1 towards the host are not the same spot.
            continue;
        }
        pairs.emplace_back(a, b);
    }
    return pairs;
}

std::vector<Cell> RunMatrix(Operation op, velunit::EarlyNak reading, std::size_t stride) {
    // Only the counts of this run are used. They belong to one operation and one reading of the
    // early NAK, so they are measured anew for each matrix.
    const RunResult clean = RunOnce(op, reading, LineFault{});
    std::vector<Cell> cells;
    for (FaultClass c : kFaultClasses) {
        Cell cell;
        for (const LineFault &f : FaultsOf(c, clean, stride)) {
            const RunResult r = RunOnce(op, reading, f);
            ++cell.runs;
            switch (r.outcome) {
            case Outcome::Exact:
                ++cell.exact;
                break;
            case Outcome::Failed:
                ++cell.failed;
                break;
            case Outcome::Wrong:
                ++cell.wrong;
                // The first three examples are enough to reproduce a problem, and they keep the
                // table short when a whole class goes wrong.
                if (cell.examples.size() < 3) {
                    cell.examples.push_back(Describe(f) + ": " + r.wrong);
                }
                break;
            }
        }
        cells.push_back(std::move(cell));
    }
    return cells;
}

} // namespace matrix
