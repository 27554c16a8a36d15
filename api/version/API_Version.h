// API versions: "major.minor" texts read into two numbers and compared.
//
//   API_Version("1.6") is 1.6 and valid; API_Version("01.06") is 1.6 too and
//   keeps the text "01.06"; API_Version("1.a") is invalid (-1, -1).
//
// A text reads only as exactly two pieces of decimal digits around one "."
// (an empty piece reads as 0, so ".5" is 0.5); anything else logs
// "unsupported format on version %s, it should be major.minor\n", the empty
// text (no "apiVersion" in the request) "no version given, it should be
// major.minor\n".
#pragma once

#include <string>

namespace scw {

class API_Version {
 public:
  // The invalid version: -1, -1 and an empty text.
  API_Version() = default;
  explicit API_Version(const std::string& text);

  // Fills major and minor when the text reads; else leaves them and logs.
  static void convertVersionStrToInts(const std::string& text, int& major, int& minor);

  bool isValid() const { return major != -1 && minor != -1; }
  int getMajor() const { return major; }
  int getMinor() const { return minor; }
  const std::string& getText() const { return text; }

  // False whenever this version is invalid.
  bool operator==(const API_Version& other) const;
  // By major, then minor.
  bool operator<(const API_Version& other) const;
  bool operator<=(const API_Version& other) const;

 private:
  int major = -1;
  int minor = -1;
  std::string text;
};

}  // namespace scw
