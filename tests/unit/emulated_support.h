// The command-layer tests' fixture with the emulated unit on the line.
#ifndef VELLINK_TESTS_EMULATED_SUPPORT_H
#define VELLINK_TESTS_EMULATED_SUPPORT_H

#include "unit_support.h"

#include "sim_unit.h"
#include "synthetic.h"
#include "unit_model.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace emulatedtest {

using unitlayer::Bytes;
using unitlayer::kReplyMs;

// The frames the unit took, as (type, data) pairs.
struct Taken {
    int type;
    Bytes data;
    bool operator==(const Taken &o) const { return type == o.type && data == o.data; }
};

inline std::ostream &operator<<(std::ostream &os, const Taken &t) {
    return os << "{type " << t.type << ", " << t.data.size() << " bytes}";
}

inline Taken T(int type, const std::string &text = "") {
    return Taken{type, unitlayer::Text(text)};
}

class EmulatedUnit : public unitlayer::CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        Start();
    }
    void TearDown() override {
        unit_.reset();
        CommandTest::TearDown();
    }

    // A unit of the given make on the line, in place of the one there.
    void Start(velunit::UnitConfig config = {}) {
        unit_.reset();
        unit_ = std::make_unique<velunit::SimUnit>(std::move(config));
        unit_->Attach();
    }

    // A fresh line and a fresh unit of the given make, the port open again:
    // for comparing two runs of the same exchange.
    void Fresh(velunit::UnitConfig config = {}) {
        unit_.reset();
        VelClose();
        sim::Reset();
        VelSetTimeOut(kReplyMs);
        OpenPort();
        sim::SetCallBudget(2000000);
        Start(std::move(config));
    }

    velunit::UnitModel &model() { return unit_->model(); }

    std::vector<Taken> taken() {
        std::vector<Taken> out;
        for (const auto &f : model().received()) {
            out.push_back(Taken{f.type, f.data});
        }
        return out;
    }

    std::size_t TakenOf(int type) {
        std::size_t n = 0;
        for (const auto &f : model().received()) {
            n += f.type == type ? 1 : 0;
        }
        return n;
    }

    std::unique_ptr<velunit::SimUnit> unit_;
};

} // namespace emulatedtest

#endif
