/*
 * Tests the way of a plate event from key and value texts to a message on the bus. The parser
 * tests start from a complete event of each format and change one value or two, so an outcome can
 * be traced to that change. The country table is compared with the list installed by iso-codes.
 * The adapter tests deliver events through the devbus test functions and wait for the resulting
 * messages at a receiver registered with Channel, which must be running by then.
 */
#include <condition_variable>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ovk/sys/Log.h"
#include "platform/devbus/devbus_control.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/core/TarvoInput.h"

namespace trackmerge {

namespace {

using Values = std::map<std::string, std::string>;

// Stands in for the event source: a key missing from the map is reported as nullopt, which differs
// from an empty text. The 5 added by the time conversion shows in the result that the parser
// really called it.
std::optional<TarvoEventMessage> parse(const Values& values) {
  return parseTarvoEvent(
      [&](const char* key) -> std::optional<std::string> {
        const auto found = values.find(key);
        if (found == values.end()) return std::nullopt;
        return found->second;
      },
      [](int64_t systemMicroseconds) { return systemMicroseconds + 5; });
}

// The format chosen by "capture_timestamp". It carries a car state and a country but no
// coordinates.
Values format0() {
  return {{"capture_timestamp", "1765000000123"}, {"carID", "7"}, {"text", "ABC123"},
          {"carState", "lost"}, {"country", "SWE"}};
}

// The format chosen by "timestamp". The coordinates include both ends of the accepted range, -1
// and 1, and one number written with an exponent.
Values format1() {
  return {{"timestamp", "1765000000123"},   {"carID", "12"},          {"lpText", "XYZ9"},
          {"coordinates_top", "-0.25"},     {"coordinates_left", "-1"}, {"coordinates_right", "1"},
          {"coordinates_bottom", "0.5e0"}};
}

// Works on its own copy, so the base event stays complete. A nullopt removes the key, while ""
// keeps it with an empty text.
Values with(Values values, const std::string& key, const std::optional<std::string>& value) {
  if (value) values[key] = *value; else values.erase(key);
  return values;
}

TEST(TarvoEventParsing, CompleteEventsOfBothFormats) {
  const auto plate = parse(format0());
  ASSERT_TRUE(plate);
  EXPECT_EQ(plate->format, 0);
  // The event gives milliseconds and the message holds microseconds: 1765000000123 * 1000, then
  // the 5 from the test's conversion.
  EXPECT_EQ(plate->time, 1765000000123000 + 5);
  EXPECT_EQ(plate->carId, 7);
  EXPECT_EQ(plate->plateText, "ABC123");
  EXPECT_EQ(plate->carState, "lost");
  EXPECT_EQ(plate->country, "SE");
  // This format brings no coordinates, so they stay 0.
  EXPECT_EQ(plate->top, 0.0);
  EXPECT_EQ(plate->left, 0.0);
  EXPECT_EQ(plate->right, 0.0);
  EXPECT_EQ(plate->bottom, 0.0);

  const auto realtime = parse(format1());
  ASSERT_TRUE(realtime);
  EXPECT_EQ(realtime->format, 1);
  EXPECT_EQ(realtime->time, 1765000000123000 + 5);
  EXPECT_EQ(realtime->carId, 12);
  EXPECT_EQ(realtime->plateText, "XYZ9");
  // State and country are not part of this format and stay empty, without the event being refused.
  EXPECT_EQ(realtime->carState, "");
  EXPECT_EQ(realtime->country, "");
  EXPECT_EQ(realtime->top, -0.25);
  EXPECT_EQ(realtime->left, -1.0);
  EXPECT_EQ(realtime->right, 1.0);
  EXPECT_EQ(realtime->bottom, 0.5);

  // A "capture_timestamp" wins over "timestamp"; an unusable one does not.
  EXPECT_EQ(parse(with(format0(), "timestamp", "1"))->format, 0);
  // "x" is no number, so the parser falls back to "timestamp" and treats the event as format 1.
  EXPECT_EQ(parse(with(format1(), "capture_timestamp", "x"))->format, 1);
}

TEST(TarvoEventParsing, ValuesThatAreStillAccepted) {
  // These values lie just inside the limits. The time is 9223372036854775 after its leading zeros;
  // times 1000 it is 9223372036854775000, still below the 64-bit maximum of 9223372036854775807.
  // Texts may have up to 19 characters.
  const struct {
    const char* what;
    Values values;
  } cases[] = {
      {"unknown country", with(format0(), "country", "XXX")},
      {"carState new", with(format0(), "carState", "new")},
      {"carState update", with(format0(), "carState", "update")},
      {"car id 0", with(format0(), "carID", "0")},
      {"19-digit time that fits after * 1000", with(format0(), "capture_timestamp", "0009223372036854775")},
      {"19-character texts", with(with(format0(), "text", std::string(19, 'A')), "country", std::string(19, 'Q'))},
      {"empty plate text", with(format1(), "lpText", "")},
  };
  for (const auto& c : cases) EXPECT_TRUE(parse(c.values)) << c.what;
  // An unknown country code does not refuse the event; it only leaves the country empty.
  EXPECT_EQ(parse(with(format0(), "country", "XXX"))->country, "");
}

TEST(TarvoEventParsing, IncompleteEventsAreRefused) {
  // Counterparts just outside the limits. 9223372036854775807 fits 64 bits but not once multiplied
  // by 1000, and -9223372036854776 becomes -9223372036854776000, below the minimum. Values of 20
  // characters are refused for their length even when the number is small, as with the time that
  // equals 1. A bad "capture_timestamp" is fatal here because format 0 has no "timestamp" to fall
  // back on.
  const struct {
    const char* what;
    Values values;
  } cases[] = {
      {"carState gone", with(format0(), "carState", "gone")},
      {"coordinate 1.5", with(format1(), "coordinates_top", "1.5")},
      {"coordinate -1.01", with(format1(), "coordinates_bottom", "-1.01")},
      {"coordinate nan", with(format1(), "coordinates_left", "nan")},
      {"coordinate inf", with(format1(), "coordinates_left", "inf")},
      {"coordinate with tail", with(format1(), "coordinates_right", "0.5x")},
      {"coordinate missing", with(format1(), "coordinates_right", std::nullopt)},
      {"coordinate of 20 characters", with(format1(), "coordinates_top", "0.000000000000000001")},
      {"no time at all", with(format0(), "capture_timestamp", std::nullopt)},
      {"19-digit time beyond 64 bits", with(format0(), "capture_timestamp", "9999999999999999999")},
      {"19-digit time whose microseconds overflow", with(format0(), "capture_timestamp", "9223372036854775807")},
      {"negative time whose microseconds overflow", with(format1(), "timestamp", "-9223372036854776")},
      {"time of 20 characters", with(format0(), "capture_timestamp", "00000000000000000001")},
      {"time with tail", with(format0(), "capture_timestamp", "12ms")},
      {"empty time", with(format0(), "capture_timestamp", "")},
      {"negative car id", with(format0(), "carID", "-1")},
      {"car id beyond 64 bits", with(format0(), "carID", "18446744073709551616")},
      {"car id of 20 digits", with(format0(), "carID", "00000000000000000007")},
      {"car id missing", with(format1(), "carID", std::nullopt)},
      {"text of 20 characters", with(format0(), "text", std::string(20, 'A'))},
      {"text missing", with(format0(), "text", std::nullopt)},
      {"country missing", with(format0(), "country", std::nullopt)},
      {"country of 20 characters", with(format0(), "country", std::string(20, 'S'))},
      {"lpText missing", with(format1(), "lpText", std::nullopt)},
      {"lpText of 20 characters", with(format1(), "lpText", std::string(20, 'Z'))},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.values)) << c.what;
}

TEST(TarvoCountryTable, EqualsTheIsoCodesList) {
  std::ifstream file("/usr/share/iso-codes/json/iso_3166-1.json");
  // The list belongs to the system and not to the program, so its absence skips the test instead
  // of failing it.
  if (!file) GTEST_SKIP() << "iso-codes is not installed (scripts/install-deps)";
  std::map<std::string, std::string> expected;
  const nlohmann::json document = nlohmann::json::parse(file);
  for (const auto& country : document.at("3166-1")) {
    expected[country.at("alpha_3").get<std::string>()] = country.at("alpha_2").get<std::string>();
  }
  // Makes a list of another length show up by itself, apart from differences in the table.
  EXPECT_EQ(expected.size(), 249u);
  // Comparing whole maps finds missing, surplus and wrong entries alike.
  EXPECT_EQ(countryTable(), expected);
  EXPECT_EQ(countryAlpha2("AFG"), "AF");
  EXPECT_EQ(countryAlpha2("ZWE"), "ZW");
  // The lookup is case-sensitive, and a code it does not find gives an empty text.
  EXPECT_EQ(countryAlpha2("swe"), "");
}

// Collects the plate messages the dispatcher hands out.
class PlateRecorder : public MessageReceiver {
 public:
  void receive(const std::shared_ptr<Message>& message) override {
    // The cast gives null for other message types, which are skipped.
    if (auto plate = std::dynamic_pointer_cast<TarvoEventMessage>(message)) {
      std::lock_guard<std::mutex> lock(mutex);
      plates.push_back(*plate);
      arrived.notify_all();
    }
  }
  // Returns once enough plates are there or after 60 seconds with whatever has come, so callers
  // must check the size before indexing. The copy can be read without the lock.
  std::vector<TarvoEventMessage> waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex);
    arrived.wait_for(lock, std::chrono::seconds(60), [&] { return plates.size() >= count; });
    return plates;
  }

 private:
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<TarvoEventMessage> plates;
};

