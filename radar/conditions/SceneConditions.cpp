/*
 * Judges whether the video is good enough where a track stands, by comparing the signal-to-noise
 * ratio under its box with a threshold that depends on the box height and on day or night. The
 * grid must be laid with setupCamera first, because a reply is stored only as far as there are
 * blocks. updateSNRBlock then fills the block values, and bboxSNR averages them over the box.
 * hasGoodVideoConditions brings that average together with the day/night text, which is refreshed
 * on demand. The two classes keep separate bus connections and separate back-off times, so a
 * failure of one service does not delay calls to the other.
 */
#include "radar/conditions/SceneConditions.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "ovk/sys/Log.h"

namespace scw::RadarVideoFusion::Dbus {

namespace {

constexpr int blockSize = 160;
// Lies above every threshold of both curves (the highest is 25), so a missing measurement alone
// does not rule a box out.
constexpr double noBlocksSnr = 100.0;
// A failed call is not repeated sooner: every receiver shares the thread.
constexpr std::chrono::seconds retryDelay(1);

sd_bus* openBus(const char* failure) {
  sd_bus* bus = nullptr;
  const int r = sd_bus_open_system(&bus);
  if (r < 0) {
    ovk::log::write(LOG_ERR, failure, r);
    return nullptr;
  }
  sd_bus_flush(bus);
  return bus;
}

// The message is null when the call failed while it was being built; r is then a negative errno.
const char* errorText(const sd_bus_error& error, int r) {
  return error.message != nullptr ? error.message : std::strerror(-r);
}

// Truncates toward zero like a cast, within a range where the sums below
// cannot overflow (far beyond any image).
int toInt(double value) {
  // NaN has to go first: it is the one value unequal to itself, clamp would pass it on, and its
  // cast to int is undefined.
  if (!(value == value)) return 0;
  return static_cast<int>(std::clamp(value, -1e7, 1e7));
}

}  // namespace

SNRBlock::SNRBlock() : bus_(openBus("SceneConditions: Failed to open sd bus. Error code: %d\n")) {}

SNRBlock::~SNRBlock() { sd_bus_flush_close_unref(bus_); }

void SNRBlock::setupCamera(std::shared_ptr<Camera> camera) {
  const Eigen::Vector2i resolution = camera->getResolution();
  if (resolution[0] < 1 || resolution[1] < 1 || resolution[0] > Camera::maxResolutionSide ||
      resolution[1] > Camera::maxResolutionSide) {
    throw std::invalid_argument("SNRBlock: implausible camera resolution " + std::to_string(resolution[0]) +
                                " x " + std::to_string(resolution[1]));
  }
  // Built aside and swapped in, so that a failure leaves the grid as it was.
  const int rows = static_cast<int>(std::ceil(resolution[1] / static_cast<double>(blockSize)));
  // For 1920 x 1080 this gives 12 columns and, with 6.75 rounded up, 7 rows: 84 blocks, the last
  // row reaching below the image.
  const int columns = static_cast<int>(std::ceil(resolution[0] / static_cast<double>(blockSize)));
  std::vector<int> blockX, blockY;
  blockX.reserve(static_cast<size_t>(rows) * columns);
  blockY.reserve(static_cast<size_t>(rows) * columns);
  for (int i = 0; i < rows; ++i) {
    for (int j = 0; j < columns; ++j) {
      // Row by row, so block i is at row i / columns, column i % columns. Values from the service
      // are stored under the same index.
      blockX.push_back(blockSize * j);
      blockY.push_back(blockSize * i);
    }
  }
  // The last step that can throw. It also drops earlier readings, so each setup starts again at
  // 100.
  std::vector<double> values(blockX.size(), noBlocksSnr);
  camera_ = std::move(camera);
  rows_ = rows;
  columns_ = columns;
  blockCount_ = rows * columns;
  blockX_.swap(blockX);
  blockY_.swap(blockY);
  values_.swap(values);
}

void SNRBlock::updateSNRBlock() {
  if (bus_ == nullptr) return;
  const auto now = ovk::clock::steadyNow();
  if (now < retryAfter_) return;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &call, "com.orvane.Optd.ch0", "/com/orvane/Optd/SNRBlock",
                                         "org.freedesktop.DBus.Properties", "Get");
  if (r >= 0) r = sd_bus_message_append(call, "ss", "com.orvane.Optd.SNRBlock", "SNRBlock");
  if (r >= 0) r = sd_bus_call(bus_, call, sceneCallTimeoutMicroseconds, &error, &reply);
  sd_bus_message_unref(call);
  bool failed = false;
  if (r < 0) {
    ovk::log::write(LOG_ERR, "SNRBlock: getSNRBlock error: %s\n", errorText(error, r));
    failed = true;
  } else {
    failed = !readValues(reply);
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  // The delay counts from before the call, so the time spent waiting for an answer is part of it.
  // A success resets it, and the next update may call at once.
  retryAfter_ = failed ? now + retryDelay : ovk::clock::SteadyTime{};
}

bool SNRBlock::readValues(sd_bus_message* reply) {
  int r = 0;
  if ((r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_VARIANT, "ad")) <= 0 ||
      (r = sd_bus_message_enter_container(reply, SD_BUS_TYPE_ARRAY, "d")) <= 0) {
    ovk::log::write(LOG_ERR, "SNRBlock: Failed to read message. Error code = %d\n", r);
    return false;
  }
  // Bounded by the grid, so surplus values in a longer array are ignored. After an error midway,
  // the values already stored stay.
  for (int i = 0; i < blockCount_; ++i) {
    double value = 0.0;
    r = sd_bus_message_read_basic(reply, 'd', &value);
    if (r < 0) {
      ovk::log::write(LOG_ERR, "SNRBlock: Failed to read values. Error code = %d\n", r);
      return false;
    }
    if (r == 0) break;  // a short array: the other blocks keep their values
    values_[i] = value;
  }
  return true;
}

