// The port listing: on Linux against a small sysfs and /dev tree of the
// test's own (a USB adapter, an on-board UART that is the console, a UART
// slot without a chip) and a real pseudo-terminal that the test holds open;
// on Windows against the system's serial-port registry key (run under Wine).
#include "ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace velctl {
namespace {

namespace fs = std::filesystem;

// The result points into the caller's vector, so it holds only while that vector lives unchanged.
// The path must match exactly; with no match the result is null, which callers check with
// ASSERT_NE before reading fields.
const PortInfo *Find(const std::vector<PortInfo> &ports, const std::string &device) {
    const auto it = std::find_if(ports.begin(), ports.end(),
                                 [&](const PortInfo &port) { return port.device == device; });
    return it == ports.end() ? nullptr : &*it;
}

#if !defined(_WIN32)

// Missing parent directories are made first, so the tree can be written in any order. The text
// gets a newline after it, as sysfs attributes have, so a reader has to strip it before comparing.
void Write(const fs::path &path, const std::string &text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text << "\n";
}

// The target is stored as given and is not looked up here: a relative one counts from the link's
// own directory, not from the working directory.
void Link(const fs::path &target, const fs::path &link) {
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);
}

// Each test gets a fresh tree and passes sources_ to ListPorts in place of the system's /sys, /dev
// and environment. Variables are set by filling env_ before the call.
class PortsTree : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes that run side by side out of each other's trees;
        // whatever an earlier run left under the same name is removed first.
        root_ = fs::temp_directory_path() / ("velctl-ports-" + std::to_string(getpid()));
        fs::remove_all(root_);
        const fs::path sys = root_ / "sys";
        const fs::path dev = root_ / "dev";
        // A USB adapter: the USB device, its interface, the serial port.
        const fs::path usb = sys / "devices/pci0000:00/usb1/1-1";
        Write(usb / "idVendor", "0403");
        Write(usb / "idProduct", "6001");
        Write(usb / "manufacturer", "FTDI");
        Write(usb / "product", "FT232R USB UART");
        Write(usb / "serial", "A50285BI");
        // The port's directory lies two levels below the one with idVendor and the other USB
        // attributes, so the listing has to climb from the port's device link to find them.
        const fs::path usbPort = usb / "1-1:1.0/ttyUSB0";
        fs::create_directories(usbPort);
        fs::create_directories(sys / "bus/usb-serial/drivers/ftdi_sio");
        // The driver's name is not in any file: it is the last part of this link's target, here
        // ftdi_sio.
        Link(sys / "bus/usb-serial/drivers/ftdi_sio", usbPort / "driver");
        Link(usbPort, sys / "class/tty/ttyUSB0/device");
        // An on-board UART, the console; a UART slot with no chip; a
        // virtual console, which has no device.
        fs::create_directories(sys / "devices/pnp0/00:01");
        Link(sys / "devices/pnp0/00:01", sys / "class/tty/ttyS0/device");
        // Type 4 is what the listing shows as 16550A; with the port file below, the detail reads
        // "16550A at 0x3F8".
        Write(sys / "class/tty/ttyS0/type", "4");
        Write(sys / "class/tty/ttyS0/port", "0x3F8");
        fs::create_directories(sys / "devices/platform/serial8250");
        Link(sys / "devices/platform/serial8250", sys / "class/tty/ttyS1/device");
        // Type 0 marks the slot without a chip, which keeps ttyS1 out of the listing though it has
        // a device link.
        Write(sys / "class/tty/ttyS1/type", "0");
        fs::create_directories(sys / "class/tty/tty0");
        // Two consoles on one line: the reader must split it at the space to find ttyS0.
        Write(sys / "class/tty/console/active", "tty0 ttyS0");
        // The devices and a stable name.
        Write(dev / "ttyUSB0", "");
        Write(dev / "ttyS0", "");
        byId_ = dev / "serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0";
        // Counted from dev/serial/by-id, two levels up is dev, so the link leads to dev/ttyUSB0.
        Link("../../ttyUSB0", byId_);

        sources_.sys = sys.string();
        sources_.dev = dev.string();
        // The lookup runs at each call and sees what env_ holds then, so a test may change
        // variables between two listings. A name that is not set reads as an empty string.
        sources_.env = [this](const std::string &name) {
            const auto it = env_.find(name);
            return it == env_.end() ? std::string() : it->second;
        };
    }
    // Links are removed as links, not followed, so nothing outside root_ is touched.
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
    fs::path byId_;
    PortSources sources_;
    std::map<std::string, std::string> env_;
};

