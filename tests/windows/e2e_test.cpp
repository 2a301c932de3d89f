// The Windows DLL end to end: a Windows program that uses vellink.dll as an
// application does (through the import library, and by name through
// GetProcAddress) against the emulated unit on COM1, and through sessions on
// COM1 and COM3 (a second unit) at once.
//
// tests/windows/e2e.sh runs it under Wine with COM1 mapped to the unit's
// pseudo-terminal and COM2 mapped to a device that does not exist. Exclusive
// open and parity are left to the Linux suites: Wine does not refuse a second
// open of a port, and a pseudo-terminal takes no parity setting.
#include "synthetic.h"
#include "vellink.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every operation vellink.h declares, read from the header at build time.
const char *const kExportedNames[] = {
#include "exported_names.inc"
};

constexpr std::int32_t kReplyTimeoutMs = 3000;

// The emulated unit's measurement, as velunit makes it by default: its
// answers are recomputed here from the same model.
constexpr int kEvents = 24;
constexpr std::int64_t kMeasurementPoints = 2000;

VelPortSettings Settings(std::int32_t port, std::int32_t baud, std::int32_t stopBits = 0) {
    return VelPortSettings{port, baud, 0, 0, stopBits};
}

std::string TempPath(const char *name) {
    char dir[MAX_PATH];
    const DWORD n = GetTempPathA(MAX_PATH, dir);
    std::string path = (n > 0 && n < MAX_PATH) ? std::string(dir) : std::string(".\\");
    return path + "vellink-e2e-" + std::to_string(GetCurrentProcessId()) + "-" + name;
}

std::vector<unsigned char> ReadWholeFile(const std::string &path) {
    std::vector<unsigned char> bytes;
    if (FILE *f = std::fopen(path.c_str(), "rb")) {
        unsigned char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            bytes.insert(bytes.end(), chunk, chunk + n);
        }
        std::fclose(f);
    }
    return bytes;
}

// The hooks are called with the header's calling convention (__stdcall on
// 32-bit Windows), which a lambda cannot take on with this compiler.
struct ProgressSeen {
    std::int32_t calls = 0;
    std::int32_t blocksMoved = 0;
    VelProgress last{};
};

void VEL_CALL RecordProgress(const VelProgress *progress, void *context) {
    auto *seen = static_cast<ProgressSeen *>(context);
    ++seen->calls;
    if (progress->stage == 0) {
        seen->blocksMoved = progress->blocks;
    }
    seen->last = *progress;
}

void VEL_CALL RecordTrace(const char *line, void *context) {
    static_cast<std::vector<std::string> *>(context)->emplace_back(line);
}

std::string Joined(const std::vector<std::string> &lines) {
    std::string all;
    for (const std::string &line : lines) {
        all += line + "\n";
    }
    return all;
}

// Where velunit keeps the files it was sent (a Windows path), if told.
std::string StoreDir() {
    const char *dir = std::getenv("VELLINK_E2E_STORE");
    return dir != nullptr ? std::string(dir) : std::string();
}

// The name of the last download-NNN.bin in the store, or "".
std::string NewestDownload(const std::string &store) {
    std::string newest;
    if (store.empty()) {
        return newest;
    }
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((store + "\\download-*.bin").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        return newest;
    }
    do {
        newest = std::max(newest, std::string(found.cFileName));
    } while (FindNextFileA(search, &found));
    FindClose(search);
    return newest;
}

bool Contains(const std::vector<std::string> &lines, const std::string &wanted) {
    for (const std::string &line : lines) {
        if (line == wanted) {
            return true;
        }
    }
    return false;
}

// GetProcAddress gives a generic function pointer; the detour through
// void (*)() tells the compiler the cast to the real type is meant.
template <typename Function> Function Lookup(HMODULE dll, const char *name) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(dll, name)));
}

TEST(Exports, EveryOperationLoadsByItsPlainName) {
    HMODULE dll = LoadLibraryA("vellink.dll");
    ASSERT_NE(dll, nullptr) << "LoadLibrary failed: " << GetLastError();
    for (const char *name : kExportedNames) {
        EXPECT_NE(reinterpret_cast<void *>(GetProcAddress(dll, name)), nullptr) << name;
    }
#if defined(_WIN32) && !defined(_WIN64)
    // 32-bit: the __stdcall decoration stays out of the export table.
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(dll, "VelOpen@4")), nullptr);
    EXPECT_EQ(reinterpret_cast<void *>(GetProcAddress(dll, "_VelOpen@4")), nullptr);
