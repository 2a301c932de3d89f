// The Windows DLL end to end: a Windows program that uses vellink.dll as an
// application does (through the import library, and by name through
// GetProcAddress) against the emulated unit on COM1.
//
// scripts/windows-e2e.sh runs it under Wine with COM1 mapped to the unit's
// pseudo-terminal and COM2 mapped to a device that does not exist. Exclusive
// open and parity are left to the Linux suites: Wine does not refuse a second
// open of a port, and a pseudo-terminal takes no parity setting.
#include "vellink.h"

#include <gtest/gtest.h>

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Every operation vellink.h declares, read from the header at build time.
const char *const kExportedNames[] = {
#include "exported_names.inc"
};

constexpr std::int32_t kReplyTimeoutMs = 3000;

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

TEST_F(Unit, ResetIsAcceptedAndLeavesTheLongTimeout) {
    EXPECT_EQ(VelReset(), 0);
    // What is left behind is only visible as behaviour; put ours back.
    VelSetTimeOut(kReplyTimeoutMs);
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// The gathered answer of a query and its block-placed copy hold the same
// bytes: VelGetEventData puts block n at n * 256, VelSendCommandOverN packs
// them. With every block but the last full they coincide.
TEST_F(Unit, EventTableReadsTheSameWhicheverWayItIsGathered) {
    std::vector<char> gathered(65536, '\0');
    std::int32_t length = -1;
    ASSERT_EQ(VelSendCommandOverN("EVENT?", gathered.data(),
                                  static_cast<std::int32_t>(gathered.size()), &length),
              0);
    ASSERT_GT(length, 0);

    ProgressSeen seen;
    VelSetProgressHook(RecordProgress, &seen);
    std::vector<unsigned char> placed(65536, 0xee);
    ASSERT_EQ(VelGetEventData(static_cast<std::int32_t>(placed.size()), placed.data()), 0);
    EXPECT_GT(seen.calls, 0);
    EXPECT_EQ(seen.last.operation, VEL_PROGRESS_EVENT);
    EXPECT_EQ(seen.last.bytes, length);
    EXPECT_EQ(std::memcmp(placed.data(), gathered.data(), static_cast<std::size_t>(length)), 0);
}

TEST_F(Unit, WaveformBlocksArePlacedAtTheirOffsets) {
    std::vector<unsigned char> placed(8192, 0xee);
    ASSERT_EQ(VelGetWaveData(0, 100, 2, static_cast<std::int32_t>(placed.size()), placed.data()),
              0);
    std::vector<char> gathered(65536, '\0');
    std::int32_t length = -1;
    ASSERT_EQ(VelSendCommandOverN("DAT? 0,100,2", gathered.data(),
                                  static_cast<std::int32_t>(gathered.size()), &length),
              0);
    ASSERT_GT(length, 0);
    // Block n lands at n * 256: compare each 256-byte slice.
    for (std::int32_t at = 0; at < length && at + 256 <= static_cast<std::int32_t>(placed.size());
         at += 256) {
        const std::int32_t n = std::min<std::int32_t>(256, length - at);
        EXPECT_EQ(std::memcmp(placed.data() + at, gathered.data() + at, n), 0) << "block at " << at;
    }
}

TEST_F(Unit, DownloadedFileIsAcceptedInBlocks) {
    const std::string path = Temp("send.bin");
    {
        FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        for (int i = 0; i < 1000; ++i) {
            std::fputc((i * 7 + 3) & 0xff, f);
        }
        std::fclose(f);
    }
    ProgressSeen seen;
    VelSetProgressHook(RecordProgress, &seen);
    EXPECT_EQ(VelDownload(path.c_str()), 0);
    VelSetTimeOut(kReplyTimeoutMs);
    EXPECT_EQ(seen.last.total, 1000);
    EXPECT_EQ(seen.blocksMoved, 4); // 252 + 256 + 256 + 236 file bytes
    EXPECT_EQ(seen.last.stage, 3);
    EXPECT_EQ(VelDownload(TempPath("missing.bin").c_str()), -2);
}

TEST_F(Unit, MeasurementFileIsUploadedIntoAHostFile) {
    const std::string path = Temp("fetch.sor");
    ASSERT_EQ(VelFileRead(path.c_str()), 0);
    const std::vector<unsigned char> first = ReadWholeFile(path);
    EXPECT_FALSE(first.empty());
    // A second upload of the same measurement empties the file and writes
    // the same bytes again.
    ASSERT_EQ(VelFileRead(path.c_str()), 0);
    EXPECT_EQ(ReadWholeFile(path), first);
}

// The reply timeout bounds a wait for a block that never comes. The unit
// sends nothing unasked, so each of the receiver's waits runs out; the bound
// checked is generous, as Wine's timers add to each wait.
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
    EXPECT_LT(ms, 20000);
    VelSetTimeOut(kReplyTimeoutMs);
    // The unit took the stray NAKs in its stride: a command still goes through.
    char answer[300] = {};
    EXPECT_EQ(VelSendCommand("MED 0", answer), 0);
}

// The settings that an open finds are those that Wine reads back from the
// port: after an open at 115200 bits per second, the next open reports that
// speed, at 9600 the one after it reports 9600.
TEST_F(Unit, OpenReportsTheSettingsThePortHas) {
    std::vector<std::string> lines;
    VelSetTraceHook(RecordTrace, &lines);
    for (std::int32_t baud : {0, 4}) {
        const VelPortSettings s = Settings(0, baud);
        ASSERT_EQ(VelOpen(&s), 0);
    }
    const VelPortSettings again = Settings(0, 4);
    lines.clear();
    ASSERT_EQ(VelOpen(&again), 0);
    EXPECT_EQ(lines.size(), 28u);
    EXPECT_TRUE(Contains(lines, " 0(DCBlength)          :28"));
    EXPECT_TRUE(Contains(lines, " 1(BaudRate)           :115200"));
    lines.clear();
    const VelPortSettings slow = Settings(0, 0);
    ASSERT_EQ(VelOpen(&slow), 0);
    lines.clear();
    ASSERT_EQ(VelOpen(&again), 0);
    EXPECT_TRUE(Contains(lines, " 1(BaudRate)           :9600"));
    VelSetTraceHook(nullptr, nullptr);
    for (const std::string &line : lines) {
        std::printf("    found at open:%s\n", line.c_str());
    }
}

TEST_F(Unit, NoOverRunsOnAPseudoTerminal) {
    char answer[300] = {};
    ASSERT_EQ(VelSendCommand("MED 0", answer), 0);
    std::int32_t count = -1;
    EXPECT_EQ(VelOverRunCnt(&count), 0);
    EXPECT_EQ(count, 0);
}

} // namespace
