// Any bytes as the body of a request to the counting methods, with a
// configuration, scenes and a short history of both kinds in place: the
// scenario ids and the start, end and resolution texts of the history.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "api/counting/CountingHandlers.h"
#include "api/counting/CountingHistoryHandler.h"
#include "app/constants/Constants.h"
#include "config/ConfigurationMessages.h"
#include "counting/history/HistoryWriter.h"
#include "counting/scene/CountingScene.h"
#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"

namespace {

using namespace scw;

// Holds the handlers and the state they answer from. Members are built in the order declared, so
// the log capture and the temporary root exist before the handlers and are destroyed after them.
struct Device {
  Device() {
    using namespace scw::Config;
    // The data directory is created under the temporary root before the writers below are made.
    std::filesystem::create_directories(root.at(scw::localDataPath));
    const boost::posix_time::ptime day(boost::gregorian::date(2024, 10, 4));
    {
      scw::CrosslineHistoryWriter line(1, {"human", "car"}, scw::crosslineCountingHistoryPrefix, 3360, 900);
      scw::OccupancyHistoryWriter area(2, {"human", "car"}, scw::occupancyInAreaHistoryPrefix, 3360, 900);
      // Twelve quarters, 00:00 to 02:45, with occupancy cycling through 0, 1 and 2. The cast is
      // needed because braces do not allow an int variable to narrow to unsigned short.
      for (int q = 0; q < 12; ++q) {
        line.append(day + boost::posix_time::minutes(15 * q), {{"human", 1}, {"car", 2}});
        area.append(day + boost::posix_time::minutes(15 * q),
                    {{"human", static_cast<unsigned short>(q % 3)}});
      }
    }
    // Ids 1 and 2 must match those given to the writers above and the scenes below, or requests
    // would not reach the prepared data.
    CrosslineCountingScenario lineConfig(
        1, "Line", "crosslinecounting", {1}, CountingLine({0.0, -1.0, 0.0, 1.0}, "leftToRight"),
        PassthroughThresholdConfiguration(false, 3), AccumulatedCounts{}, EventInterval(false));
    lineConfig.objectClassifications = Classifications({"human", "car"});
    OccupancyInAreaScenario areaConfig(
        2, "Area", "occupancyInArea", {1}, IncludeArea({-1.0, -1.0, 1.0, -1.0, 0.0, 1.0}),
        OccupancyThreshold(false, 1, OccupancyThresholdOperator::MoreThan, 0), EventInterval(false));
    const auto configuration = std::make_shared<scw::NewConfigurationMessage>(
        scw::Configuration({}, Scenarios({}, {lineConfig}, {areaConfig}, {}), {}, {}));
    // History and reset get the configuration, while counts and occupancy get scene messages
    // instead.
    history.receive(configuration);
    reset.receive(configuration);
    auto lineScene = std::make_shared<scw::CrosslineCountingSceneMessage>(1, 0);
    lineScene->setCountObjects(1, {});
    lineScene->setAccumulatedCounts(1, {{"human", 3}, {"car", 2}});
    lineScene->setLastCountReset(1, 0);
    counts.receive(lineScene);
    auto areaScene = std::make_shared<scw::OccupancyInAreaSceneMessage>(1, 0);
    areaScene->setCountObjects(2, {});
    areaScene->setOccupancies(2, {{"human", 1}});
    occupancy.receive(areaScene);
  }

  static api::CountingSnapshot countingSnapshot() {
    api::CountingSnapshot values;
    values.get<scw::AnalyticsCapabilities>().subclassesAvailable = false;
    return values;
  }
  // Unlike the snapshot for the counting methods, this one has subclasses available, and it needs
  // a serial number too.
  static CGI_MethodHandlerGetCountingHistory::Snapshot historySnapshot() {
    CGI_MethodHandlerGetCountingHistory::Snapshot values;
    values.get<scw::AnalyticsCapabilities>().subclassesAvailable = true;
    values.get<scw::DeviceInfo>().serialNumber = std::string("ACCC8E000001");
    return values;
  }

  ovk::log::CaptureForTest log;  // the refusals would flood the output
  ovk::testing::TempDeviceRoot root;
  CGI_MethodHandlerGetCountingHistory history{historySnapshot(), scw::supportedApiVersions};
  CGI_MethodHandlerGetAccumulatedCounts counts{countingSnapshot(), scw::supportedApiVersions};
  CGI_MethodHandlerGetOccupancy occupancy{countingSnapshot(), scw::supportedApiVersions};
  // The store callback reports success without running the step it is given.
  CGI_MethodHandlerResetAccumulatedCounts reset{
      scw::supportedApiVersions, [](std::shared_ptr<Message>, const StoreStep&) { return true; }};
};

}  // namespace

// Gives the same bytes to all four handlers and ignores their replies, so an input counts as a
// finding only if it crashes, hangs or lets an exception escape.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once, on the first input, to avoid writing the history again for each one. Handler state
  // therefore carries over from one input to the next.
  static Device device;
  // The bytes have no terminator and may contain zeros, so the length is passed explicitly.
  const std::string body(reinterpret_cast<const char*>(data), size);
  device.history.handle(body);
  device.counts.handle(body);
  device.occupancy.handle(body);
  device.reset.handle(body);
  // Keeps the captured log from growing over a long run.
  device.log.clear();
  return 0;
}
