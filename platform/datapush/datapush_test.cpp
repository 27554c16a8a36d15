/*
 * Checks the producer library from both sides: a fixture registers a producer through the C
 * interface, and the control functions play the service that opens streams, refuses registrations
 * and reports errors. The callbacks record what they receive in a Producer, which the tests then
 * compare with the service's own records. The control calls that trigger callbacks return only
 * after those have finished, so the results can be read straight away. Connections outlive a
 * reset, so each test has to unregister its own.
 */
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/datapush/datapush.h"
#include "platform/datapush/datapush_control.h"

namespace {

// What a producer saw of the service, filled in on the library's thread.
struct Producer {
  // The library's thread fills these while the test's thread is blocked in a control call, so they
  // need no lock.
  std::vector<MetaprodStream*> streams;
  std::vector<std::optional<std::string>> channelOptions;
  std::vector<std::pair<std::optional<std::string>, int>> errors;
  // Combined with &=, so one callback on the test's own thread turns it false for good. It also
  // stays true when no callback ran, so it means something only beside a check of what arrived.
  bool callbacksOnOtherThread = true;
  std::thread::id caller = std::this_thread::get_id();
};

void onNewStream(MetaprodStream* stream, void* userData) {
  auto* producer = static_cast<Producer*>(userData);
  producer->callbacksOnOtherThread &= std::this_thread::get_id() != producer->caller;
  producer->streams.push_back(stream);
  const char* channel = metaprod_stream_get_option(stream, "channel");
  // The option belongs to the stream, so its text is copied and outlives a close. A missing option
  // is kept apart from an empty one.
  producer->channelOptions.push_back(channel != nullptr ? std::optional<std::string>(channel) : std::nullopt);
}

void onError(const MetaprodError* error, int critical, void* userData) {
  auto* producer = static_cast<Producer*>(userData);
  producer->callbacksOnOtherThread &= std::this_thread::get_id() != producer->caller;
  producer->errors.emplace_back(error->message != nullptr ? std::optional<std::string>(error->message)
                                                         : std::nullopt,
                                critical);
}

const int kChannels[] = {1, 2, 0};

// The producer is a member and its address is the user data of the registration, so the connection
// must be unregistered before the fixture is destroyed.
class DatapushTest : public ::testing::Test {
 protected:
  void SetUp() override { datapush::resetForTest(); }
  void TearDown() override { datapush::refuseRegistrationsForTest(std::nullopt); }

  bool registerProducer(MetaprodError** error) {
    return metaprod_connection_register("producer", "what it offers", kChannels, "{\"sample\":1}", onNewStream,
                                        onError, &producer, &connection, error) == 1;
  }

  Producer producer;
  MetaprodConnection* connection = nullptr;
};

TEST_F(DatapushTest, StreamsOpenOnARegisteredConnectionAndTakeItsPayloads) {
  MetaprodError* error = nullptr;
  ASSERT_TRUE(registerProducer(&error));
  EXPECT_EQ(error, nullptr);
  const auto registrations = datapush::registrationsForTest();
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].name, "producer");
  EXPECT_EQ(registrations[0].description, "what it offers");
  EXPECT_EQ(registrations[0].channels, (std::vector<int>{1, 2}));
  EXPECT_EQ(registrations[0].sampleFrame, "{\"sample\":1}");

  const int first = datapush::openStreamForTest(std::string("1"));
  // Opened without a channel, so the producer must see no such option on the second stream.
  const int second = datapush::openStreamForTest(std::nullopt);
  ASSERT_EQ(producer.streams.size(), 2u);
  EXPECT_EQ(producer.channelOptions, (std::vector<std::optional<std::string>>{std::string("1"), std::nullopt}));
  EXPECT_TRUE(producer.callbacksOnOtherThread);

  const std::string payload = "{\"a\":1}";
  EXPECT_EQ(metaprod_stream_write(producer.streams[0], payload.c_str(), payload.size(), &error), 1);
  // The text must end in a zero byte just past its length.
  EXPECT_EQ(metaprod_stream_write(producer.streams[0], payload.c_str(), 3, &error), 0);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code, METAPROD_ERROR_INVALID_ARGUMENT);
  metaprod_error_free(error);
  error = nullptr;

  datapush::failWritesForTest(second, METAPROD_ERROR_STREAM_CLOSED, "Stream closed");
  EXPECT_EQ(metaprod_stream_write(producer.streams[1], payload.c_str(), payload.size(), &error), 0);
  ASSERT_NE(error, nullptr);
  // Compares the number itself, so changing the value in the enum fails here.
  EXPECT_EQ(error->code, 101);
  EXPECT_STREQ(error->message, "Stream closed");
  metaprod_error_free(error);

  metaprod_stream_close(producer.streams[1]);
  // Closing the second stream leaves both records in place, ordered by id, and the first one still
  // open.
  const auto streams = datapush::streamsForTest();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].id, first);
  EXPECT_EQ(streams[0].writes, std::vector<std::string>{payload});
  EXPECT_FALSE(streams[0].closed);
  EXPECT_TRUE(streams[1].closed);
  metaprod_stream_close(producer.streams[0]);
  metaprod_connection_unregister(connection);
}

TEST_F(DatapushTest, ErrorsReachTheConnectionUntilItIsUnregistered) {
  // Passing no error pointer is allowed.
  ASSERT_TRUE(registerProducer(nullptr));
  datapush::reportErrorForTest(std::string("Lost"), true);
  datapush::reportErrorForTest(std::nullopt, false);
  EXPECT_EQ(producer.errors, (std::vector<std::pair<std::optional<std::string>, int>>{{std::string("Lost"), 1},
                                                                                        {std::nullopt, 0}}));
  EXPECT_TRUE(producer.callbacksOnOtherThread);
  EXPECT_EQ(datapush::activeConnectionsForTest(), 1);
  metaprod_connection_unregister(connection);
  EXPECT_EQ(datapush::activeConnectionsForTest(), 0);
  // With no active connection left there is nothing to open a stream on, so the call returns -1
  // without running a callback.
  EXPECT_EQ(datapush::openStreamForTest(std::string("1")), -1);
  datapush::reportErrorForTest(std::string("late"), false);
  // The late report reached nobody: the count is still the two errors from before unregistering.
  EXPECT_EQ(producer.errors.size(), 2u);
  EXPECT_TRUE(producer.streams.empty());
}

TEST_F(DatapushTest, ARefusedRegistrationMayLeaveAHalfMadeConnection) {
  for (bool halfMade : {false, true}) {
    SCOPED_TRACE(halfMade);
    datapush::refuseRegistrationsForTest(datapush::Refusal{METAPROD_ERROR_REFUSED, "No service", halfMade});
    MetaprodError* error = nullptr;
    EXPECT_FALSE(registerProducer(&error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, METAPROD_ERROR_REFUSED);
    EXPECT_STREQ(error->message, "No service");
    metaprod_error_free(error);
    EXPECT_EQ(connection != nullptr, halfMade);
    EXPECT_EQ(datapush::activeConnectionsForTest(), halfMade ? 1 : 0);
    // In the first pass the connection is null and this does nothing; in the second it removes the
    // half-made one, which brings the count from 1 back to 0.
    metaprod_connection_unregister(connection);
    connection = nullptr;
    EXPECT_EQ(datapush::activeConnectionsForTest(), 0);
  }
}

}  // namespace
