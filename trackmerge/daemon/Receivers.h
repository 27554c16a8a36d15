// The daemon's receivers with their types and dependencies. Those whose work
// lives elsewhere are placeholders that do nothing yet: registration,
// delivery order and start and stop propagation are already real for them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/ServiceClients.h"
#include "trackmerge/daemon/TestHooks.h"

// Does no work; writes its starts, stops and release to the test journal.
template <typename Base = MessageReceiver>
class PlaceholderReceiver : public Base {
 public:
  PlaceholderReceiver(std::string name, std::vector<ReceiverType> dependencies)
      : name_(std::move(name)), dependencies_(std::move(dependencies)) {}
  ~PlaceholderReceiver() override { testhooks::journal("release " + name_); }

  std::vector<ReceiverType> dependencies() const override { return dependencies_; }
  void onStart(int channel) override {
    testhooks::journal("start " + name_ + " " + std::to_string(channel));
    testhooks::onStart(name_);
  }
  void onStop(int channel) override { testhooks::journal("stop " + name_ + " " + std::to_string(channel)); }
  void receive(const std::shared_ptr<Message>&) override {}
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  std::vector<ReceiverType> dependencies_;
};

class VodChannelAdapter : public PlaceholderReceiver<> {
 public:
  VodChannelAdapter(const std::vector<std::string>&, std::shared_ptr<VideoRotationFactory>)
      : PlaceholderReceiver("VodChannelAdapter", {}) {}
};

class KinetChannelAdapter : public PlaceholderReceiver<> {
 public:
  KinetChannelAdapter(int, std::shared_ptr<VideoRotationFactory>) : PlaceholderReceiver("KinetChannelAdapter", {}) {}
};

class FsrcAdapter : public PlaceholderReceiver<> {
 public:
  FsrcAdapter(bool, const std::map<int, int>&, bool) : PlaceholderReceiver("FsrcAdapter", {}) {}
};

class NN_FusionChannelAdapter : public PlaceholderReceiver<FusionAdapter> {
 public:
  NN_FusionChannelAdapter()
      : PlaceholderReceiver("NN_FusionChannelAdapter", {typeid(VodChannelAdapter), typeid(KinetChannelAdapter)}) {}
};

class SnapshotAdapter : public PlaceholderReceiver<> {
 public:
  SnapshotAdapter(bool, bool, bool)
      : PlaceholderReceiver("SnapshotAdapter", {typeid(FusionAdapter), typeid(FsrcAdapter)}) {}
};

class FusedOutputAdapterVLT : public PlaceholderReceiver<> {
 public:
  FusedOutputAdapterVLT(const std::vector<int>&, bool, bool)
      : PlaceholderReceiver("FusedOutputAdapterVLT", {typeid(SnapshotAdapter)}) {}
};

class FusedOutputAdapterKSE : public PlaceholderReceiver<> {
 public:
  FusedOutputAdapterKSE(const std::vector<int>&, bool, bool)
      : PlaceholderReceiver("FusedOutputAdapterKSE", {typeid(SnapshotAdapter)}) {}
};

class SdcardOutputAdapter : public PlaceholderReceiver<> {
 public:
  explicit SdcardOutputAdapter(bool) : PlaceholderReceiver("SdcardOutputAdapter", {typeid(FusionAdapter)}) {}
};

class IDDAdapter : public PlaceholderReceiver<> {
 public:
  IDDAdapter() : PlaceholderReceiver("IDDAdapter", {}) {}
};

using TimeFormatter = std::function<std::string(int64_t)>;
using IdGenerator = std::function<std::string()>;

class SelectedMetadataAdapter : public PlaceholderReceiver<> {
 public:
  SelectedMetadataAdapter(bool, bool, TimeFormatter, IdGenerator)
      : PlaceholderReceiver("SelectedMetadataAdapter", {typeid(SnapshotAdapter)}) {}
};

class SelectedMetadataSocketOutputAdapter : public PlaceholderReceiver<> {
 public:
  explicit SelectedMetadataSocketOutputAdapter(const std::vector<int>&)
      : PlaceholderReceiver("SelectedMetadataSocketOutputAdapter", {typeid(SelectedMetadataAdapter)}) {}
};

class SelectedMetadataBrokerOutputAdapter : public PlaceholderReceiver<> {
 public:
  explicit SelectedMetadataBrokerOutputAdapter(const std::vector<int>&)
      : PlaceholderReceiver("SelectedMetadataBrokerOutputAdapter", {typeid(SelectedMetadataAdapter)}) {}
};

class SelectedMetadataRtspBrokerOutputAdapter : public PlaceholderReceiver<> {
 public:
  explicit SelectedMetadataRtspBrokerOutputAdapter(const std::vector<int>&)
      : PlaceholderReceiver("SelectedMetadataRtspBrokerOutputAdapter", {typeid(SelectedMetadataAdapter)}) {}
};

class EventOutputAdapter : public PlaceholderReceiver<> {
 public:
  explicit EventOutputAdapter(const std::vector<int>&) : PlaceholderReceiver("EventOutputAdapter", {}) {}
  void declareEvents() {}
  // Runs the selected-metadata chain of channel 1 for the events.
  void startSelectedMetadata();
};

// Start-up facts that other inputs provide; empty until they exist.
struct PlatformInfo {
  std::string vendor;
  std::string chip;
};
PlatformInfo getPlatformInfo();
std::map<int, int> mapCaptureChannels(const std::vector<int>& channels);
std::vector<std::string> getSupportedKnownClasses();
std::string generateTrackUuid();
