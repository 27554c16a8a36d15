// Visual confirmation of a running scenewatch on the simulated camera playing
// the bundled scene: started and stopped over HTTP, the frames recorded by
// the event service stand-in render with rsvg-convert and show the drawn
// objects where their outlines fall.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/ovhttp/testing/HttpClient.h"
#include "tests/Picture.h"
#include "tests/ProcessRunner.h"
#include "tests/SimulatedDevice.h"

namespace {

// Bounds each wait separately (the ready file, the object frames, one rsvg-convert run), so a test
// as a whole can take longer than this.
const int kTimeoutMs = 60000;
const std::string package = "/usr/local/packages/scenewatch";

// Camera 1's motion scenario: people anywhere in the picture.
const char* const walkway = R"({"devices": [{"id": 1, "type": "camera", "rotation": 0, "isActive": true}],
  "scenarios": [{"id": 1, "name": "Walkway", "type": "motion", "devices": [{"id": 1}], "filters": [],
                 "objectClassifications": [{"type": "human"}],
                 "triggers": [{"type": "includeArea",
                               "vertices": [[-0.95, -0.95], [-0.95, 0.95], [0.95, 0.95], [0.95, -0.95]]}]}]})";

// params goes in as raw JSON text, so it must already be valid JSON; when it is empty the member
// is left out altogether. The context "c" is fixed because success() and error() expect it back in
// the reply.
std::string request(const std::string& method, const std::string& params = "", const std::string& version = "1.6") {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method + "\"" +
         (params.empty() ? std::string() : R"(, "params": )" + params) + "}";
}

// Replies are compared as whole text, so the spaces and the order of the members count. The
// version is fixed at 1.6, also for toggleDebugMode, which is requested with 2.0.
std::string success(const std::string& method) {
  return R"({"apiVersion": "1.6", "context": "c", "method": ")" + method + R"(", "data": {}})";
}

// Walks the document depth first and appends to frames, so the order is that of the walk and the
// nesting around a key/value pair does not matter.
void collectFrames(const nlohmann::json& value, std::vector<std::string>& frames) {
  if (value.is_object()) {
    // contains() has to come before value["value"]: on a const object, operator[] must not be used
    // with a missing key.
    if (value.value("key", "") == "svgframe" && value.contains("value") && value["value"].is_string()) {
      frames.push_back(value["value"].get<std::string>());
    }
    // Also runs for an object that just matched; its string members end the recursion, being
    // neither object nor array.
    for (const auto& item : value.items()) collectFrames(item.value(), frames);
  } else if (value.is_array()) {
    for (const auto& item : value) collectFrames(item, frames);
  }
}

// The "svgframe" values of the sent events, in order.
std::vector<std::string> sentFrames(const std::string& events) {
  std::vector<std::string> frames;
  std::istringstream lines(events);
  for (std::string line; std::getline(lines, line);) {
    // A text filter ahead of the parser; it relies on the events being written without a space
    // after the colon.
    if (line.find(R"("op":"send")") == std::string::npos) continue;
    // With false as the last argument a line that does not parse gives a discarded value instead
    // of an exception, and collectFrames finds nothing in it. This matters because the file is
    // also read while the program runs, when its last line may be incomplete.
    collectFrames(nlohmann::json::parse(line, nullptr, false), frames);
  }
  return frames;
}

// Width and height in pixels. The frame is 2 units wide, so one unit is 200 pixels; forRsvg and
// the rsvg-convert call must use the same size or the strokes come out too thick or too thin.
const int kPictureSize = 400;

// rsvg-convert ignores "vector-effect:non-scaling-stroke", so a stroke of
// 2.5px would be 2.5 units wide in the 2-unit frame and cover it all: the
// widths are turned into frame units for a picture of kPictureSize pixels.
std::string forRsvg(const std::string& frame) {
  // Matches both the style form (stroke-width:2.5px) and the attribute form
  // (stroke-width="2.5px"); group 1 keeps the separator so that it can be written back.
  const std::regex width(R"re(stroke-width(:|=")([0-9.]+)px)re");
  std::string out;
  auto last = frame.cbegin();
  for (std::sregex_iterator it(frame.begin(), frame.end(), width), end; it != end; ++it) {
    out.append(last, (*it)[0].first);
    // For 2.5px this gives 2.5 * 2 / 400 = 0.0125 units. The px is dropped so that the number is
    // read in the frame's units; a closing quote is not part of the match and is copied with the
    // text that follows.
    out += "stroke-width" + (*it)[1].str() + std::to_string(std::stof((*it)[2]) * 2.0f / kPictureSize);
    last = (*it)[0].second;
  }
  // The rest after the last match, or the whole frame when nothing matched.
  out.append(last, frame.cend());
  return out;
}

