// The daemon's receivers, wrapped so that the test journal records their
// starts, stops and release.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "trackmerge/core/FsrcInput.h"
#include "trackmerge/core/KinetInput.h"
#include "trackmerge/core/MessageReceiver.h"
#include "trackmerge/core/ServiceClients.h"
#include "trackmerge/core/VodInput.h"
#include "trackmerge/daemon/TestHooks.h"
#include "trackmerge/outputs/BrokerOutputs.h"
#include "trackmerge/outputs/EventOutput.h"
#include "trackmerge/outputs/SdcardOutput.h"
#include "trackmerge/outputs/SelectedMetadataSocketOutput.h"
#include "trackmerge/tracking/Consolidation.h"
#include "trackmerge/tracking/FusionEngine.h"
#include "trackmerge/tracking/Snapshots.h"
#include "trackmerge/tracking/StatisticsService.h"

namespace trackmerge {

// The class name of a receiver type, for the test journal.
std::string receiverName(ReceiverType type);

// What a journaled receiver is called in the test journal.
class JournalName {
 public:
  virtual ~JournalName() = default;
  virtual ReceiverType journalType() const = 0;
};

// A working receiver that also writes its starts, stops and release to the
// test journal; it names itself by the receiver it wraps.
template <typename Receiver>
class Journaled : public Receiver, public JournalName {
 public:
  using Receiver::Receiver;
  ~Journaled() override { testhooks::journal("release " + receiverName(typeid(Receiver))); }

  ReceiverType getReceiverType() const override { return typeid(Receiver); }
  ReceiverType journalType() const override { return typeid(Receiver); }
  void onStart(int channel) override {
    const std::string name = receiverName(typeid(Receiver));
    testhooks::journal("start " + name + " " + std::to_string(channel));
    testhooks::onStart(name);
    Receiver::onStart(channel);
  }
  void onStop(int channel) override {
    testhooks::journal("stop " + receiverName(typeid(Receiver)) + " " + std::to_string(channel));
    Receiver::onStop(channel);
  }
};

// The fusion adapter with its starts, stops and release in the test journal;
// unlike Journaled it keeps answering as FusionAdapter.
class JournaledFusionAdapter : public NN_FusionChannelAdapter, public JournalName {
 public:
  using NN_FusionChannelAdapter::NN_FusionChannelAdapter;
  ~JournaledFusionAdapter() override { testhooks::journal("release NN_FusionChannelAdapter"); }

  ReceiverType journalType() const override { return typeid(NN_FusionChannelAdapter); }
  void onStart(int channel) override {
    testhooks::journal("start NN_FusionChannelAdapter " + std::to_string(channel));
    testhooks::onStart("NN_FusionChannelAdapter");
    NN_FusionChannelAdapter::onStart(channel);
  }
  void onStop(int channel) override {
    testhooks::journal("stop NN_FusionChannelAdapter " + std::to_string(channel));
    NN_FusionChannelAdapter::onStop(channel);
  }
};

}  // namespace trackmerge