// Builds a format 0 event for either topic. Only the topic and the car state vary, so a state such
// as "gone" is what makes the parser refuse it.
std::vector<devbus::KeyRecord> plateEvent(const std::string& topic1, const std::string& carState) {
  std::vector<devbus::KeyRecord> values;
  auto add = [&](const std::string& ns, const std::string& key, const std::string& value) {
    devbus::KeyRecord record;
    record.nameSpace = ns;
    record.key = key;
    record.hasValue = true;
    record.value = value;
    values.push_back(record);
  };
  add("", "topic0", "ZentoSuite");
  add("", "topic1", topic1);
  add("", "capture_timestamp", "1765000000123");
  add("", "carID", "41");
  add("", "text", "KLM007");
  add("", "carState", carState);
  add("", "country", "NOR");
  return values;
}

class TarvoAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Subscriptions and refusal settings are global, so they are cleared both before and after
    // each test.
    devbus::resetForTest();
    Channel::start(100, OverflowPolicy::DropNewMessage);
    Channel::registerReceiver(recorder);
  }
  void TearDown() override {
    Channel::stop();
    devbus::resetForTest();
  }

  ovk::log::CaptureForTest log;
  std::shared_ptr<PlateRecorder> recorder = std::make_shared<PlateRecorder>();
};

