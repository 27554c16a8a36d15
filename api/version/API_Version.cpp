#include "api/version/API_Version.h"

#include <climits>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "ovk/sys/Log.h"

namespace scw {

namespace {

// The pieces that successive line reads with "." yield: a leading "." gives
// an empty first piece, a trailing one no empty last piece.
std::vector<std::string> splitAtDots(const std::string& text) {
  std::vector<std::string> pieces;
  std::istringstream stream(text);
  std::string piece;
  while (std::getline(stream, piece, '.')) pieces.push_back(piece);
  return pieces;
}

bool reads(const std::string& text, const std::vector<std::string>& pieces) {
  if (pieces.size() != 2 || text.empty()) return false;
  int dots = 0;
  for (char c : text) {
    if (c == '.') {
      ++dots;
    } else if (c < '0' || c > '9') {
      return false;
    }
  }
  return dots <= 1;
}

// Saturates as a 32-bit long does, so that every target reads a huge number
// the same way.
int toInt(const std::string& piece) {
  const long value = std::strtol(piece.c_str(), nullptr, 10);
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

}  // namespace

API_Version::API_Version(const std::string& versionText) : text(versionText) {
  convertVersionStrToInts(text, major, minor);
}

void API_Version::convertVersionStrToInts(const std::string& text, int& major, int& minor) {
  const std::vector<std::string> pieces = splitAtDots(text);
  if (text.empty()) {
    // A request without "apiVersion" gives the empty text.
    ovk::log::write(LOG_WARNING, "no version given, it should be major.minor\n");
    return;
  }
  if (!reads(text, pieces)) {
    ovk::log::write(LOG_WARNING, "unsupported format on version %s, it should be major.minor\n", text.c_str());
    return;
  }
  major = toInt(pieces[0]);
  minor = toInt(pieces[1]);
}

bool API_Version::operator==(const API_Version& other) const {
  if (!isValid()) return false;
  return major == other.major && minor == other.minor;
}

bool API_Version::operator<(const API_Version& other) const {
  if (major != other.major) return major < other.major;
  return minor < other.minor;
}

bool API_Version::operator<=(const API_Version& other) const { return *this == other || *this < other; }

}  // namespace scw