// Averages the blocks weighted by overlap in pixels. Box {110, 100, 100, -100} covers x 110 to 210
// and y 0 to 100: 50 x 100 pixels each in blocks 0 and 1, so values 0 and 1 give 5000 / 10000 =
// 0.5. A box that covers no block gives 100.
double SNRBlock::computeBboxSNR(const Eigen::Vector4d& box) const {
  if (values_.empty()) return noBlocksSnr;
  const int left = toInt(box[0]);
  const int right = left + toInt(box[1]);
  const int top = toInt(box[2] + box[3]);
  const int bottom = top + toInt(-box[3]);
  double area = 0.0;
  double weighted = 0.0;
  for (size_t i = 0; i < values_.size(); ++i) {
    const int bx = blockX_[i], by = blockY_[i];
    if (bx < right && bx + blockSize - 1 >= left && by < bottom && by + blockSize - 1 >= top) {
      const int overlap = (std::min(bx + blockSize, right) - std::max(left, bx)) *
                          (std::min(by + blockSize, bottom) - std::max(top, by));
      area += overlap;
      weighted += overlap * values_[i];
    }
  }
  return area < 1e-6 ? noBlocksSnr : weighted / area;
}

double SNRBlock::bboxSNR(const SystemTrack& track) const {
  if (!camera_) return noBlocksSnr;
  const Eigen::Vector2i resolution = camera_->getResolution();
  const double width = resolution[0], height = resolution[1];
  // From -1 to 1 with y upward to pixels with y downward, which turns the height negative. At 1920
  // x 1080, box {-0.1, 0.2, -0.14, 0.28} becomes {864, 192, 615.6, -151.2}.
  const Eigen::Vector4d pixels((track.box[0] + 1) * width * 0.5, width * track.box[1] * 0.5,
                               (track.box[2] - 1) * height * -0.5, track.box[3] * height * -0.5);
  return computeBboxSNR(pixels);
}