TEST_F(TarvoAdapterTest, BothTopicsReachTheBusAndBadEventsAreLogged) {
  {
    // The inner block destroys the adapter, so that the count after it can show both subscriptions
    // released.
    TarvoEventChannelAdapter adapter;
    EXPECT_EQ(devbus::consumersCreatedForTest(), std::vector<std::string>{"trackmerge-tarvo-adapter"});
    EXPECT_EQ(devbus::activeSubscriptionsForTest(), 2);

    devbus::deliverForTest(plateEvent("TARVO.AllPlates", "new"));
    // The topic matches but the state is not accepted: this event gives the one error line counted
    // below, and no message.
    devbus::deliverForTest(plateEvent("TARVO.RealTime", "gone"));
    devbus::deliverForTest(plateEvent("TARVO.RealTime", "update"));
    // No subscription covers this topic, so the event must give neither a message nor an error
    // line.
    devbus::deliverForTest(plateEvent("TARVO.Other", "new"));
    devbus::flushForTest();

    const auto plates = recorder->waitFor(2);
    // Stops here on a timeout, since the lines below index both plates.
    ASSERT_EQ(plates.size(), 2u);
    EXPECT_EQ(plates[0].carState, "new");
    EXPECT_EQ(plates[1].carState, "update");
    EXPECT_EQ(plates[1].carId, 41);
    EXPECT_EQ(plates[1].country, "NO");
    EXPECT_EQ(log.count(LOG_ERR, "Something when wrong when parsing the TARVO event.\n"), 1);
  }
  EXPECT_EQ(devbus::activeSubscriptionsForTest(), 0);
}

TEST_F(TarvoAdapterTest, RefusedSubscriptionsAreLogged) {
  // Set before the adapter is built, because it subscribes in its constructor. One subscription is
  // accepted and the next refused, which shows that TARVO.AllPlates is asked for first.
  devbus::refuseSubscriptionsAfterForTest(1);
  TarvoEventChannelAdapter adapter;
  EXPECT_FALSE(log.contains(LOG_ERR, "TarvoEventChannelAdapter failed to subscribe to ZentoSuite:TARVO.AllPlates.\n"));
  EXPECT_TRUE(log.contains(LOG_ERR, "TarvoEventChannelAdapter failed to subscribe to ZentoSuite:TARVO.Realtime.\n"));
  // Now the first subscription fails as well. The log still holds the first adapter's lines, but
  // the check above showed that the TARVO.AllPlates line was not among them, so it must come from
  // the second adapter.
  devbus::refuseSubscriptionsForTest(true);
  TarvoEventChannelAdapter refused;
  EXPECT_TRUE(log.contains(LOG_ERR, "TarvoEventChannelAdapter failed to subscribe to ZentoSuite:TARVO.AllPlates.\n"));
}

}  // namespace

}  // namespace trackmerge