// One polygon as drawn: its corners as x,y pairs in frame units and its stroke colour.
struct Outline {
  std::vector<std::pair<float, float>> points;
  std::string stroke;  // "#RRGGBB"
};

// The outlines drawn with a style (objects and areas), in frame order.
std::vector<Outline> outlines(const std::string& frame) {
  std::vector<Outline> found;
  // Takes only polygons with an empty class and a stroke in upper-case hex that is not the first
  // entry of the style; others are passed over. The raw string needs its own delimiter because the
  // pattern itself contains a bracket followed by a quote.
  const std::regex element(R"re(<polygon class="" points="([^"]*)" style="[^"]*;stroke:(#[0-9A-F]{6});)re");
  for (std::sregex_iterator it(frame.begin(), frame.end(), element), end; it != end; ++it) {
    Outline outline;
    outline.stroke = (*it)[2];
    std::istringstream points((*it)[1].str());
    // The points are separated by white space: "0.1,-0.2 0.3,0.4" gives (0.1, -0.2) and (0.3,
    // 0.4).
    for (std::string pair; points >> pair;) {
      const auto comma = pair.find(',');
      outline.points.emplace_back(std::stof(pair.substr(0, comma)), std::stof(pair.substr(comma + 1)));
    }
    found.push_back(outline);
  }
  return found;
}

class ScenewatchVisualConfirmation : public ::testing::Test {};

// Requests go out while the program runs, and the pictures are examined after it has ended. The
// refused start comes before the accepted one, and the stop comes last so that the final frame can
// be checked to be the cleared one.
TEST_F(ScenewatchVisualConfirmation, FramesOfTheBundledSceneRenderWithTheirObjects) {
  e2e::SimulatedDevice device("plain");
  std::filesystem::copy_file(std::string(SW_SOURCE_DIR) + "/sim/scenes/crossing.jsonl", device.at("/sim/scene.jsonl"));
  device.writeFile(package + "/localdata/config.json", walkway);
  // Reads the events file afresh at each call, so it serves both the polling during the run and
  // the check afterwards; a file that does not exist yet counts as no frames.
  const auto framesSoFar = [&] { return sentFrames(device.readFile("/sim/events.jsonl").value_or("")); };
  // Counts frames holding at least one polygon, not the polygons themselves.
  const auto hasObjectFrames = [&] {
    int drawn = 0;
    for (const auto& frame : framesSoFar()) drawn += frame.find("<polygon") != std::string::npos ? 1 : 0;
    return drawn >= 3;
  };
  std::map<std::string, std::string> env = {{"LD_LIBRARY_PATH", SW_PLATFORM_LIBRARY_DIR}};
  // The slow unwinder gives LeakSanitizer complete stacks even through code built without frame
  // pointers, so that the suppressions can match functions further up.
  env["LSAN_OPTIONS"] = std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS;
  std::string started, refused, stopped;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
        std::string url = device.readFile("/sim/http.url").value_or("");
        while (!url.empty() && url.back() == '\n') url.pop_back();
        // Nine numbers, but the first two rows are equal: the determinant is 0 and the matrix has
        // no inverse.
        refused = ovhttp::testing::post(url, request("startVisualConfirmation",
                                                     R"({"scenario": 1, "transform": [1, 2, 3, 1, 2, 3, 0, 0, 1]})"))
                      .body;
        // The identity matrix, so the outlines stay in the scenario's own coordinates and the
        // corner checks at 0.99 below hold against its area at 0.95.
        started = ovhttp::testing::post(url, request("startVisualConfirmation",
                                                     R"({"scenario": 1, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})"))
                      .body;
        // Running out of time is not reported here: the stop is still sent, and too few outlines
        // show up in the count at the end.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
        while (!hasObjectFrames() && std::chrono::steady_clock::now() < deadline) {
          // Nothing here creates this file, so the call is just a pause of 100 ms between two
          // polls.
          e2e::ChildProcess::waitForFile(device.at("/sim/never").string(), 100);
        }
        stopped = ovhttp::testing::post(url, request("stopVisualConfirmation")).body;
      },
      env);
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(refused, R"({"apiVersion": "1.6", "context": "c", "method": "startVisualConfirmation", "error": {"code": "2003", "message": "Could not unpack the transformation matrix"}})");
  EXPECT_EQ(started, success("startVisualConfirmation"));
  EXPECT_EQ(stopped, success("stopVisualConfirmation"));

  const std::vector<std::string> frames = framesSoFar();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back(), "<svg><desc></desc></svg>") << "the stop clears the picture";

  // Render every frame beside the placeholder icons and look where each
  // outline's first edge runs: the outline's colour is drawn there.
  ovk::testing::TempDir pictures;
  // Copied: rsvg-convert loads no image through a link out of the frame's folder.
  std::filesystem::copy(std::string(SW_SOURCE_DIR) + "/sim/assets", pictures.path() / "assets");
  // Counted so that the test cannot pass without having looked at a single outline.
  int checked = 0;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i] == "<svg><desc></desc></svg>") continue;  // a cleared picture has no size to render
    const std::string svg = (pictures.path() / ("frame" + std::to_string(i) + ".svg")).string();
    const std::string png = (pictures.path() / ("frame" + std::to_string(i) + ".png")).string();
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before rsvg-convert opens it.
    std::ofstream(svg) << forRsvg(frames[i]);
    e2e::ChildProcess render(RSVG_CONVERT, {"-w", std::to_string(kPictureSize), "-h", std::to_string(kPictureSize), "-o", png, svg}, {});
    render.wait(kTimeoutMs);
    ASSERT_TRUE(render.exitedNormally());
    ASSERT_EQ(render.exitStatus(), 0) << frames[i] << render.err();
    const e2e::Picture picture(png);
    ASSERT_TRUE(picture.loaded()) << png;
    // Nothing is drawn outside the scenario's area (its corners at 0.95).
    EXPECT_EQ(picture.at(-0.99f, 0.99f).a, 0) << frames[i];
    EXPECT_EQ(picture.at(0.99f, -0.99f).a, 0) << frames[i];
    for (const Outline& outline : outlines(frames[i])) {
      ASSERT_GE(outline.points.size(), 2u);
      // A stroke is centred on its edge, so the midpoint lies in the middle of the line: an edge
      // from (-0.2, 0.4) to (0.2, 0.4) is probed at (0, 0.4).
      const float x = (outline.points[0].first + outline.points[1].first) / 2;
      const float y = (outline.points[0].second + outline.points[1].second) / 2;
      const e2e::Rgba pixel = picture.at(x, y);
      // "#FF8000" gives 255, 128 and 0. The pattern in outlines() admits exactly six hex digits,
      // so the conversions cannot fail.
      const int red = std::stoi(outline.stroke.substr(1, 2), nullptr, 16);
      const int green = std::stoi(outline.stroke.substr(3, 2), nullptr, 16);
      const int blue = std::stoi(outline.stroke.substr(5, 2), nullptr, 16);
      EXPECT_GT(pixel.a, 128) << frames[i] << " at " << x << "," << y;
      // Each channel is only compared as bright or dark, since smoothing and blending at the line
      // can shift the exact values.
      EXPECT_EQ(pixel.r > 128, red > 128) << outline.stroke << " frame " << i;
      EXPECT_EQ(pixel.g > 128, green > 128) << outline.stroke << " frame " << i;
      EXPECT_EQ(pixel.b > 128, blue > 128) << outline.stroke << " frame " << i;
      ++checked;
    }
  }
  EXPECT_GE(checked, 3) << frames.front();
}