TEST_F(PortsTree, EveryKindWithItsDetails) {
    // COM1 is given as the by-id link, not as the device, so the listing must resolve the link to
    // put COM1 on ttyUSB0.
    env_["VELLINK_COM1"] = byId_.string();
    const std::vector<PortInfo> ports = ListPorts(sources_);
    // Only ttyUSB0 and ttyS0 remain: ttyS1 has no chip and tty0 no device.
    ASSERT_EQ(ports.size(), 2u) << PortsText(ports);

    const PortInfo *usb = Find(ports, sources_.dev + "/ttyUSB0");
    ASSERT_NE(usb, nullptr) << PortsText(ports);
    EXPECT_EQ(usb->kind, PortKind::Usb);
    EXPECT_EQ(usb->usbId, "0403:6001");
    EXPECT_EQ(usb->maker, "FTDI");
    EXPECT_EQ(usb->product, "FT232R USB UART");
    EXPECT_EQ(usb->serial, "A50285BI");
    EXPECT_EQ(usb->driver, "ftdi_sio");
    // The same name arrives twice, from the by-id directory and from VELLINK_COM1.
    EXPECT_EQ(usb->names, std::vector<std::string>{byId_.string()}) << "named once";
    EXPECT_EQ(usb->com, std::vector<std::string>{"COM1"}) << "COM1 through its by-id name";
    EXPECT_FALSE(usb->console);

    const PortInfo *uart = Find(ports, sources_.dev + "/ttyS0");
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->kind, PortKind::Uart);
    EXPECT_EQ(uart->detail, "16550A at 0x3F8");
    EXPECT_TRUE(uart->console);
    EXPECT_TRUE(uart->inUse) << "the console is in use";
    // ttyS0 is COM1 only by default; a set variable takes the name away from it.
    EXPECT_TRUE(uart->com.empty()) << "COM1 is the adapter now";

    const std::string text = PortsText(ports);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << "a header, one a line:\n" << text;
    EXPECT_EQ(text.rfind("DEVICE ", 0), 0u) << text;
    // The columns line up under the header's words.
    const std::size_t header = text.find('\n');
    // The by-id path has serial/by-id between dev and ttyUSB0, so this finds the device column,
    // the start of the adapter's line.
    const std::size_t usbLine = text.find(sources_.dev + "/ttyUSB0");
    ASSERT_NE(usbLine, std::string::npos) << text;
    // Gives a word's offset from the start of its line, so that a heading and the value under it
    // can be compared.
    const auto column = [&](std::size_t line, const std::string &word) {
        const std::size_t at = text.find(word, line);
        return at == std::string::npos ? at : at - line;
    };
    EXPECT_EQ(column(0, "PORT"), column(usbLine, "COM1")) << text;
    EXPECT_EQ(column(0, "KIND"), column(usbLine, "USB adapter 0403:6001 (FTDI, FT232R USB UART, "
                                                 "serial A50285BI)"))
        << text;
    EXPECT_EQ(column(0, "USE"), column(usbLine, "free")) << text;
    EXPECT_EQ(column(0, "STABLE NAMES"), column(usbLine, byId_.string())) << text;
    EXPECT_LT(header, usbLine);
    EXPECT_NE(text.find("in use as the system console"), std::string::npos) << text;

    const std::string json = PortsJson(ports);
    EXPECT_NE(json.find("\"usb_id\": \"0403:6001\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"com\": [\"COM1\"]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"console\": true"), std::string::npos) << json;
    EXPECT_EQ(json.back(), '\n');
}

