// The stream observer as the stream-drawer plug-ins see it: they include
// this header alone and bind makeStreamObserver to scenewatch's at load time,
// so keep its signature and its default visibility.
//
//   std::unique_ptr<ovk::StreamObserver> observer = ovk::StreamObserverFactory().makeStreamObserver(1);
//   observer->getRotation();  // degrees
#pragma once

#include <memory>

#include "ovk/Resolution.h"

namespace ovk {

class StreamObserver {
 public:
  virtual ~StreamObserver() = default;
  virtual int getRotation() const = 0;
  virtual Resolution getResolution() const = 0;
  virtual bool isMirrored() const = 0;
};

class StreamObserverFactory {
 public:
  [[gnu::visibility("default")]] std::unique_ptr<StreamObserver> makeStreamObserver(int channel) const;
};

}  // namespace ovk