#endif
    FreeLibrary(dll);
}

// Calls made through GetProcAddress pointers with the header's calling
// convention: on 32-bit Windows a caller and a DLL that disagree about who
// pops the arguments wreck the stack within a few calls.
TEST(Exports, OperationsCalledByNameKeepTheStack) {
    HMODULE dll = LoadLibraryA("vellink.dll");
    ASSERT_NE(dll, nullptr);
    using SetTimeOut = std::int32_t(VEL_CALL *)(std::int32_t);
    using OverRunCnt = std::int32_t(VEL_CALL *)(std::int32_t *);
    using Close = std::int32_t(VEL_CALL *)();
    auto setTimeOut = Lookup<SetTimeOut>(dll, "VelSetTimeOut");
    auto overRunCnt = Lookup<OverRunCnt>(dll, "VelOverRunCnt");
    auto close = Lookup<Close>(dll, "VelClose");
    ASSERT_NE(setTimeOut, nullptr);
    ASSERT_NE(overRunCnt, nullptr);
    ASSERT_NE(close, nullptr);
    volatile std::int32_t guard = 0x5a5a5a5a;
    for (int i = 0; i < 10000; ++i) {
        ASSERT_EQ(setTimeOut(i), 0);
        std::int32_t count = -1;
        ASSERT_EQ(overRunCnt(&count), 0);
        ASSERT_EQ(count, 0);
        ASSERT_EQ(close(), 0);
    }
    EXPECT_EQ(guard, 0x5a5a5a5a);
    FreeLibrary(dll);
}

TEST(Port, AbsentPortIsRefusedAndCloseStillSucceeds) {
    const VelPortSettings com2 = Settings(1, 4);
    EXPECT_EQ(VelOpen(&com2), -1);
    EXPECT_EQ(VelClose(), 0);
    EXPECT_EQ(VelClose(), 0);
}

class Unit : public ::testing::Test {
  protected:
    void SetUp() override {
        VelSetTimeOut(kReplyTimeoutMs);
        VelRetry(2);
        const VelPortSettings com1 = Settings(0, 4);
        ASSERT_EQ(VelOpen(&com1), 0) << "COM1 does not open: is the emulated unit mapped?";
    }
    void TearDown() override {
        VelClose();
        VelSetTraceHook(nullptr, nullptr);
        VelSetProgressHook(nullptr, nullptr);
        for (const std::string &path : cleanup_) {
            DeleteFileA(path.c_str());
        }
    }
    std::string Temp(const char *name) {
        cleanup_.push_back(TempPath(name));
        return cleanup_.back();
    }

  private:
    std::vector<std::string> cleanup_;
};

// Each line speed and both stop-bit settings are taken by the port, and a
// command then goes through.
TEST_F(Unit, EveryLineSpeedAndStopBitsCarryACommand) {
    for (std::int32_t baud = 0; baud <= 4; ++baud) {
        for (std::int32_t stop = 0; stop <= 1; ++stop) {
            const VelPortSettings s = Settings(0, baud, stop);
            ASSERT_EQ(VelOpen(&s), 0) << "baud index " << baud << " stop index " << stop;
            char answer[300] = {};
            EXPECT_EQ(VelSendCommand("MED 0", answer), 0)
                << "baud index " << baud << " stop index " << stop;
        }
    }
}

// A second open of the same port closes the first handle before it opens
// again, so it succeeds and the port still works.
TEST_F(Unit, ReopeningTheOpenPortWorks) {
    const VelPortSettings com1 = Settings(0, 4);
    ASSERT_EQ(VelOpen(&com1), 0);
    ASSERT_EQ(VelOpen(&com1), 0);
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

TEST_F(Unit, BlockLinkOperationsExchangeACommand) {
    const char command[] = "MED 0";
    const std::int32_t type = SND_CMD_LAST;
    const std::int32_t length = 5;
    ASSERT_EQ(VelSendData(&type, &length, command), 0);
    std::int32_t gotType = -1;
    std::int32_t gotLength = -1;
    unsigned char buffer[300];
    std::memset(buffer, 0xee, sizeof buffer);
    ASSERT_EQ(VelReceiveData(&gotType, &gotLength, buffer), 0);
    EXPECT_EQ(gotType, RCV_CMD_OK);
    ASSERT_GE(gotLength, 0);
    ASSERT_LE(gotLength, 256);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(buffer[gotLength + i], 0) << "byte " << gotLength + i;
    }
}

