// Datagrams to local listeners: delivery, silence without a listener, and
// the refusals that keep the dispatcher safe: paths that are not sockets,
// paths too long for the address, and listeners that stop reading.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ovk/sys/Log.h"
#include "ovk/sys/testing/TestSupport.h"
#include "radar/datagram/DatagramSocket.h"
#include "radar/datagram/testing/DatagramListener.h"

namespace {

using radar_datagram_testing::DatagramListener;
using scw::RadarVideoFusion::DatagramSocket;

// The temporary root needs its own /tmp before a listener can bind or a test can place files
// there.
class DatagramTest : public ::testing::Test {
 protected:
  void SetUp() override { std::filesystem::create_directories(root.at("/tmp")); }
  ovk::testing::TempDeviceRoot root;
  ovk::log::CaptureForTest log;
};

// Holds only while the path of this test program contains "scenewatch".
TEST_F(DatagramTest, CalledFromSCWSeesTheProgramName) { EXPECT_TRUE(scw::RadarVideoFusion::calledFromSCW()); }

TEST_F(DatagramTest, SendsToAListenerAndIsSilentWithoutOne) {
  const DatagramSocket out("/tmp/out.sock");
  out.send("nobody");
  DatagramListener listener("/tmp/out.sock");
  out.send("{\"a\":1}");
  out.send("second");
  // Two entries in order show that datagram boundaries are kept and that "nobody" was dropped, not
  // queued.
  EXPECT_EQ(listener.received(), (std::vector<std::string>{"{\"a\":1}", "second"}));
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(DatagramTest, OnlyASocketIsSentTo) {
  // A live listener gives the link case its meaning: following the link would deliver the text
  // here.
  DatagramListener listener("/tmp/real.sock");
  struct Case {
    const char* label;
    void (*make)(const std::filesystem::path& at, const std::filesystem::path& socket);
  };
  const Case cases[] = {
      {"a symbolic link to a listening socket",
       [](const std::filesystem::path& at, const std::filesystem::path& socket) {
         std::filesystem::create_symlink(socket, at);
       }},
      {"a regular file", [](const std::filesystem::path& at, const std::filesystem::path&) { std::ofstream(at) << "x"; }},
      {"a fifo", [](const std::filesystem::path& at, const std::filesystem::path&) { mkfifo(at.c_str(), 0600); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case needs its own path, since a path is reported only once per process.
    const std::string system = "/tmp/refused" + std::to_string(n++);
    c.make(root.at(system), root.at("/tmp/real.sock"));
    const DatagramSocket out(system);
    out.send("one");
    out.send("two");
    EXPECT_TRUE(listener.received().empty()) << c.label;
    EXPECT_EQ(log.count(LOG_ERR, "Not sending to " + root.at(system).string() + ": it is not a socket\n"), 1) << c.label;
  }
}

TEST_F(DatagramTest, APathTooLongForTheAddressIsRefusedOnce) {
  // The length is chosen to overrun the 108 bytes of a Linux socket address: a root of 20
  // characters gets 100 x's, and with the slash the path has 121. The root itself must stay below
  // 120 for the subtraction to hold.
  const std::string name(120 - root.path().string().size(), 'x');
  const DatagramSocket out("/" + name);
  out.send("a");
  out.send("b");
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{
                             {LOG_ERR, "Socket path too long, not sending to it: " + root.at("/" + name).string() + "\n"}}));
}

TEST_F(DatagramTest, AListenerThatNeverReadsDoesNotBlockTheSender) {
  DatagramListener listener("/tmp/slow.sock", 1);
  const DatagramSocket out("/tmp/slow.sock");
  const std::string text(2000, 'd');
  for (int i = 0; i < 500; ++i) out.send(text);  // would block for good without MSG_DONTWAIT
  // Reading here also empties the queue, which lets the single send further down succeed.
  const auto queued = listener.received();
  EXPECT_GT(queued.size(), 0u);
  // Fewer than 500 means some datagrams were dropped, and the one log line below covers all of
  // them.
  EXPECT_LT(queued.size(), 500u);
  EXPECT_EQ(log.lines(), (std::vector<ovk::log::Line>{{LOG_ERR, "Failed to send message: Resource temporarily unavailable\n"}}));

  // Once a send succeeds again, the next full queue is reported again.
  out.send(text);
  for (int i = 0; i < 500; ++i) out.send(text);
  listener.received();
  // The count includes the first report: one line for each time the queue filled, not one per lost
  // datagram.
  EXPECT_EQ(log.count(LOG_ERR, "Failed to send message: Resource temporarily unavailable\n"), 2);
}

}  // namespace
