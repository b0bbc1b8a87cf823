#pragma once

// Stand-ins for the desktop probes, for tests, the screenshot renderer and
// the self test: each answers what it was last told.

#include "Model/Probes.h"

namespace hc::app {

class FakeNetworkProbe : public NetworkProbe {
  public:
    using NetworkProbe::NetworkProbe;
    NetworkPath current() const override { return path_; }
    void start() override { started_ = true; }
    bool started() const { return started_; }
    // Takes the new path and reports it (also when it did not change, as a
    // path monitor does).
    void set(NetworkPath path) {
        path_ = path;
        emit changed(path);
    }

  private:
    NetworkPath path_;
    bool started_ = false;
};

class FakePowerProbe : public PowerProbe {
  public:
    bool onBattery() const override { return battery; }
    bool battery = false;
};

class FakeDiskProbe : public DiskProbe {
  public:
    DiskInfo current() const override { return info; }
    DiskInfo info{500000000000, 200000000000};
};

}  // namespace hc::app