TEST_F(Unit, ResetIsAccepted) {
    EXPECT_EQ(VelReset(), 0);
    VelSetTimeOut(kReplyTimeoutMs); // the reset leaves five minutes behind
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// Raw bytes go out as they are: a frame built here is taken by the unit as
// any other, and its answer block comes back through the receiver, which
// passes over the unit's ACK byte on its way to the block's STX.
TEST_F(Unit, RawBytesCarryAFrameBuiltByHand) {
    const unsigned char frame[] = {0x02, 0x00, 0x05, SND_CMD_LAST, 'M', 'E',
                                   'D',  ' ',  '0',  0x03,         0x00};
    unsigned char raw[sizeof frame];
    std::memcpy(raw, frame, sizeof frame);
    unsigned char bcc = 0;
    for (std::size_t i = 1; i + 1 < sizeof raw; ++i) {
        bcc = static_cast<unsigned char>(bcc ^ raw[i]);
    }
    raw[sizeof raw - 1] = bcc;
    const std::int32_t length = static_cast<std::int32_t>(sizeof raw);
    ASSERT_EQ(VelSendString(&length, raw), 0);
    std::int32_t type = -1;
    std::int32_t got = -1;
    unsigned char buffer[300];
    ASSERT_EQ(VelReceiveData(&type, &got, buffer), 0);
    EXPECT_EQ(type, RCV_CMD_OK);
}

// Data blocks are full but for the last, so an answer placed block by block
// at n * 256 reads as one run of bytes.
TEST_F(Unit, EventTableArrivesWhole) {
    const velunit::Bytes expected = velunit::EventTable(kEvents);
    ASSERT_GT(expected.size(), 256u) << "a table of one block shows no placement";
    ProgressSeen seen;
    VelSetProgressHook(RecordProgress, &seen);
    std::vector<unsigned char> placed(16384, 0xee);
    ASSERT_EQ(VelGetEventData(static_cast<std::int32_t>(placed.size()), placed.data()), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), placed.begin()));
    EXPECT_EQ(placed[expected.size()], 0xee) << "written past the answer";
    EXPECT_EQ(seen.last.operation, VEL_PROGRESS_EVENT);
    EXPECT_EQ(seen.last.bytes, static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(seen.calls, static_cast<std::int32_t>((expected.size() + 255) / 256));

    // Gathered into one string, with and without a capacity.
    std::vector<char> gathered(16384, '\0');
    std::int32_t length = -1;
    ASSERT_EQ(VelSendCommandOverN("EVENT?", gathered.data(),
                                  static_cast<std::int32_t>(gathered.size()), &length),
              0);
    ASSERT_EQ(length, static_cast<std::int32_t>(expected.size()));
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           reinterpret_cast<unsigned char *>(gathered.data())));
    std::fill(gathered.begin(), gathered.end(), 'x');
    length = -1;
    ASSERT_EQ(VelSendCommandOver("EVENT?", gathered.data(), &length), 0);
    ASSERT_EQ(length, static_cast<std::int32_t>(expected.size()));
    EXPECT_EQ(gathered[expected.size()], '\0');
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(),
                           reinterpret_cast<unsigned char *>(gathered.data())));
}

