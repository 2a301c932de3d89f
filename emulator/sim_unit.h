// The emulated unit on the simulated line: the model becomes the line's peer,
// so that the library can be run against a whole unit with no real time
// passing.
//
//   velunit::SimUnit unit;       // or SimUnit unit(config)
//   unit.Attach();               // after sim::Reset(), which forgets the peer
//   VelOpen(...); VelGetEventData(...);
//   unit.model().counters() ...
//
// Every WriteFile of the library reaches UnitModel::OnHostBytes at sim::Now();
// what the model sends is scheduled on the line at the times it gives, byte by
// byte when its output is paced. The simulated line runs the peer only when the
// library writes, so the model's timers (UnitModel::Tick) do not run here: a
// block the host never answers just waits, and the unit recovers through the
// host's NAKs, as the host's receiver answers every block it waits for.
//
// Header-only, for test programs that link the simulated line and
// velunit_model.
#ifndef VELUNIT_SIM_UNIT_H
#define VELUNIT_SIM_UNIT_H

#include "sim/sim.h"
#include "unit_model.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace velunit {

class SimUnit {
  public:
    explicit SimUnit(UnitConfig config = {}) : model_(std::move(config)) {}
    ~SimUnit() { Detach(); }
    SimUnit(const SimUnit &) = delete;
    SimUnit &operator=(const SimUnit &) = delete;

    // Makes the model the simulated line's peer.
    void Attach() {
        sim::SetPeer([this](const std::uint8_t *data, std::size_t size) { OnWrite(data, size); });
        attached_ = true;
    }

    void Detach() {
        if (attached_) {
            sim::SetPeer(nullptr);
            attached_ = false;
        }
    }

    UnitModel &model() { return model_; }

    // Everything the unit has put on the line, in order.
    const Bytes &sent() const { return sent_; }

  private:
    void OnWrite(const std::uint8_t *data, std::size_t size) {
        std::vector<Output> out;
        model_.OnHostBytes(sim::Now(), data, size, out);
        for (const Output &o : out) {
            Schedule(o);
        }
    }

    // Byte i of a paced run arrives when it has gone over the line, at
    // delay + (i + 1) * msPerByte; bytes that fall in the same millisecond go
    // in one delivery.
    void Schedule(const Output &o) {
        sent_.insert(sent_.end(), o.bytes.begin(), o.bytes.end());
        if (o.msPerByte <= 0) {
            sim::Deliver(o.bytes, o.delayMs);
            return;
        }
        std::vector<std::uint8_t> run;
        std::uint64_t runAt = 0;
        for (std::size_t i = 0; i < o.bytes.size(); ++i) {
            const auto at = o.delayMs + static_cast<std::uint64_t>(
                                            std::llround(static_cast<double>(i + 1) * o.msPerByte));
            if (!run.empty() && at != runAt) {
                sim::Deliver(run, runAt);
                run.clear();
            }
            runAt = at;
            run.push_back(o.bytes[i]);
        }
        if (!run.empty()) {
            sim::Deliver(run, runAt);
        }
    }

    UnitModel model_;
    Bytes sent_;
    bool attached_ = false;
};

} // namespace velunit

#endif