TEST_F(PortsTree, DefaultComNamesAndMissingDevices) {
    // Unset: COM1 is ttyS0 (here), COM2 ttyS1, absent and so not listed.
    const std::vector<PortInfo> plain = ListPorts(sources_);
    const PortInfo *uart = Find(plain, sources_.dev + "/ttyS0");
    ASSERT_NE(uart, nullptr);
    EXPECT_EQ(uart->com, std::vector<std::string>{"COM1"});
    EXPECT_EQ(plain.size(), 2u) << PortsText(plain);

    // A device named that is not there is listed as missing.
    env_["VELLINK_COM2"] = (root_ / "dev/ttyUSB7").string();
    const std::vector<PortInfo> ports = ListPorts(sources_);
    const PortInfo *missing = Find(ports, env_["VELLINK_COM2"]);
    ASSERT_NE(missing, nullptr) << PortsText(ports);
    EXPECT_EQ(missing->kind, PortKind::Missing);
    EXPECT_EQ(missing->com, std::vector<std::string>{"COM2"});
    // The names come joined by a comma and a space, ttyS0 before ttyUSB0, without ttyUSB7.
    EXPECT_EQ(PortNames(ports), sources_.dev + "/ttyS0, " + sources_.dev + "/ttyUSB0")
        << "a missing device is no port there is";
}

TEST_F(PortsTree, APseudoTerminalAndWhoHoldsIt) {
    // O_NOCTTY keeps the terminal from becoming the controlling terminal of the test process.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    // The slave side can be opened only after grantpt and unlockpt.
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    // ptsname returns a static buffer that a later call may overwrite, hence the copy into a
    // string.
    const std::string slave = ptsname(master);
    // This open descriptor makes the test itself a user of the port, so it has to stay open until
    // ListPorts has run.
    const int held = open(slave.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(held, 0);
    // The slave lies outside the test's own dev directory; naming it as COM2 brings it into the
    // listing.
    env_["VELLINK_COM2"] = slave;

    const std::vector<PortInfo> ports = ListPorts(sources_);
    const PortInfo *pty = Find(ports, slave);
    ASSERT_NE(pty, nullptr) << PortsText(ports);
    EXPECT_EQ(pty->kind, PortKind::Pty);
    EXPECT_EQ(pty->com, std::vector<std::string>{"COM2"});
    EXPECT_TRUE(pty->inUse);
    // Looked up by process id, as the list of users may hold others and its order is not relied
    // on.
    const auto self = std::find_if(pty->users.begin(), pty->users.end(),
                                   [](const PortUser &user) { return user.pid == getpid(); });
    ASSERT_NE(self, pty->users.end()) << PortsText(ports);
    EXPECT_FALSE(self->command.empty());
    EXPECT_NE(PortsText(ports).find("in use by " + self->command + " (pid " +
                                    std::to_string(getpid()) + ")"),
              std::string::npos)
        << PortsText(ports);

    close(held);
    close(master);
}

#else

// The registry key that Windows (and Wine) keep of the serial ports, with
// a port of the test's own added for the time of the test.
TEST(PortsRegistry, ListsTheSerialCommKey) {
    HKEY key = nullptr;
    DWORD disposition = 0;
    // Opens the key if it exists and creates it otherwise; a key created here is volatile, so it
    // does not outlast the running system.
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE, nullptr, &key,
                              &disposition),
              ERROR_SUCCESS);
    const char name[] = "\\Device\\VCP7";
    const char com[] = "COM97";
    // The value's name is the driver's device and its data the port's name. sizeof counts the
    // closing NUL, as REG_SZ data needs: 6 bytes for COM97.
    ASSERT_EQ(RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(com), sizeof com),
              ERROR_SUCCESS);

    const std::vector<PortInfo> ports = ListPorts(SystemPortSources());
    // Removed before the first check on the listing, since a failed ASSERT returns at once and
    // would leave the value in the registry.
    RegDeleteValueA(key, name);
    RegCloseKey(key);

    const PortInfo *port = Find(ports, "COM97");
    ASSERT_NE(port, nullptr) << PortsText(ports);
    EXPECT_EQ(port->driver, name);
    EXPECT_EQ(port->kind, PortKind::Usb) << "a virtual COM port driver";
    EXPECT_FALSE(port->inUseKnown) << "Windows does not tell";
    EXPECT_TRUE(port->com.empty());
    EXPECT_NE(PortsText(ports).find("COM97"), std::string::npos);
    EXPECT_NE(PortsJson(ports).find("\"device\": \"COM97\""), std::string::npos);
}

#endif

} // namespace
} // namespace velctl