// Waveform points are binary: every byte value, including the line's control
// characters (XON 0x11, XOFF 0x13, NUL, STX, ETX), comes through unchanged.
TEST_F(Unit, WaveformArrivesWholeAndCapacityDropsWholeBlocks) {
    const velunit::Bytes expected = velunit::Waveform(0, 1000, 1, kEvents);
    ASSERT_EQ(expected.size(), 2000u);
    std::vector<unsigned char> placed(4096, 0xee);
    ASSERT_EQ(VelGetWaveData(0, 1000, 1, 2000, placed.data()), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), placed.begin()));
    EXPECT_EQ(placed[2000], 0xee);

    // With room for 1999 bytes the last block (bytes 1792 to 1999) does not
    // fit whole and is dropped; the rest is read all the same.
    std::fill(placed.begin(), placed.end(), 0xee);
    ASSERT_EQ(VelGetWaveData(0, 1000, 1, 1999, placed.data()), 0);
    EXPECT_TRUE(std::equal(expected.begin(), expected.begin() + 1792, placed.begin()));
    EXPECT_TRUE(std::all_of(placed.begin() + 1792, placed.end(),
                            [](unsigned char b) { return b == 0xee; }));
    // The exchange ended cleanly: the next one starts from a quiet line.
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// Every byte value goes to the unit unchanged: the unit checks the file's
// size field against the bytes it took, and keeps a copy in its store.
TEST_F(Unit, DownloadedFileReachesTheUnitUnchanged) {
    const std::string path = Temp("send.bin");
    std::vector<unsigned char> sent(1000);
    for (std::size_t i = 0; i < sent.size(); ++i) {
        sent[i] = static_cast<unsigned char>((i * 7 + 3) & 0xff);
    }
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(sent.data(), 1, sent.size(), f), sent.size());
        ASSERT_EQ(std::fclose(f), 0);
    }
    const std::string store = StoreDir();
    const std::string before = NewestDownload(store);
    ProgressSeen seen;
    VelSetProgressHook(RecordProgress, &seen);
    EXPECT_EQ(VelDownload(path.c_str()), 0);
    VelSetTimeOut(kReplyTimeoutMs);
    EXPECT_EQ(seen.last.total, 1000);
    EXPECT_EQ(seen.blocksMoved, 4); // 252 + 256 + 256 + 236 file bytes
    EXPECT_EQ(seen.last.stage, 3);
    if (store.empty()) {
        GTEST_SKIP() << "VELLINK_E2E_STORE not set: the unit's copy is not compared";
    }
    const std::string stored = NewestDownload(store);
    ASSERT_NE(stored, before) << "the unit stored no new file in " << store;
    EXPECT_EQ(ReadWholeFile(store + "\\" + stored), sent);
}

