// The camera services trackmerge reads, each behind a small interface so the
// inputs depend on the interface only: the rotation of a video channel, the
// feature flags and the state of a systemd unit. Dbus/DbusClients.h holds
// the D-Bus implementations.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace trackmerge {

class VideoRotation {
 public:
  virtual ~VideoRotation() = default;
  // The channel's rotation in degrees, as the service reports it.
  virtual int getRotation() = 0;
};

class VideoRotationFactory {
 public:
  virtual ~VideoRotationFactory() = default;
  virtual std::unique_ptr<VideoRotation> create(int channel) = 0;
};

class FeatureFlag {
 public:
  virtual ~FeatureFlag() = default;
  // False for a flag that was not asked for.
  virtual bool isEnabled(const std::string& name) = 0;
};

class SystemdUnit {
 public:
  virtual ~SystemdUnit() = default;
  virtual std::string getState() = 0;
};

class SystemdUnitFactory {
 public:
  virtual ~SystemdUnitFactory() = default;
  using ChangeCallback = std::function<void(const std::string& state)>;
  virtual std::unique_ptr<SystemdUnit> create(const std::string& unitName, ChangeCallback callback) = 0;
};

}  // namespace trackmerge
