// A fixture for tests on the simulated line: a fresh line, known reply timeout
// and retry count, every trace line captured, and a helper to open the port.
#ifndef VELLINK_TESTS_SIM_FIXTURE_H
#define VELLINK_TESTS_SIM_FIXTURE_H

#include "sim/sim.h"
#include "vellink.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

class SimTest : public ::testing::Test {
  protected:
    void SetUp() override {
        VelClose();
        sim::Reset();
        VelSetTimeOut(100);
        VelRetry(1);
        traces.clear();
        traceAt.clear();
        VelSetTraceHook(&SimTest::Capture, this);
    }

    void TearDown() override {
        VelSetTraceHook(nullptr, nullptr);
        VelClose();
        sim::Reset();
    }

    // Opens COM1 at 9600 8N1 and forgets the calls that took.
    void OpenPort(VelPortSettings settings = {0, 0, 0, 0, 0}) {
        ASSERT_EQ(VelOpen(&settings), 0) << sim::DescribeLog();
        sim::ClearLog();
        traces.clear();
        traceAt.clear();
    }

    bool Traced(const std::string &line) const {
        for (const auto &t : traces) {
            if (t == line) {
                return true;
            }
        }
        return false;
    }

    std::vector<std::string> traces;
    // For each trace line, how many platform calls the log held when it came:
    // tells which call a line followed.
    std::vector<std::size_t> traceAt;

  private:
    static void VEL_CALL Capture(const char *line, void *context) {
        auto *self = static_cast<SimTest *>(context);
        self->traces.emplace_back(line);
        self->traceAt.push_back(sim::Log().size());
    }
};

#endif