TEST_F(Unit, MissingHostFileIsRefusedBeforeAnythingIsSent) {
    EXPECT_EQ(VelDownload(TempPath("missing.bin").c_str()), -2);
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// The unit saves its measurement as KOBALT.SOR and sends it back; the host
// file holds it without the size field in front.
TEST_F(Unit, MeasurementFileIsUploadedIntoAHostFile) {
    const velunit::Bytes expected = velunit::MeasurementFile(kEvents, kMeasurementPoints);
    const std::string path = Temp("fetch.sor");
    ASSERT_EQ(VelFileRead(path.c_str()), 0);
    EXPECT_EQ(ReadWholeFile(path), std::vector<unsigned char>(expected.begin(), expected.end()));
}

// The reply timeout bounds a wait for a block that never comes. The unit
// sends nothing unasked, so each of the receiver's waits runs out: the call
// fails, and not before the timeout. The ceiling is a hang guard only (Wine's
// timers add to each wait, and a loaded machine more), no claim of speed.
TEST_F(Unit, ReplyTimeoutBoundsAWaitForASilentUnit) {
    VelSetTimeOut(300);
    std::int32_t type = 0;
    std::int32_t length = 0;
    unsigned char buffer[300];
    const auto start = std::chrono::steady_clock::now();
    const std::int32_t result = VelReceiveData(&type, &length, buffer);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_NE(result, 0);
    EXPECT_GE(ms, 300);
    EXPECT_LT(ms, 20000); // hang guard
    VelSetTimeOut(kReplyTimeoutMs);
    // The unit took the stray NAKs in its stride: a command still goes through.
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// What the thread that cancels and the test share.
struct CancelShared {
    volatile LONG returned = 0;
    std::int32_t asked = -1;
    LARGE_INTEGER askedAt{}; // the performance counter just before VelCancel
};

// Cancels after 300 ms. A cancel that does not end the wait would hang the
// program: it is ended here instead, with a failure.
DWORD WINAPI CancelLater(void *context) {
    auto *shared = static_cast<CancelShared *>(context);
    Sleep(300);
    QueryPerformanceCounter(&shared->askedAt);
    shared->asked = VelCancel();
    for (int i = 0; i < 300 && InterlockedCompareExchange(&shared->returned, 0, 0) == 0; ++i) {
        Sleep(100);
    }
    if (InterlockedCompareExchange(&shared->returned, 0, 0) == 0) {
        std::fprintf(stderr, "VelCancel did not end the wait within 30 s\n");
        std::fflush(stderr);
        ExitProcess(3);
    }
    return 0;
}

// VelCancel from another thread (as a console control handler runs) ends a
// wait that would last about 49.7 days: the reads wait in slices and look at
// the cancel between them. The unit sends nothing unasked.
TEST_F(Unit, CancelFromAnotherThreadEndsAnEndlessWait) {
    VelSetTimeOut(-1);
    std::vector<std::string> lines;
    VelSetTraceHook(RecordTrace, &lines);
    CancelShared shared;
    HANDLE canceller = CreateThread(nullptr, 0, CancelLater, &shared, 0, nullptr);
    ASSERT_NE(canceller, nullptr);
    std::int32_t type = 0;
    std::int32_t length = 0;
    unsigned char buffer[300];
    const std::int32_t result = VelReceiveData(&type, &length, buffer);
    LARGE_INTEGER returnedAt;
    QueryPerformanceCounter(&returnedAt);
    InterlockedExchange(&shared.returned, 1);
    WaitForSingleObject(canceller, INFINITE);
    CloseHandle(canceller);
    // For the record (bench/README.md quotes it), not a bound: Wine's timers
    // on a shared machine.
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    std::printf("cancel latency: %.1f ms\n",
                1000.0 * static_cast<double>(returnedAt.QuadPart - shared.askedAt.QuadPart) /
                    static_cast<double>(frequency.QuadPart));
    VelSetTraceHook(nullptr, nullptr);
    EXPECT_EQ(result, ERR_FAIL);
    EXPECT_EQ(shared.asked, 0);
    EXPECT_TRUE(Contains(lines, "VelCancel: operation cancelled")) << Joined(lines);
    // No NAK went out for the block that never came, and the next command
    // runs normally.
    VelSetTimeOut(kReplyTimeoutMs);
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// The settings that an open finds are those that Wine reads back from the
// port: after an open at 115200 bits per second, the next open reports that
// speed, at 9600 the one after it reports 9600.
TEST_F(Unit, OpenReportsTheSettingsThePortHas) {
    std::vector<std::string> lines;
    VelSetTraceHook(RecordTrace, &lines);
    for (const auto &[baud, found] : {std::pair<std::int32_t, const char *>{4, "115200"},
                                      std::pair<std::int32_t, const char *>{0, "9600"}}) {
        const VelPortSettings s = Settings(0, baud);
        ASSERT_EQ(VelOpen(&s), 0);
        lines.clear();
        ASSERT_EQ(VelOpen(&s), 0);
        EXPECT_EQ(lines.size(), 28u);
        EXPECT_TRUE(Contains(lines, " 0(DCBlength)          :28")) << Joined(lines);
        EXPECT_TRUE(Contains(lines, std::string(" 1(BaudRate)           :") + found))
            << Joined(lines);
    }
    VelSetTraceHook(nullptr, nullptr);
}

TEST_F(Unit, NoOverRunsOnAPseudoTerminal) {
    char answer[300] = {};
    ASSERT_EQ(VelSendCommand("MED 0", answer), 0);
    std::int32_t count = -1;
    EXPECT_EQ(VelOverRunCnt(&count), 0);
    EXPECT_EQ(count, 0);
}

// ---- Sessions: two units at once ----------------------------------------------
//
// COM1 and COM3 lead to two emulated units (tests/windows/e2e.sh maps
// both). Each is driven by a session of its own on a thread of its own, at
// the same time, through the DLL's session forms (__stdcall on 32 bits).

struct SessionWork {
    const char *port = nullptr;
    VelSession *session = nullptr;
    std::string failure; // empty: every round came back right
};

DWORD WINAPI DriveUnit(void *context) {
    auto *work = static_cast<SessionWork *>(context);
    const velunit::Bytes events = velunit::EventTable(kEvents);
    const velunit::Bytes wave = velunit::Waveform(0, 1000, 1, kEvents);
    for (int round = 0; round < 3 && work->failure.empty(); ++round) {
        std::vector<unsigned char> placed(16384, 0xee);
        if (VelSessionGetEventData(work->session, static_cast<std::int32_t>(placed.size()),
                                   placed.data()) != 0 ||
            !std::equal(events.begin(), events.end(), placed.begin())) {
            work->failure = "event table, round " + std::to_string(round);
            break;
        }
        if (VelSessionGetWaveData(work->session, 0, 1000, 1, 2000, placed.data()) != 0 ||
            !std::equal(wave.begin(), wave.end(), placed.begin())) {
            work->failure = "waveform, round " + std::to_string(round);
            break;
        }
        char answer[300] = {};
        if (VelSessionSendCommand(work->session, "MED 0", answer) != 0) {
            work->failure = "MED 0, round " + std::to_string(round);
        }
    }
    return 0;
}

VelSession *OpenSession(const char *port) {
    const VelPortSettings settings = Settings(7, 4); // the port index is no session's
    VelSession *s = nullptr;
    EXPECT_EQ(VelSessionOpen(port, &settings, &s), 0) << port << " does not open";
    if (s != nullptr) {
        VelSessionSetTimeOut(s, kReplyTimeoutMs);
        VelSessionRetry(s, 2);
    }
    return s;
}

TEST(Sessions, TwoUnitsOnTwoPortsFromTwoThreadsAtOnce) {
    SessionWork work[2];
    work[0].port = "COM1";
    work[1].port = "COM3";
    HANDLE threads[2] = {};
    for (int i = 0; i < 2; ++i) {
        work[i].session = OpenSession(work[i].port);
        ASSERT_NE(work[i].session, nullptr);
    }
    for (int i = 0; i < 2; ++i) {
        threads[i] = CreateThread(nullptr, 0, DriveUnit, &work[i], 0, nullptr);
        ASSERT_NE(threads[i], nullptr);
    }
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    for (int i = 0; i < 2; ++i) {
        CloseHandle(threads[i]);
        EXPECT_EQ(work[i].failure, "") << work[i].port;
        EXPECT_EQ(VelSessionClose(work[i].session), 0);
        // Closed: the handle names nothing now.
        EXPECT_EQ(VelSessionSetTimeOut(work[i].session, 1), -1);
    }
}

struct SessionCancel {
    VelSession *session = nullptr;
    volatile LONG returned = 0;
    std::int32_t asked = -1;
};

DWORD WINAPI CancelSessionLater(void *context) {
    auto *shared = static_cast<SessionCancel *>(context);
    Sleep(300);
    shared->asked = VelSessionCancel(shared->session);
    for (int i = 0; i < 300 && InterlockedCompareExchange(&shared->returned, 0, 0) == 0; ++i) {
        Sleep(100);
    }
    if (InterlockedCompareExchange(&shared->returned, 0, 0) == 0) {
        std::fprintf(stderr, "VelSessionCancel did not end the wait within 30 s\n");
        std::fflush(stderr);
        ExitProcess(3);
    }
    return 0;
}

// The cancel of one session ends its endless wait, and the other session's
// unit goes on answering its own thread meanwhile.
TEST(Sessions, ACancelEndsOnlyItsOwnSessionsWait) {
    SessionWork busy;
    busy.port = "COM3";
    busy.session = OpenSession(busy.port);
    ASSERT_NE(busy.session, nullptr);
    SessionCancel shared;
    shared.session = OpenSession("COM1");
    ASSERT_NE(shared.session, nullptr);
    VelSessionSetTimeOut(shared.session, -1);
    HANDLE worker = CreateThread(nullptr, 0, DriveUnit, &busy, 0, nullptr);
    HANDLE canceller = CreateThread(nullptr, 0, CancelSessionLater, &shared, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    ASSERT_NE(canceller, nullptr);
    std::int32_t type = 0;
    std::int32_t length = 0;
    unsigned char buffer[300];
    const std::int32_t result = VelSessionReceiveData(shared.session, &type, &length, buffer);
    InterlockedExchange(&shared.returned, 1);
    HANDLE both[2] = {worker, canceller};
    WaitForMultipleObjects(2, both, TRUE, INFINITE);
    CloseHandle(worker);
    CloseHandle(canceller);
    EXPECT_EQ(result, ERR_FAIL);
    EXPECT_EQ(shared.asked, 0);
    EXPECT_EQ(busy.failure, "");
    EXPECT_EQ(VelSessionClose(shared.session), 0);
    EXPECT_EQ(VelSessionClose(busy.session), 0);
}

} // namespace
