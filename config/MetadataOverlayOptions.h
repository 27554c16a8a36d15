// The metadata-overlay options: whether object trails and bounding boxes are
// drawn in the video overlay.
//
//   MetadataOverlayOptionsParser::parse(R"({"trail": {"isActive": true}, "boundingBox": {"isActive": false}})")
//   gives trail true, boundingBox false.
#pragma once

#include <string>

namespace scw {

struct MetadataOverlayOptions {
  bool trail = false;
  bool boundingBox = true;
};

class MetadataOverlayOptionsParser {
 public:
  // Throws CGI_Exception for a document that is not valid options.
  static MetadataOverlayOptions parse(const std::string& text);
};

}  // namespace scw
