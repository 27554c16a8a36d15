/*
 * Writes analysed scenes as lines of text to a debugging file. The adapter takes a scene message,
 * accepts it only if it holds exactly one scenario, and passes its timestamp and objects to the
 * serializer, which returns a finished line. The serializer remembers the first timestamp it is
 * given as the origin for all frame times, so its output depends on the order of calls. The helper
 * functions choose which objects appear and turn each into text.
 */
#include "app/diagnostics/SerializerChannelAdapter.h"

#include <algorithm>
#include <set>
#include <sstream>

#include "ovk/sys/DevicePath.h"
#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The check for empty scores also protects objectText, which dereferences the first entry.
bool isWritten(const AnalyzedSceneObject& object) {
  if (object.classScores.empty() || object.classScores.count("includeArea") > 0) return false;
  if (!object.loiteringProgress && !object.alarmDetectionState.isAlarming()) return false;
  return !object.alarmDetectionState.filteredOut;
}

// Each attribute type once, with its highest score; attributes without a
// score rank last. A missing id or score is left out of the text.
std::string attributesText(const std::vector<ovk::VOD::Attribute>& attributes) {
  std::vector<ovk::VOD::Attribute> sorted = attributes;
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    // Two attributes without a score compare as equal, so the stable sort keeps their input order.
    if (!a.score) return false;
    if (!b.score) return true;
    return *a.score > *b.score;
  });
  std::set<std::string> seen;
  std::string text;
  for (const auto& attribute : sorted) {
    // The sort put the best entry of a type first, so of "color" with scores 40 and 90 only the 90
    // is written.
    if (!seen.insert(attribute.type).second) continue;
    text += "<attribute type=" + attribute.type;
    if (attribute.className) text += " id=" + *attribute.className;
    if (attribute.score) text += " score=" + std::to_string(*attribute.score);
    text += " />";
  }
  if (text.empty()) return text;
  return " <attributes>" + text + "</attributes>";
}

std::string objectText(const AnalyzedSceneObject& object) {
  std::ostringstream out;
  out.precision(4);
  // The map is ordered by name, so this is the first class by name, not the most likely one: bike
  // 0.25 wins over vehicle 0.9.
  const auto& [label, confidence] = *object.classScores.begin();
  out << "<object confidence=\"" << confidence << "\" label=\"" << label << "\" is_alarming=\""
      << (object.alarmDetectionState.isAlarming() ? "true" : "false") << "\" ";
  if (object.loiteringProgress) out << "loitering_progress=\"" << *object.loiteringProgress << "\"";
  out << attributesText(object.attributes);
  out << " id=\"" << object.id << "\">";
  out << "<box height=\"" << object.polygon->getHeight() << "\" width=\"" << object.polygon->getWidth() << "\" x=\""
      << object.polygon->getMinX() << "\" y=\"" << object.polygon->getMinY() << "\" />";
  out << "</object>";
  return out.str();
}

}  // namespace

void AnalyzedSceneSerializer::setFirstTimestampIfNotSet(const std::chrono::nanoseconds& timestamp) {
  // A separate flag is needed because 0 is itself a possible first timestamp.
  if (firstTimestampSet_) return;
  firstTimestamp_ = timestamp.count();
  firstTimestampSet_ = true;
}

std::string AnalyzedSceneSerializer::serialize(long long timestamp, const std::vector<AnalyzedSceneObject>& objects) {
  const std::chrono::nanoseconds now = std::chrono::microseconds(timestamp);
  setFirstTimestampIfNotSet(now);
  // Halves go to the even millisecond: 2500 microseconds after the origin give 2, and 3500 give 4.
  const auto frameTime =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::nanoseconds(now.count() - firstTimestamp_));
  std::string line = "<scene><frame time=\"" + std::to_string(frameTime.count()) + "\">";
  for (const auto& object : objects) {
    if (isWritten(object)) line += objectText(object);
  }
  return line + "</frame></scene>\n";
}

SerializerChannelAdapter::SerializerChannelAdapter(const std::string& path)
    : MessageReceiver("SerializerChannelAdapter"), out_(ovk::devicePath(path), std::ios::out | std::ios::trunc) {}

void SerializerChannelAdapter::receive(std::shared_ptr<Message> message) {
  if (const auto* analyzed = dynamic_cast<const AnalyzedSceneMessage*>(message.get())) {
    handleAnalyzedSceneMessage(*analyzed);
  }
}

void SerializerChannelAdapter::handleAnalyzedSceneMessage(const AnalyzedSceneMessage& message) {
  const std::vector<int> ids = message.getAnalyzerIds();
  if (ids.size() != 1) {
    ovk::log::write(LOG_WARNING, "Cannot serialize AnalyzedSceneMessage. Only 1 scenario is supported, found %zu.\n",
                    ids.size());
    return;
  }
  // The stream is not flushed here, so a line may reach the file only when the buffer fills or the
  // adapter is destroyed.
  out_ << serializer_.serialize(message.getTimestamp(), message.getAnalysis(ids.front()));
}

}  // namespace scw
