// The network transport at the seam: the comm operations on a connection to
// a server of the test's own on the loopback (the test listens; the library
// never does). What only the transport can show: the wire under a write,
// broken connections, the cancel of a connect, a resolver that hangs, the
// server's line-state reports and purges.
#include "platform/net/net.h"
#include "platform/net/telnet.h"
#include "platform/platform.h"

#include "vellink.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace platform;
using Bytes = std::vector<std::uint8_t>;

// Names ending in ".hang" make the resolver wait, as one whose name server
// does not answer, until the test lets it go (or, as a hang guard, thirty
// seconds have passed). Hanging counts the resolvers still waiting.
std::atomic<bool> LetGo{false};
std::atomic<int> Hanging{0};

extern "C" int __real_getaddrinfo(const char *, const char *, const addrinfo *, addrinfo **);
extern "C" int __wrap_getaddrinfo(const char *node, const char *service, const addrinfo *hints,
                                  addrinfo **result) {
    const std::size_t n = node != nullptr ? std::strlen(node) : 0;
    if (n > 5 && std::strcmp(node + n - 5, ".hang") == 0) {
        if (hints != nullptr && (hints->ai_flags & AI_NUMERICHOST) != 0) {
            return EAI_NONAME;
        }
        ++Hanging;
        for (int ms = 0; ms < 30000 && !LetGo.load(); ++ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --Hanging;
        return EAI_AGAIN;
    }
    return __real_getaddrinfo(node, service, hints, result);
}

namespace {

constexpr std::uint8_t IAC = net::IAC;

// One connection at a time, handled by `serve` on a thread of its own. The
// accepted socket has a receive timeout, so nothing here waits for ever.
class Server {
  public:
    explicit Server(std::function<void(int)> serve) : serve_(std::move(serve)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&a), sizeof a);
        listen(listener_, 4);
        socklen_t length = sizeof a;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&a), &length);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int s = accept(listener_, nullptr, nullptr);
            if (s < 0) {
                return;
            }
            timeval tv{5, 0};
            setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            int on = 1;
            setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            serve_(s);
            close(s);
        });
    }
    ~Server() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        thread_.join();
    }
    std::string Url(const char *scheme) const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    std::function<void(int)> serve_;
    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
};

