/*
 * Drives the event output adapter against the test side of the device's event service and compares
 * what it declares, sends, takes back and logs. Tracks go in through publishTracks or as a
 * TracksMessage through receive, and come out as TrackEnded or TrackUpdated events; plate readings
 * go in through receive and declare their own event on first use. Track events need declareEvents
 * first, which the fixture's declared() takes care of. The service's records and its switches for
 * refusing calls are shared by all tests, so the fixture resets them before and after each one.
 * Small helpers turn sent events into plain text so that whole events can be compared at once.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ovk/sys/Clock.h"
#include "ovk/sys/Log.h"
#include "platform/devbus/devbus_control.h"
#include "trackmerge/core/Channel.h"
#include "trackmerge/outputs/EventOutput.h"
#include "trackmerge/tracking/Consolidation.h"

namespace trackmerge {

namespace {

// The logged line opens with the full signature of the sending method and the test looks for it
// whole, so a change to that method's parameters or to the message has to be repeated here.
const std::string kSetFailure =
    "void EventOutputAdapter::sendTrackEvent(unsigned int, const std::string&, const std::string&, const "
    "std::string&, const std::string&, const std::string&, const std::string&, const std::string&): Couldn't set "
    "event values correctly\n";

// The data values of a sent event, "-" for a key without value; topic1 first.
std::vector<std::string> describe(const devbus::SentRecord& sent) {
  std::vector<std::string> out;
  // The lookup needs the namespace as well as the key. A missing topic becomes a question mark, so
  // the comparison fails with a readable event instead of following a null pointer.
  const devbus::KeyRecord* topic = sent.find("tnsorvane", "topic1");
  out.push_back(topic != nullptr ? topic->value : "?");
  for (const auto& value : sent.values) {
    // Both topics are left out because the event's name already stands first. The remaining keys
    // keep the order in which they were sent, so the expected lists check that order too.
    if (value.key == "topic0" || value.key == "topic1") continue;
    // Keeps two cases apart: a key sent with empty text reads classes= and a key sent without a
    // value reads classes=-.
    out.push_back(value.key + "=" + (value.hasValue ? value.value : "-"));
  }
  return out;
}

std::string value(const devbus::SentRecord& sent, const std::string& key) {
  const devbus::KeyRecord* record = sent.find("", key);
  return record != nullptr && record->hasValue ? record->value : "<none>";
}

// Numbers the entries in sequence, so observations(250, 3) holds t 250, 251 and 252. A gap, a
// repeat or a changed order in the chunks shows up in the numbers.
std::vector<nlohmann::json> observations(int first, int count) {
  std::vector<nlohmann::json> out;
  for (int i = first; i < first + count; ++i) out.push_back({{"t", i}});
  return out;
}

std::string observationsText(int first, int count) { return nlohmann::json(observations(first, count)).dump(); }

// Sets everything but the end time, which is what tells a completed track from an active one;
// tests that need it add it themselves.
TrackEventData fullTrack(const std::string& id) {
  TrackEventData track;
  track.id = id;
  track.startTime = "2026-12-14T10:00:00.000000Z";
  track.classes = nlohmann::json::array({{{"type", "Human"}, {"score", 0.75}}});
  track.image = nlohmann::json{{"data", "abc"}};
  track.observations = observations(0, 2);
  track.duration = 12.5;
  return track;
}

TEST(TrackEventData, ReadsAConsolidatedTrackInItsJsonForm) {
  const auto full = trackEventData(nlohmann::json::parse(
      R"({"classes":[{"type":"Human"}],"duration":1.5,"end_time":"e","id":"u","image":{"data":"x"},)"
      R"("observations":[{"t":0},{"t":1}],"start_time":"s"})"));
  EXPECT_EQ(full.id, "u");
  EXPECT_EQ(full.startTime, "s");
  EXPECT_EQ(full.endTime, "e");
  EXPECT_EQ(full.duration, 1.5);
  EXPECT_EQ(full.classes->dump(), R"([{"type":"Human"}])");
  EXPECT_EQ(full.image->dump(), R"({"data":"x"})");
  EXPECT_EQ(full.observations, observations(0, 2));

  // The optional members are left out and must come back unset. The whole number 0 is accepted as
  // a duration.
  const auto bare = trackEventData(nlohmann::json::parse(R"({"duration":0,"id":"v","start_time":"s"})"));
  EXPECT_FALSE(bare.endTime || bare.classes || bare.image || bare.observations);
  // The same text as the bare track without its duration, which shows that the duration, unlike
  // the end time, classes, image and observations, must be present.
  EXPECT_THROW(trackEventData(nlohmann::json::parse(R"({"id":"v","start_time":"s"})")), nlohmann::json::exception);
}

class EventOutputTest : public ::testing::Test {
 protected:
  // Refusals switched on by one test would otherwise still hold in the next, as the service's
  // state does not belong to the fixture.
  void SetUp() override { devbus::resetForTest(); }
  void TearDown() override { devbus::resetForTest(); }

  // Building the adapter declares nothing by itself; without the second call its tracks are
  // skipped, as a test further down shows.
  std::unique_ptr<EventOutputAdapter> declared() {
    auto adapter = std::make_unique<EventOutputAdapter>(std::vector<int>{1});
    adapter->declareEvents();
    return adapter;
  }

  ovk::log::CaptureForTest log;
};

TEST_F(EventOutputTest, DeclaresBothTrackEvents) {
  auto adapter = declared();
  EXPECT_EQ(devbus::producersCreatedForTest(), std::vector<std::string>{"trackmerge"});
  const auto declarations = devbus::declarationsForTest();
  ASSERT_EQ(declarations.size(), 2u);
  // The position in the list is part of the check: TrackEnded is declared first, and the two
  // differ in the end_time that TrackEnded has at its end.
  const struct {
    const char* name;
    std::vector<std::string> keys;
  } expected[] = {
      {"TrackEnded", {"topic0", "topic1", "id", "start_time", "classes", "image", "observations", "duration", "end_time"}},
      {"TrackUpdated", {"topic0", "topic1", "id", "start_time", "classes", "image", "observations", "duration"}},
  };
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& declaration = declarations[i];
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(declaration.producer, "trackmerge");
    std::vector<std::string> keys;
    for (const auto& key : declaration.keys) {
      keys.push_back(key.key);
      // Every value is declared as text, the duration among them, which is why the tests compare
      // numbers such as 12.500000 as strings.
      EXPECT_EQ(key.type, EVENT_VALUE_TYPE_STRING) << key.key;
      EXPECT_FALSE(key.isState) << key.key;
      const bool topic = key.key == "topic0" || key.key == "topic1";
      // Topics and data are declared in opposite ways: the two topics have their value fixed at
      // the declaration and no tag, the data keys have the tag onvif-data and get their value with
      // each event.
      EXPECT_EQ(key.hasTag("onvif-data"), !topic) << key.key;
      EXPECT_EQ(key.tags.size(), topic ? 0u : 1u) << key.key;
      EXPECT_EQ(key.hasValue, topic) << key.key;
      if (!topic) {
        EXPECT_EQ(key.nameSpace, "") << key.key;
      }
    }
    EXPECT_EQ(keys, expected[i].keys);
    const auto* topic0 = declaration.find("tns1", "topic0");
    const auto* topic1 = declaration.find("tnsorvane", "topic1");
    ASSERT_TRUE(topic0 && topic1);
    EXPECT_EQ(topic0->value, "VideoAnalytics");
    EXPECT_EQ(topic1->value, expected[i].name);
  }

  // Noted before the adapter goes, since its destruction must take back exactly these two, in the
  // order in which they were declared.
  const unsigned ended = declarations[0].id;
  const unsigned updated = declarations[1].id;
  adapter.reset();
  EXPECT_EQ(devbus::undeclarationsForTest(), (std::vector<unsigned>{ended, updated}));
}

TEST_F(EventOutputTest, RefusedDeclarationsThrow) {
  devbus::refuseDeclarationsForTest(true);
  EventOutputAdapter refused({1});
  // EXPECT_THROW checks the type of the exception and not its text, so the inner handler compares
  // the text and throws again for the outer check.
  EXPECT_THROW(
      try { refused.declareEvents(); } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to register event TrackEnded");
        throw;
      },
      std::runtime_error);

  // The first refusal has to be lifted, or the second adapter would not show which step failed. It
  // now fails while its keys are prepared, with a message different from that of the refused
  // registration.
  devbus::refuseDeclarationsForTest(false);
  devbus::refuseTagForTest("onvif-data");
  EventOutputAdapter untagged({1});
  EXPECT_THROW(
      try { untagged.declareEvents(); } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Failed to declare keys/values for event TrackEnded");
        throw;
      },
      std::runtime_error);
  // Both adapters are still alive at this point, so the zero shows that a failed declareEvents
  // leaves nothing behind, without help from a destructor.
  EXPECT_EQ(devbus::activeDeclarationsForTest(), 0);
}

TEST_F(EventOutputTest, TracksBecomeEventsAsTheTablesSay) {
  auto adapter = declared();
  // The four tracks cover both kinds with and without an end time: a and b are passed as
  // completed, c and d as active. The end time is expected on completed tracks, so b and d each
  // cause one error line and are still sent.
  TrackEventData ended = fullTrack("a");
  ended.endTime = "2026-12-14T10:00:12.500000Z";
  TrackEventData endedWithoutEnd = fullTrack("b");
  TrackEventData bare;
  bare.id = "c";
  bare.startTime = "s";
  TrackEventData activeWithEnd = fullTrack("d");
  activeWithEnd.endTime = "2026-12-14T10:00:12.500000Z";
  adapter->publishTracks({ended, endedWithoutEnd}, {bare, activeWithEnd});

  // The score stands before the type, although fullTrack names the type first, because nlohmann's
  // json keeps the keys of an object sorted.
  const std::string classes = R"([{"score":0.75,"type":"Human"}])";
  const std::string image = R"({"data":"abc"})";
  const std::string two = R"([{"t":0},{"t":1}])";
  // Unset parts go out as empty text, not as missing keys, so b has an empty end_time and c has
  // empty classes, image and observations. The end time of d is dropped, since TrackUpdated has no
  // such key. Durations carry six decimals: 12.5 becomes 12.500000.
  const std::vector<std::vector<std::string>> expected{
      {"TrackEnded", "id=a", "start_time=2026-12-14T10:00:00.000000Z", "classes=" + classes, "image=" + image,
       "observations=" + two, "duration=12.500000", "end_time=2026-12-14T10:00:12.500000Z"},
      {"TrackEnded", "id=b", "start_time=2026-12-14T10:00:00.000000Z", "classes=" + classes, "image=" + image,
       "observations=" + two, "duration=12.500000", "end_time="},
      {"TrackUpdated", "id=c", "start_time=s", "classes=", "image=", "observations=", "duration=0.000000"},
      {"TrackUpdated", "id=d", "start_time=2026-12-14T10:00:00.000000Z", "classes=" + classes, "image=" + image,
       "observations=" + two, "duration=12.500000"},
  };
  std::vector<std::vector<std::string>> sent;
  for (const auto& event : devbus::sentEventsForTest()) {
    sent.push_back(describe(event));
    EXPECT_EQ(event.producer, "trackmerge");
    EXPECT_EQ(value(event, "topic0"), "<none>") << "topic0 is in tns1";
  }
  EXPECT_EQ(sent, expected);
  EXPECT_EQ(log.count(LOG_ERR, "Encountered completed track without end time.\n"), 1);
  EXPECT_EQ(log.count(LOG_ERR, "Encountered incomplete track with end time.\n"), 1);
}

TEST_F(EventOutputTest, LongObservationListsGoOutInChunksOldestFirst) {
  auto adapter = declared();
  // An event takes up to 250 observations and the last one carries the rest: 501 become 250, 250
  // and 1. An exact multiple leaves no empty event at the end: 500 become two events and 250 stay
  // in one.
  const struct {
    int count;
    bool ended;
    std::vector<std::string> observations;  // per event, in order
  } cases[] = {
      {501, false, {observationsText(0, 250), observationsText(250, 250), observationsText(500, 1)}},
      {500, true, {observationsText(0, 250), observationsText(250, 250)}},
      {250, false, {observationsText(0, 250)}},
      {251, true, {observationsText(0, 250), observationsText(250, 1)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    // Each case starts on a reset service with a newly declared adapter, so the events read below
    // are its own.
    devbus::resetForTest();
    adapter = declared();
    TrackEventData track = fullTrack("long");
    track.observations = observations(0, c.count);
    if (c.ended) track.endTime = "e";
    adapter->publishTracks(c.ended ? std::vector<TrackEventData>{track} : std::vector<TrackEventData>{},
                           c.ended ? std::vector<TrackEventData>{} : std::vector<TrackEventData>{track});
    const auto sent = devbus::sentEventsForTest();
    ASSERT_EQ(sent.size(), c.observations.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(value(sent[i], "id"), "long");
      EXPECT_EQ(value(sent[i], "observations"), c.observations[i]) << i;
      const bool last = i + 1 == sent.size();
      // Chunks carry only the id and their observations.
      EXPECT_EQ(value(sent[i], "duration"), last ? "12.500000" : "") << i;
      EXPECT_EQ(value(sent[i], "start_time"), last ? "2026-12-14T10:00:00.000000Z" : "") << i;
      EXPECT_EQ(value(sent[i], "end_time"), !c.ended ? "<none>" : last ? "e" : "") << i;
    }
  }
}

// The base64 text of a crop of that many bytes, as the image's data.
nlohmann::json imageOfText(std::size_t dumpSize) {
  // The empty wrapper takes 11 characters, so a size of 64000 needs 63989 letters, none of which
  // JSON has to escape. The size asked for must be at least 11, because the subtraction is
  // unsigned.
  const std::string wrapper = nlohmann::json{{"data", ""}}.dump();
  return nlohmann::json{{"data", std::string(dumpSize - wrapper.size(), 'A')}};
}

TEST_F(EventOutputTest, ValuesOverTheSizeLimitDropTheirEvent) {
  // In base64 it becomes 4 * (47997 / 3) = 63996 characters, which is below 64000. With the 11
  // characters of the JSON around it the value has 64007, so the event is dropped: the limit
  // applies to the whole JSON text and not to the base64 in it.
  const std::size_t crop = 47995;  // bytes of a crop close to the picture limit
  const struct {
    const char* what;
    nlohmann::json image;
    bool sent;
  } cases[] = {
      {"64000 bytes", imageOfText(64000), true},
      {"64001 bytes", imageOfText(64001), false},
      {"a crop of 47995 bytes in base64", nlohmann::json{{"data", std::string(4 * ((crop + 2) / 3), 'A')}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    devbus::resetForTest();
    log.clear();
    auto adapter = declared();
    TrackEventData big = fullTrack("big");
    big.image = c.image;
    // More than 250, so the track needs a chunk before the event that holds the image. The id big
    // is therefore expected twice when the image fits and once when it does not.
    big.observations = observations(0, 300);
    adapter->publishTracks({}, {big, fullTrack("next")});

    std::vector<std::string> ids;
    for (const auto& event : devbus::sentEventsForTest()) ids.push_back(value(event, "id"));
    // The chunk of the same track and the next track go out in any case.
    EXPECT_EQ(ids, c.sent ? (std::vector<std::string>{"big", "big", "next"})
                          : (std::vector<std::string>{"big", "next"}));
    // The size reported is that of the dumped JSON, 64001 or 64007 in the dropped cases. A dropped
    // event leaves two lines: this one at info level with the cause, and the general failure at
    // error level.
    const std::string sizeLine = "image in TrackUpdated event was size " + std::to_string(c.image.dump().size()) +
                                 ", exceeding max size 64000.\n";
    EXPECT_EQ(log.count(LOG_INFO, sizeLine), c.sent ? 0 : 1);
    EXPECT_EQ(log.count(LOG_ERR, kSetFailure), c.sent ? 0 : 1);
  }
}

TEST_F(EventOutputTest, RefusedSendsAreLoggedAndTheNextEventsStillTried) {
  auto adapter = declared();
  devbus::refuseSendsForTest(true);
  TrackEventData track = fullTrack("x");
  // One more than fits an event, so x needs a chunk and a closing event, and y adds a third
  // attempt. The chunk's refusal is logged with its method's signature and is counted apart from
  // the other two, which share the short line.
  track.observations = observations(0, 251);
  adapter->publishTracks({}, {track, fullTrack("y")});
  EXPECT_TRUE(devbus::sentEventsForTest().empty());
  EXPECT_EQ(log.count(LOG_ERR, "void EventOutputAdapter::sendObservationsEvent(unsigned int, const std::string&, const "
                               "std::string&): Couldn't send event: Sending refused\n"),
            1);
  EXPECT_EQ(log.count(LOG_ERR, "Couldn't send event: Sending refused\n"), 2);
}

TEST_F(EventOutputTest, TracksBeforeTheDeclarationsAreSkipped) {
  // Built without declared() on purpose. Skipping is silent: neither an event nor a log line may
  // appear.
  EventOutputAdapter adapter({1});
  adapter.publishTracks({fullTrack("a")}, {fullTrack("b")});
  EXPECT_TRUE(devbus::sentEventsForTest().empty());
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(EventOutputTest, PlateReadingsAreDeclaredOnFirstUseAndSent) {
  auto adapter = declared();
  auto vehicle = std::make_shared<VehicleInfoMessage>();
  vehicle->plateText = "ABC123";
  vehicle->objectId = "17";
  // Sent twice to show that the second reading uses the declaration made for the first: three
  // declarations in all, two of them for tracks, but two plate events.
  adapter->receive(vehicle);
  adapter->receive(vehicle);

  const auto declarations = devbus::declarationsForTest();
  ASSERT_EQ(declarations.size(), 3u);
  std::vector<std::string> keys;
  for (const auto& key : declarations[2].keys) keys.push_back(key.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"topic0", "topic1", "PlateCaptureTime", "ObjectCaptureTime", "PlateText",
                                            "PlateId", "ObjectId", "ObjectSpeed", "ObjectDirection"}));
  EXPECT_EQ(declarations[2].find("tnsorvane", "topic1")->value, "VehicleInformation/xinternal");

  const auto sent = devbus::sentEventsForTest();
  ASSERT_EQ(sent.size(), 2u);
  // Fields the message leaves unset are sent as empty text, so a plate event has all seven data
  // keys whatever was read.
  EXPECT_EQ(describe(sent[0]),
            (std::vector<std::string>{"VehicleInformation/xinternal", "PlateCaptureTime=", "ObjectCaptureTime=",
                                      "PlateText=ABC123", "PlateId=", "ObjectId=17", "ObjectSpeed=",
                                      "ObjectDirection="}));

  // The plate event declared along the way is taken back with the other two, last as it was
  // declared last.
  adapter.reset();
  EXPECT_EQ(devbus::undeclarationsForTest(),
            (std::vector<unsigned>{declarations[0].id, declarations[1].id, declarations[2].id}));
}

TEST_F(EventOutputTest, RefusedPlateDeclarationIsLoggedAndRetried) {
  // The track events are not declared here, which shows that plate readings do not depend on them.
  EventOutputAdapter adapter({1});
  devbus::refuseDeclarationsForTest(true);
  adapter.receive(std::make_shared<VehicleInfoMessage>());
  EXPECT_TRUE(log.contains(LOG_ERR, "Error in declareLpEvent() Failed to register event VehicleInformation/xinternal\n"));
  EXPECT_TRUE(devbus::sentEventsForTest().empty());

  devbus::refuseDeclarationsForTest(false);
  // The earlier refusal is not remembered: this reading declares the event again and is sent. The
  // one that met the refusal is lost, so a single event is expected.
  adapter.receive(std::make_shared<VehicleInfoMessage>());
  EXPECT_EQ(devbus::sentEventsForTest().size(), 1u);
}

// Keeps the event service's thread busy, so that the confirmations queued
// behind it wait, until opened or destroyed.
class BusyService {
 public:
  // The callback blocks the thread that delivers it, and everything queued later waits behind it.
  // It gets this object as its user data and may run before the constructor returns, which works
  // because all members are initialised before the body begins.
  BusyService() : producer(event_producer_new("busy")) {
    EventDeclaration* declaration = event_declaration_new();
    event_declaration_add_key_value(declaration, "topic0", "Busy", EVENT_VALUE_TYPE_STRING);
    event_producer_declare_and_notify(
        producer, declaration, [](guint, gpointer self) { static_cast<BusyService*>(self)->block(); }, this);
    event_declaration_free(declaration);
  }
  // The order matters: flushing before opening would wait for a thread that is still blocked. The
  // flush lets block() return before the mutex and the condition it uses are destroyed, and the
  // producer is freed last.
  ~BusyService() {
    open();
    devbus::flushForTest();
    event_producer_free(producer);
  }
  void open() {
    std::lock_guard<std::mutex> lock(mutex);
    opened = true;
    changed.notify_all();
  }

 private:
  // Has no time limit, so it ends through open() alone. If open() came first, the predicate is
  // already true and it returns at once.
  void block() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return opened; });
  }

  EventProducer* producer;
  std::mutex mutex;
  std::condition_variable changed;
  bool opened = false;
};

// A plate declaration the service does not confirm is given up after the
// bounded wait; the next plate reading declares it again.
TEST_F(EventOutputTest, AnUnconfirmedPlateDeclarationIsGivenUpAfterTheWait) {
  // Made before the service is blocked, so that the two track declarations do not have to wait
  // behind it.
  auto adapter = declared();
  {
    BusyService busy;
    // With the manual clock in place the difference measured below can be compared for equality
    // with the wait's limit; on a running clock it would come out somewhat larger.
    ovk::clock::ManualClockForTest clock;
    const auto before = ovk::clock::steadyNow();
    adapter->receive(std::make_shared<VehicleInfoMessage>());
    EXPECT_EQ(ovk::clock::steadyNow() - before, std::chrono::milliseconds(EventOutputAdapter::kPlateDeclarationWaitMs));
    EXPECT_EQ(log.count(LOG_ERR,
                        "Error in declareLpEvent() Declaration of event VehicleInformation/xinternal was not completed\n"),
              1);
    EXPECT_TRUE(devbus::sentEventsForTest().empty());
    const auto declarations = devbus::declarationsForTest();
    ASSERT_EQ(declarations.size(), 4u);  // the two track events, the busy one, the plate event
    // The plate declaration reached the service but was not confirmed, so the adapter takes it
    // back. The fourth entry is the one undeclared; the track events stay.
    EXPECT_EQ(devbus::undeclarationsForTest(), std::vector<unsigned>{declarations[3].id});
  }
  // Leaving the block has opened the service and restored the clock, so this declaration is
  // confirmed and its reading sent. The reading that ran into the limit is not sent later, hence
  // one event.
  adapter->receive(std::make_shared<VehicleInfoMessage>());
  EXPECT_EQ(devbus::sentEventsForTest().size(), 1u);
}

// Stands for the consolidation the adapter keeps running.
class Consolidation : public MessageReceiver {
 public:
  void onStart(int channel) override {
    std::lock_guard<std::mutex> lock(mutex);
    started.push_back(channel);
    changed.notify_all();
  }
  void receive(const std::shared_ptr<Message>&) override {}
  // After 60 seconds without a start it returns an empty list, so the caller's comparison fails
  // instead of the test hanging.
  std::vector<int> waitForStart() {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, std::chrono::seconds(60), [&] { return !started.empty(); });
    return started;
  }

 private:
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> started;
};

// The selected-metadata stage's tracks reach the events through the bus
// message, completed before active.
TEST_F(EventOutputTest, ConsolidatedTracksFromTheBusBecomeEvents) {
  auto adapter = declared();
  kse::ConsolidatedTrack ended;
  ended.id = "e";
  ended.start_time = "2026-12-14T10:00:00.000000Z";
  ended.end_time = "2026-12-14T10:00:12.500000Z";
  ended.duration = 12.5;
  kse::ConsolidatedTrack active;
  active.id = "a";
  active.start_time = "2026-12-14T10:00:05.000000Z";
  // The message lists the active track first and the completed one second, yet e must be sent
  // before a. It is handed straight to receive, so the bus need not be running.
  adapter->receive(std::make_shared<TracksMessage>(ConsolidatedTracks{{active}, {ended}}, 0, 1));
  std::vector<std::string> ids;
  for (const auto& event : devbus::sentEventsForTest()) ids.push_back(value(event, "id"));
  EXPECT_EQ(ids, (std::vector<std::string>{"e", "a"}));
}

TEST_F(EventOutputTest, StartsTheConsolidationOfChannelOne) {
  Channel::start(100, OverflowPolicy::DropNewMessage);
  auto consolidation = std::make_shared<Consolidation>();
  // Given channels 1 and 2, although the start is expected for channel 1.
  auto adapter = std::make_shared<EventOutputAdapter>(std::vector<int>{1, 2});
  Channel::registerReceiver(consolidation);
  Channel::registerReceiver(adapter);
  // The type passed in names the stage to start, so the test's own Consolidation can take the
  // place of the real one.
  adapter->startSelectedMetadata(typeid(Consolidation));
  EXPECT_EQ(consolidation->waitForStart(), std::vector<int>{1});
  // Done in the test itself, as this fixture's TearDown resets the event service and not the bus.
  Channel::stop();
}

}  // namespace

}  // namespace trackmerge
