// The result-to-message table: the same number means different things from
// different operations, and each class of failure has its own exit status.
#include "cli.h"
#include "messages.h"

#include "vellink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velctl {
namespace {

MessageContext Linux() {
    MessageContext c;
    c.portName = "COM1";
    c.device = "/dev/ttyUSB0";
    c.file = "trace.sor";
    c.capacity = 4096;
    c.line = "115200 8E1";
    return c;
}

struct Case {
    Operation operation;
    std::int32_t result;
    MessageContext context;
    int exitStatus;
    std::vector<const char *> says; // parts of the message, all present
};

TEST(Describe, TableOfCases) {
    MessageContext missing = Linux();
    missing.deviceMissing = true;
    MessageContext windows = Linux();
    windows.device = "";
    MessageContext com2 = Linux();
    com2.portName = "COM2";
    com2.deviceMissing = true;
    // A device named by its path: no variable to point elsewhere.
    MessageContext path = Linux();
    path.portName = "/dev/ttyUSB3";
    path.device = "/dev/ttyUSB3";
    path.deviceMissing = true;
    MessageContext fullCapacity = Linux();
    fullCapacity.capacity = MAX_BLOCK_CAPACITY;
    MessageContext diagnosed = Linux();
    diagnosed.device = "/dev/ttyS0";
    diagnosed.defaultDevice = true;
    diagnosed.openProblem = "permission denied: ...";
    MessageContext network = Linux();
    network.device = "rfc2217://unit7:2217";
    MessageContext refusedFile = Linux();
    refusedFile.unitError = 3;
    MessageContext silent = Linux();
    silent.timeoutMs = 2000;
    silent.events.silences = 5;
    MessageContext silentCommand = silent;
    silentCommand.retries = 2;
    MessageContext lineErrors = Linux();
    lineErrors.events.lineErrors = 2;
    lineErrors.events.silences = 1;
    MessageContext garbled = Linux();
    garbled.events.garbled = 1;
    MessageContext naked = Linux();
    naked.events.unitNaks = 3;
    // A read of the port failed, and the exchange then found no frame: the
    // port's failure is the cause, not the line's settings.
    MessageContext portFailed = garbled;
    portFailed.events.portFailures = 1;
    MessageContext connectionBroke = portFailed;
    connectionBroke.portName = "socket://rack7:4001";
    connectionBroke.device = "socket://rack7:4001";
    MessageContext wrongKindQuery = Linux();
    wrongKindQuery.timeoutMs = 2000;
    wrongKindQuery.text = "EVENT?";
    MessageContext wrongKindCommand = wrongKindQuery;
    wrongKindCommand.text = "MED 0";
    MessageContext pythonQuery = wrongKindQuery;
    pythonQuery.frontend = Frontend::Python;
    MessageContext refused65534 = Linux();
    refused65534.unitError = 65534;

    const Case cases[] = {
        // Success is silent whatever the operation.
        {Operation::Open, DONE, Linux(), EXIT_OK, {}},
        {Operation::Download, DONE, Linux(), EXIT_OK, {}},
        // The port: its name, its device and why it may have failed.
        {Operation::Open,
         ERR_FAIL,
         Linux(),
         EXIT_PORT,
         {"cannot open COM1 (/dev/ttyUSB0): absent or in use by another program", "-1",
          "ERR_FAIL"}},
        {Operation::Open,
         ERR_FAIL,
         missing,
         EXIT_PORT,
         {"cannot open COM1 (/dev/ttyUSB0): no such device", "set VELLINK_COM1"}},
        {Operation::Open, ERR_FAIL, com2, EXIT_PORT, {"COM2", "VELLINK_COM2"}},
        {Operation::Open,
         ERR_FAIL,
         path,
         EXIT_PORT,
         {"cannot open /dev/ttyUSB3: no such device; name the adapter's device instead"}},
        {Operation::Open,
         ERR_PORT_NAME,
         path,
         EXIT_PORT,
         {"not a port name the library knows", "VEL_ERR_PORT_NAME"}},
        // A network port: each cause of its own, and where the server cannot
        // set the line, the way round it.
        {Operation::Open,
         VEL_ERR_NET_NAME,
         network,
         EXIT_PORT,
         {"cannot open COM1 (rfc2217://unit7:2217): the host name was not found",
          "VEL_ERR_NET_NAME"}},
        {Operation::Open, VEL_ERR_NET_REFUSED, network, EXIT_PORT, {"connection was refused"}},
        {Operation::Open, VEL_ERR_NET_UNREACHABLE, network, EXIT_PORT, {"cannot be reached"}},
        {Operation::Open, VEL_ERR_NET_TIMEOUT, network, EXIT_PORT, {"within the reply timeout"}},
        {Operation::Open, VEL_ERR_NET_RESET, network, EXIT_PORT, {"closed the connection"}},
        {Operation::Open, VEL_ERR_NET_PORT, network, EXIT_PORT, {"1..65535"}},
        {Operation::Open,
         VEL_ERR_NET_OPTION,
         network,
         EXIT_PORT,
         {"refused the COM-PORT-OPTION", "use socket://HOST:PORT"}},
        {Operation::Open,
         VEL_ERR_NET_BAUD,
         network,
         EXIT_PORT,
         {"refused the baud rate", "use socket://HOST:PORT", "VEL_ERR_NET_BAUD"}},
        {Operation::Open, VEL_ERR_NET_PARITY, network, EXIT_PORT, {"refused the parity"}},
        // The cause velctl found after the library's -1, and a default device.
        {Operation::Open,
         ERR_FAIL,
         diagnosed,
         EXIT_PORT,
         {"cannot open COM1 (/dev/ttyS0): permission denied: ...",
          "(VELLINK_COM1 is not set, so COM1 is /dev/ttyS0)", "ERR_FAIL"}},
        {Operation::Open, ERR_FAIL, windows, EXIT_PORT, {"cannot open COM1: absent"}},
        // A link failure of the command layer: what the line showed decides
        // what the message blames.
        {Operation::Reset,
         ERR_FAIL,
         silent,
         EXIT_LINK,
         {"no answer from the unit on COM1 (/dev/ttyUSB0) at 115200 8E1: nothing came back (1 "
          "attempt, 15 min with a reply timeout of 2000 ms)",
          "is the unit set to 115200 8E1 (at another speed it hears only noise", "null-modem",
          "ERR_FAIL"}},
        {Operation::Command,
         ERR_FAIL,
         silentCommand,
         EXIT_LINK,
         {"no answer from the unit", "nothing came back (2 attempts, 22 s with a reply timeout of "
                                     "2000 ms)"}},
        {Operation::Events, ERR_FAIL, silent, EXIT_LINK, {"no answer from the unit", "10 s"}},
        {Operation::Events,
         ERR_FAIL,
         diagnosed,
         EXIT_LINK,
         {"no answer from the unit on COM1 (/dev/ttyS0) at 115200 8E1 (VELLINK_COM1 is not set, "
          "so COM1 is /dev/ttyS0): "}},
        {Operation::FileRead,
         ERR_FAIL,
         lineErrors,
         EXIT_LINK,
         {"the port reported 2 line errors", "another speed or format (--baud, --parity, "
                                             "--stop), or the cable is damaged"}},
        {Operation::Query,
         ERR_FAIL,
         garbled,
         EXIT_LINK,
         {"no readable frame", "another speed or format (--baud"}},
        {Operation::Command,
         ERR_FAIL,
         naked,
         EXIT_LINK,
         {"refused what was sent as damaged (NAK)"}},
        {Operation::Wave,
         ERR_FAIL,
         portFailed,
         EXIT_LINK,
         {"no answer from the unit on COM1 (/dev/ttyUSB0)", "the port stopped working",
          "unplugged"}},
        {Operation::Wave,
         ERR_FAIL,
         connectionBroke,
         EXIT_LINK,
         {"no answer from the unit on socket://rack7:4001",
          "the connection to the device server broke during the call", "open the port again"}},
        // A whole block of the wrong kind: a query answered in several
        // blocks is no fault of the cable.
        {Operation::Command,
         ERR_FAIL,
         wrongKindQuery,
         EXIT_LINK,
         {"no usable answer", "more than one block (velctl query reads"}},
        {Operation::Command,
         ERR_FAIL,
         wrongKindCommand,
         EXIT_LINK,
         {"no usable answer", "another kind than an acknowledgement"}},
        {Operation::Command, ERR_FAIL, pythonQuery, EXIT_LINK, {"Unit.query()"}},
        {Operation::Download, ERR_FAIL, Linux(), EXIT_LINK, {"the transfer failed"}},
        // The unit's error block, as the library saw it, whatever the result.
        {Operation::Download,
         ERR_FAIL,
         refusedFile,
         EXIT_UNIT,
         {"the unit refused the file: error 3"}},
        {Operation::Command,
         ERR_FILE_OPEN,
         refused65534,
         EXIT_UNIT,
         {"the unit refused the command: error 65534"}},
        // Unit error numbers, positive or negative 16-bit.
        {Operation::Command, 12, Linux(), EXIT_UNIT, {"the unit refused the command: error 12"}},
        {Operation::Reset, 7, Linux(), EXIT_UNIT, {"the unit refused the reset: error 7"}},
        {Operation::Wave, 32767, Linux(), EXIT_UNIT, {"error 32767"}},
        {Operation::Query,
         -32768,
         Linux(),
         EXIT_UNIT,
         {"the unit refused the query: error -32768"}},
        {Operation::Download, 4, Linux(), EXIT_UNIT, {"the unit refused the file: error 4"}},
        {Operation::FileRead, 5, Linux(), EXIT_UNIT, {"measurement file: error 5"}},
        // -2 is a host file only where a host file is involved...
        {Operation::FileRead, ERR_FILE_OPEN, Linux(), EXIT_HOST_FILE, {"cannot create trace.sor"}},
        {Operation::Download,
         ERR_FILE_OPEN,
         Linux(),
         EXIT_HOST_FILE,
         {"cannot open trace.sor for reading", "ERR_FILE_OPEN"}},
        // ...and the unit's error 65534 elsewhere.
        {Operation::Command, ERR_FILE_OPEN, Linux(), EXIT_UNIT, {"error -2"}},
        {Operation::Download, ERR_FILE_READ, Linux(), EXIT_HOST_FILE, {"reading trace.sor"}},
        {Operation::Download, ERR_FILE_CLOSE, Linux(), EXIT_HOST_FILE, {"closing trace.sor"}},
        {Operation::FileRead,
         ERR_FILE_WRITE,
         Linux(),
         EXIT_HOST_FILE,
         {"writing trace.sor failed", "ERR_FILE_WRITE"}},
        {Operation::FileRead, ERR_FILE_CLOSE, Linux(), EXIT_HOST_FILE, {"closing trace.sor"}},
        // A download the unit stopped reporting on, at each stage.
        {Operation::Download, 1, Linux(), EXIT_INCOMPLETE, {"stopped reporting at stage 1 of 3"}},
        {Operation::Download, 3, Linux(), EXIT_INCOMPLETE, {"stage 3 of 3", "trace.sor"}},
        // But 1 from any other operation is the unit's error 1.
        {Operation::Command, 1, Linux(), EXIT_UNIT, {"error 1"}},
        // Answers larger than the capacity.
        {Operation::Query,
         ERR_NO_ROOM,
         Linux(),
         EXIT_NO_ROOM,
         {"larger than 4096 bytes", "raise --capacity", "ERR_NO_ROOM"}},
        {Operation::Wave, ERR_NO_ROOM, Linux(), EXIT_NO_ROOM, {"raise --capacity"}},
        {Operation::Events, ERR_NO_ROOM, fullCapacity, EXIT_NO_ROOM, {"larger than 8388608"}},
        // Raw bytes.
        {Operation::RawString,
         ERR_WRITE,
         Linux(),
         EXIT_LINK,
         {"writing to COM1 (/dev/ttyUSB0) failed", "ERR_WRITE"}},
        // What no operation of velctl's should see is named, not guessed at.
        {Operation::Open, ERR_FRAME, Linux(), EXIT_OTHER, {"unexpected", "-102", "ERR_FRAME"}},
        {Operation::RawString, ERR_FAIL, Linux(), EXIT_OTHER, {"unexpected"}},
        {Operation::Command, ERR_NO_ROOM, Linux(), EXIT_OTHER, {"unexpected", "-32769"}},
        {Operation::Events, 40000, Linux(), EXIT_OTHER, {"unexpected", "40000"}},
    };
    for (const Case &c : cases) {
        const Outcome outcome = Describe(c.operation, c.result, c.context);
        const std::string where = "operation " + std::to_string(static_cast<int>(c.operation)) +
                                  ", result " + std::to_string(c.result) + ": " + outcome.message;
        EXPECT_EQ(outcome.exitStatus, c.exitStatus) << where;
        EXPECT_EQ(outcome.message.empty(), c.exitStatus == EXIT_OK) << where;
        EXPECT_EQ(outcome.message.find('\n'), std::string::npos) << where;
        for (const char *part : c.says) {
            EXPECT_NE(outcome.message.find(part), std::string::npos)
                << where << "\nlacks: " << part;
        }
    }
}

// The worst cases the waiting line and the messages state, from the
// library's waits: 34.2 s was measured for a silent unit at the old
// defaults (2000 ms, 3 attempts).
TEST(SilentWaitMs, TheLibrarysWaits) {
    EXPECT_EQ(SilentWaitMs(Operation::Command, 2000, 3), 3 * 5 * 2001 + 2 * 2100);
    EXPECT_EQ(SilentWaitMs(Operation::Command, 2000, 2), 2 * 5 * 2001 + 2100);
    EXPECT_EQ(SilentWaitMs(Operation::Command, 2000, 0), 5 * 2001) << "one attempt";
    EXPECT_EQ(SilentWaitMs(Operation::Command, 60000, 2), 2 * 5 * 60001 + 10100)
        << "the quiet wait is bounded";
    EXPECT_EQ(SilentWaitMs(Operation::Events, 2000, 5), 5 * 2001) << "no retries";
    EXPECT_EQ(SilentWaitMs(Operation::FileRead, 1000, 5), 5 * 1001);
    EXPECT_EQ(SilentWaitMs(Operation::Reset, 2000, 2), 2 * 2001 + 3 * 300001);
    EXPECT_EQ(SilentWaitMs(Operation::Query, -1, 1), 5 * (4294967295LL + 1))
        << "a negative timeout is taken unsigned";
}

// The trace texts of the library by kind.
TEST(NoteTrace, KindsOfLineEvents) {
    LineEvents events;
    for (const char *line : {"STX ret is TIMEOUT",
                             "VelSendData()..ACK Error ga 'Saisou' de "
                             "sukuwareruka?",
                             "FRAME      (READ=1/1)", "PARITY     (READ=0/3)",
                             "VelSendData() NOT ACK/NAK DATA=ffffff80", " BCC bcc isn't match",
                             "VelSendData() NAK RCV SAISOU=1", "YOMENAI TABUN TimeOut  (READ=0/1)",
                             " WaitErr Send NAK", "ReadFile() FAIL ERROR", "WriteFile ret=FAIL",
                             "VelSendData() WriteFile Error", "WriteFile NAKSENDERR"}) {
        NoteTrace(events, line);
    }
    EXPECT_EQ(events.silences, 2);
    EXPECT_EQ(events.lineErrors, 2);
    EXPECT_EQ(events.garbled, 2);
    EXPECT_EQ(events.unitNaks, 1);
    EXPECT_EQ(events.portFailures, 3);
}

} // namespace
} // namespace velctl