void Send(int s, const Bytes &bytes) {
    ASSERT_EQ(send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
}

// Reads until `want` bytes have come, or the receive timeout.
Bytes Receive(int s, std::size_t want) {
    Bytes got;
    std::uint8_t buffer[512];
    while (got.size() < want) {
        const ssize_t n = recv(
            s, buffer, sizeof buffer < want - got.size() ? sizeof buffer : want - got.size(), 0);
        if (n <= 0) {
            break;
        }
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

// The start of an RFC 2217 server: takes our five requests, agrees to all.
void AgreeTelnet(int s) {
    Receive(s, 15);
    Send(s, {IAC, net::DO, net::OPT_COM_PORT, IAC, net::DO, net::OPT_BINARY, IAC, net::WILL,
             net::OPT_BINARY, IAC, net::DO, net::OPT_SGA, IAC, net::WILL, net::OPT_SGA});
}

// Opened as COM1 pointed at the name, as an application's VelOpen does.
HANDLE Open(const std::string &url, std::int32_t boundMs = 2000) {
    setenv("VELLINK_COM1", url.c_str(), 1);
    BeginOpen(boundMs);
    HANDLE h =
        CreateFileA("COM1", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutMultiplier = 1;
        t.ReadTotalTimeoutConstant = 1000;
        t.WriteTotalTimeoutConstant = 1000;
        SetCommTimeouts(h, &t);
    }
    return h;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

TEST(NetTransport, RawBytesGoAsTheyAreAndComeBackWhole) {
    Bytes seen;
    Server server([&](int s) {
        seen = Receive(s, 4);
        Send(s, {0xFF, 0x02, 0xFF, 0x03});
    });
    HANDLE h = Open(server.Url("socket"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    const std::uint8_t frame[4] = {0x02, 0xFF, 0xFF, 0x03};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, frame, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    std::uint8_t in[4] = {};
    ASSERT_TRUE(ReadFile(h, in, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(Bytes(in, in + 4), (Bytes{0xFF, 0x02, 0xFF, 0x03}));
    EXPECT_EQ(seen, (Bytes{0x02, 0xFF, 0xFF, 0x03}));
    // The server's own settings stay; the record is only checked.
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 115200;
    EXPECT_TRUE(SetCommState(h, &dcb));
    dcb.ByteSize = 9;
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(ReadFile(h, in, 1, &n, nullptr));
}

TEST(NetTransport, Rfc2217SetsTheLineDoublesIacAndPurgesTheServer) {
    Bytes settings;
    Bytes frame;
    Server server([&](int s) {
        AgreeTelnet(s);
        // The line-state mask, then the four settings, each answered as
        // asked: baud 115200, 8 data bits, even parity, two stop bits.
        settings = Receive(s, 7 + 10 + 7 * 3);
        Send(s, {IAC, net::SB, 44, 101, 0x00, 0x01, 0xC2, 0x00, IAC, net::SE});
        Send(s, {IAC, net::SB, 44, 102, 8, IAC, net::SE, IAC, net::SB, 44, 103, 3, IAC, net::SE});
        Send(s, {IAC, net::SB, 44, 104, 2, IAC, net::SE});
        // A purge and a frame with an IAC in it, in one go.
        frame = Receive(s, 7 + 5);
        // An over-run on the server's line, then data with a doubled IAC.
        Send(s, {IAC, net::SB, 44, 106, 0x02, IAC, net::SE, 0x41, IAC, IAC, 0x42});
        Receive(s, 1);
    });
    HANDLE h = Open(server.Url("rfc2217"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    ASSERT_TRUE(GetCommState(h, &dcb));
    dcb.BaudRate = 115200;
    dcb.ByteSize = 8;
    dcb.Parity = EVENPARITY;
    dcb.StopBits = TWOSTOPBITS;
    ASSERT_TRUE(SetCommState(h, &dcb));
    EXPECT_EQ(settings, (Bytes{IAC,     net::SB, 44,      10,      net::LINE_ERRORS,
                               IAC,     net::SE, IAC,     net::SB, 44,
                               1,       0x00,    0x01,    0xC2,    0x00,
                               IAC,     net::SE, IAC,     net::SB, 44,
                               2,       8,       IAC,     net::SE, IAC,
                               net::SB, 44,      3,       3,       IAC,
                               net::SE, IAC,     net::SB, 44,      4,
                               2,       IAC,     net::SE}));
    ASSERT_TRUE(PurgeComm(h, PURGE_RXCLEAR | PURGE_TXCLEAR));
    const std::uint8_t out[4] = {0x02, 0xFF, 0x00, 0x03};
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h, out, 4, &n, nullptr));
    EXPECT_EQ(n, 4u);
    std::uint8_t in[3] = {};
    ASSERT_TRUE(ReadFile(h, in, 3, &n, nullptr));
    EXPECT_EQ(Bytes(in, in + n), (Bytes{0x41, 0xFF, 0x42}));
    EXPECT_EQ(frame, (Bytes{IAC, net::SB, 44, 12, 1, IAC, net::SE, 0x02, 0xFF, 0xFF, 0x00, 0x03}));
    DWORD errors = 0;
    ASSERT_TRUE(ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, CE_OVERRUN);
    ASSERT_TRUE(ClearCommError(h, &errors, nullptr));
    EXPECT_EQ(errors, 0u);
    WriteFile(h, out, 1, &n, nullptr);
    CloseHandle(h);
}

TEST(NetTransport, ARefusedSettingFailsTheOpenWithItsCause) {
    Server server([&](int s) {
        AgreeTelnet(s);
        Receive(s, 7 + 10 + 7 * 3);
        // The speed is not the one asked for.
        Send(s, {IAC, net::SB, 44, 101, 0x00, 0x00, 0x25, 0x80, IAC, net::SE});
        Send(s, {IAC, net::SB, 44, 102, 8, IAC, net::SE, IAC, net::SB, 44, 103, 1, IAC, net::SE});
        Send(s, {IAC, net::SB, 44, 104, 1, IAC, net::SE});
        Receive(s, 1);
    });
    HANDLE h = Open(server.Url("rfc2217"));
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    GetCommState(h, &dcb);
    dcb.BaudRate = 115200;
    EXPECT_FALSE(SetCommState(h, &dcb));
    EXPECT_EQ(OpenFailure(), VEL_ERR_NET_BAUD);
    CloseHandle(h);
}

TEST(NetTransport, AResetFailsTheReadAtOnceAndEveryCallAfterUntilReopened) {
    for (int round = 0; round < 2; ++round) {
        Server server([&](int s) {
            // The reset follows the host's first byte, so that it comes once
            // the open has finished, not while a loaded host is still in it.
            Receive(s, 1);
            Send(s, {0x02, 0x00});
            linger l{1, 0};
            setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        });
        HANDLE h = Open(server.Url("socket"));
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        std::uint8_t in[8] = {};
        DWORD n = 0;
        ASSERT_TRUE(WriteFile(h, in, 1, &n, nullptr));
        COMMTIMEOUTS t{};
        t.ReadTotalTimeoutConstant = 30000;
        SetCommTimeouts(h, &t);
        const auto start = std::chrono::steady_clock::now();
        // What came before the reset is read; then the reset, not the
        // thirty seconds of the timeout.
        ReadFile(h, in, 2, &n, nullptr);
        EXPECT_EQ(n, 2u);
        // Failed, where a timeout would return TRUE with a short count; the
        // time is a hang guard only.
        EXPECT_FALSE(ReadFile(h, in, 8, &n, nullptr));
        EXPECT_LT(Seconds(start), 20.0);
        EXPECT_FALSE(WriteFile(h, in, 1, &n, nullptr));
        EXPECT_FALSE(ReadFile(h, in, 1, &n, nullptr));
        EXPECT_TRUE(CloseHandle(h));
    }
}

TEST(NetTransport, CancelEndsANegotiationThatNeverComes) {
    std::atomic<bool> done{false};
    Server server([&](int s) {
        // Accepts, and says nothing until the client has gone.
        Receive(s, 1000);
        done = true;
    });
    BeginCancellable();
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RequestCancel();
    });
    const auto start = std::chrono::steady_clock::now();
    HANDLE h = Open(server.Url("rfc2217"), 60000);
    canceller.join();
    EndCancellable();
    EXPECT_EQ(h, INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenFailure(), 0);     // cancelled, not timed out
    EXPECT_LT(Seconds(start), 30.0); // hang guard only
}

TEST(NetTransport, AHangingResolverIsEndedByTheBoundOrTheCancel) {
    // Each open returns while its resolver is still waiting: the bound or the
    // cancel ended it, not the resolver.
    LetGo = false;
    EXPECT_EQ(Open("socket://unit.hang:2000", 200), INVALID_HANDLE_VALUE);
    EXPECT_EQ(OpenFailure(), VEL_ERR_NET_TIMEOUT);
    EXPECT_EQ(Hanging.load(), 1);

    BeginCancellable();
    std::thread canceller([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        RequestCancel();
    });
    EXPECT_EQ(Open("socket://unit.hang:2000", 60000), INVALID_HANDLE_VALUE);
    canceller.join();
    EndCancellable();
    EXPECT_EQ(OpenFailure(), 0);
    EXPECT_EQ(Hanging.load(), 2);
    // The resolvers left behind finish and free their records (under the
    // address sanitizer a leak would show).
    LetGo = true;
    for (int i = 0; i < 300 && Hanging.load() != 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(Hanging.load(), 0);
}

TEST(NetTransport, ManyConnectionsAtOnceAndAClosedHandleStaysInvalid) {
    // A listener that never accepts: its backlog completes the connections.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 64), 0);
    socklen_t length = sizeof a;
    getsockname(listener, reinterpret_cast<sockaddr *>(&a), &length);
    const std::string url = "socket://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    std::vector<HANDLE> handles;
    for (int i = 0; i < 24; ++i) {
        handles.push_back(Open(url));
        ASSERT_NE(handles.back(), INVALID_HANDLE_VALUE) << i;
    }
    for (std::size_t i = 1; i < handles.size(); ++i) {
        EXPECT_NE(handles[i], handles[i - 1]);
    }
    const HANDLE closed = handles[3];
    ASSERT_TRUE(CloseHandle(closed));
    handles[3] = Open(url);
    ASSERT_NE(handles[3], INVALID_HANDLE_VALUE);
    EXPECT_NE(handles[3], closed);
    COMMTIMEOUTS t{};
    EXPECT_FALSE(GetCommTimeouts(closed, &t));
    EXPECT_FALSE(CloseHandle(closed));
    EXPECT_TRUE(GetCommTimeouts(handles[3], &t));
    for (HANDLE h : handles) {
        EXPECT_TRUE(CloseHandle(h));
    }
    close(listener);
}

TEST(NetTransport, MalformedNamesOpenNothing) {
    const struct {
        const char *name;
        std::int32_t code;
    } cases[] = {
        {"socket://127.0.0.1", VEL_ERR_NET_PORT},
        {"socket://127.0.0.1:0", VEL_ERR_NET_PORT},
        {"socket://:1", VEL_ERR_NET_URL},
        {"http://127.0.0.1:80", VEL_ERR_NET_SCHEME},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Open(c.name), INVALID_HANDLE_VALUE) << c.name;
        EXPECT_EQ(OpenFailure(), c.code) << c.name;
    }
}

} // namespace
