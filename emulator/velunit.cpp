// velunit: plays the measuring unit on a pseudo-terminal (or an existing
// serial device), so that the library and velctl can be run against a unit on
// a machine without one.
//
// The program's pieces: velunit_options (the command line), velunit_line (the
// pseudo-terminal or device, set raw), velunit_server (the loop that serves
// one line with one UnitModel), and here the start: one unit in this thread,
// or several on threads of their own.
#include "unit_model.h"
#include "velunit_line.h"
#include "velunit_options.h"
#include "velunit_server.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace velunit {
namespace {

// --count N: N units, each a Server on a thread of its own with its own
// pseudo-terminal and model. This thread takes the signals and tells the
// units to stop through one eventfd that they all watch.
int RunUnits(const Options &o) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigprocmask(SIG_BLOCK, &signals, nullptr); // inherited by the units' threads
    const int sigFd = signalfd(-1, &signals, SFD_CLOEXEC);
    const int stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (sigFd < 0 || stopFd < 0) {
        Die(std::string("signalfd/eventfd: ") + std::strerror(errno));
    }
    std::vector<std::unique_ptr<Server>> servers;
    std::vector<int> fds;
    for (long i = 0; i < o.count; ++i) {
        std::string path;
        const int fd = MakePty(o, o.link.empty() ? "" : o.link + std::to_string(i + 1), path);
        fds.push_back(fd);
        servers.push_back(std::make_unique<Server>(o, fd, path, true));
        std::printf("%s\n", path.c_str());
    }
    std::fflush(stdout);
    std::atomic<long> running{o.count};
    std::vector<std::thread> threads;
    for (auto &server : servers) {
        threads.emplace_back([&server, stopFd, &running] {
            server->Run(stopFd);
            running.fetch_sub(1);
        });
    }
    // Until a signal, or until every unit has ended (--once).
    while (running.load() > 0) {
        pollfd entry{sigFd, POLLIN, 0};
        if (poll(&entry, 1, 200) == 1) {
            signalfd_siginfo info{};
            if (read(sigFd, &info, sizeof info) > 0) {
                break;
            }
        }
    }
    const std::uint64_t one = 1;
    if (write(stopFd, &one, sizeof one) < 0) {
        Die(std::string("eventfd: ") + std::strerror(errno));
    }
    for (auto &t : threads) {
        t.join();
    }
    for (const int fd : fds) {
        close(fd);
    }
    close(stopFd);
    close(sigFd);
    RemoveLink();
    return 0;
}

} // namespace
} // namespace velunit

int main(int argc, char **argv) {
    velunit::Options o = velunit::ParseOptions(argc, argv);
    if (!o.writeSor.empty()) {
        const velunit::UnitModel unit(o.unit);
        const velunit::Bytes &file = unit.measurementFile();
        std::ofstream out(o.writeSor, std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()),
                  static_cast<std::streamsize>(file.size()));
        out.close();
        if (!out) {
            velunit::Die("cannot write " + o.writeSor);
        }
        return 0;
    }
    std::signal(SIGPIPE, SIG_IGN);

    if (o.count > 1) {
        return velunit::RunUnits(o);
    }
    int fd = -1;
    std::string path;
    if (o.pty) {
        fd = velunit::MakePty(o, o.link, path);
    } else {
        fd = velunit::OpenDevice(o);
        path = o.device;
    }
    const int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);

    const bool isPty = o.pty;
    velunit::Server server(std::move(o), fd, path, isPty);
    const int result = server.Run();
    close(fd);
    velunit::RemoveLink();
    return result;
}