SceneConditions::SceneConditions()
    : bus_(openBus("SceneConditions: Failed to open sd bus. Error code: %d\n")),
      dayCurve_{{0.255, 1.15}, {0.183, 3.2}, {0.1, 6.28}, {0.072, 15.5}},
      nightCurve_{{0.255, 4.0}, {0.183, 6.0}, {0.1, 20.0}, {0.072, 25.0}} {
  // Set back by a full interval, so that the call below reads at once.
  lastRead_ = ovk::clock::steadyNow() - std::chrono::seconds(refreshInterval_);
  updateDayNight();
}

SceneConditions::~SceneConditions() { sd_bus_flush_close_unref(bus_); }

bool SceneConditions::updateDayNight() {
  if (bus_ == nullptr) return false;
  const auto now = ovk::clock::steadyNow();
  if (std::chrono::seconds(refreshInterval_) > now - lastRead_) return true;
  if (now < retryAfter_) return false;
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int r = sd_bus_message_new_method_call(bus_, &call, "com.orvane.Optics2", "/com/orvane/Optics0",
                                         "com.orvane.DayNight1", "GetDayNight");
  if (r >= 0) r = sd_bus_call(bus_, call, sceneCallTimeoutMicroseconds, &error, &reply);
  sd_bus_message_unref(call);
  bool read = false;
  if (r < 0) {
    ovk::log::write(LOG_ERR, "SceneConditions: getDayNight error: %s\n", errorText(error, r));
  } else {
    read = readDayNight(reply);
    // Moves only on success, so the "day" that isDay() puts in after a failure never passes for a
    // fresh reading.
    if (read) lastRead_ = now;
  }
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);
  retryAfter_ = read ? ovk::clock::SteadyTime{} : now + retryDelay;
  return read;
}

bool SceneConditions::readDayNight(sd_bus_message* reply) {
  const char* text = nullptr;
  const int r = sd_bus_message_read(reply, "s", &text);
  if (r < 0) {
    ovk::log::write(LOG_ERR, "SceneConditions: Failed to read message. Error code = %d\n", r);
    return false;
  }
  // The text belongs to the message, so it is copied before the caller releases the reply.
  dayNight_ = text;
  return true;
}

bool SceneConditions::isDay() {
  if (!updateDayNight()) dayNight_ = "day";
  // Any other text, such as "sunset", selects the night curve.
  return dayNight_ == "day";
}

// Compares with the line through a and b at point.x, so the two must differ in x. Between (0.183,
// 6.0) and (0.1, 20.0) the line is at about 13.253 for x = 0.14: 13.26 is above, 13.25 is not.
bool SceneConditions::isAboveLineSegment(const Point& point, const Point& a, const Point& b) {
  const double m = (b.y - a.y) / (b.x - a.x);
  return point.y > a.y - a.x * m + m * point.x;
}

void SceneConditions::setupCamera(std::shared_ptr<Camera> camera) { block_.setupCamera(std::move(camera)); }

void SceneConditions::updateSNRBlock() { block_.updateSNRBlock(); }

double SceneConditions::bboxSNR(const SystemTrack& track) const { return block_.bboxSNR(track); }

bool SceneConditions::hasGoodVideoConditions(const SystemTrack& track) {
  const double snr = bboxSNR(track);
  const double h = track.box[3] * 0.5;
  const std::vector<Point>& curve = isDay() ? dayCurve_ : nightCurve_;
  // Extends the curve flat from its first point up to 1.0: by day, heights between 0.255 and 1.0
  // need more than 1.15. The points must be in falling order of x.
  Point upper{1.0, curve.front().y};
  for (const Point& lower : curve) {
    // Both bounds are strict, so a height exactly on a curve point, such as 0.183, matches no
    // segment and counts as bad at any ratio.
    if (lower.x < h && h < upper.x) return isAboveLineSegment({h, snr}, upper, lower);
    upper = lower;
  }
  return false;
}

}  // namespace scw::RadarVideoFusion::Dbus