// The version is a parameter, unlike in success(), because a request with an unsupported version
// is answered with an empty one.
std::string error(const std::string& method, const std::string& version, const std::string& code,
                  const std::string& message) {
  return R"({"apiVersion": ")" + version + R"(", "context": "c", "method": ")" + method +
         R"(", "error": {"code": ")" + code + R"(", "message": ")" + message + "\"}}";
}

// The walkway configuration has scenario 1 alone, so -1, 0 and 7 all get this message.
const char* const unknownScenario = "Scenario id does not match any scenario of the configuration";

// Every request in turn, then the stop signal: the program ends cleanly.
TEST_F(ScenewatchVisualConfirmation, TheCommandMethodsAnswerOverHttp) {
  e2e::SimulatedDevice device("plain");
  device.writeFile(package + "/localdata/config.json", walkway);
  // The cases run in order against one program, so the stop follows the accepted starts. Eight
  // numbers are too few for a transform, while a tenth is tolerated; a scale of 1e-3 still has a
  // non-zero determinant and is accepted. The send methods report success even for scenario 77,
  // which is not configured.
  struct Case {
    const char* method;
    const char* version;
    const char* params;
    std::string reply;
  } cases[] = {
      {"toggleDebugMode", "2.0", "", success("toggleDebugMode")},
      {"startVisualConfirmation", "1.6", R"({"scenario": 1, "transform": [1, 0, 0, 0, 1, 0, 0, 0]})",
       error("startVisualConfirmation", "1.6", "2003", "Could not unpack the transformation matrix")},
      {"startVisualConfirmation", "1.6", R"({"scenario": 1, "transform": [1, 2, 3, 1, 2, 3, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", "Could not unpack the transformation matrix")},
      {"startVisualConfirmation", "1.6", R"({"scenario": "1", "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2003", "Could not unpack the scenario id")},
      {"startVisualConfirmation", "1.6", R"({"scenario": 1, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1, 5]})",
       success("startVisualConfirmation")},
      {"startVisualConfirmation", "1.6", R"({"scenario": 1, "transform": [1e-3, 0, 0, 0, 1e-3, 0, 0, 0, 1]})",
       success("startVisualConfirmation")},
      // -1 stood for "none" in the receiver: its watchdog was never joined
      // and the program aborted at the stop signal.
      {"startVisualConfirmation", "1.6", R"({"scenario": -1, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2004", unknownScenario)},
      {"startVisualConfirmation", "1.6", R"({"scenario": 0, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2004", unknownScenario)},
      {"startVisualConfirmation", "1.6", R"({"scenario": 7, "transform": [1, 0, 0, 0, 1, 0, 0, 0, 1]})",
       error("startVisualConfirmation", "1.6", "2004", unknownScenario)},
      {"stopVisualConfirmation", "1.6", "", success("stopVisualConfirmation")},
      {"sendAlarmEvent", "2.0", R"({"scenario": 1})",
       error("sendAlarmEvent", "", "2000", "The requested version is not supported")},
      {"sendAlarmEvent", "1.6", R"({"scenario": 77})", success("sendAlarmEvent")},
      {"sendCountEvent", "1.6", R"({"scenario": 77})", success("sendCountEvent")},
  };
  std::map<std::string, std::string> env;
  env["LSAN_OPTIONS"] = std::string("fast_unwind_on_malloc=0:suppressions=") + SW_HTTP_LSAN_SUPPRESSIONS;
  const e2e::Run run = device.runScenewatchWith(
      [&](e2e::ChildProcess& child, const std::string& ready) {
        if (!child.waitForFileWhileRunning(ready, kTimeoutMs)) return;
        std::string url = device.readFile("/sim/http.url").value_or("");
        while (!url.empty() && url.back() == '\n') url.pop_back();
        // EXPECT rather than ASSERT, so a wrong reply does not keep the remaining requests from
        // being sent.
        for (const Case& c : cases) {
          EXPECT_EQ(ovhttp::testing::post(url, request(c.method, c.params, c.version)).body, c.reply)
              << c.method << " " << c.params;
        }
      },
      env);
  // Without readiness the callback returns before the first request, so this is what fails when no
  // case was tried.
  ASSERT_TRUE(run.becameReady) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
}

}  // namespace
