/*
 * Builds the message by moving the caller's two vectors into const members, so the sender gives up
 * their contents and receivers can only read them.
 */
#include "overlay/render/RenderMessage.h"

namespace scw {

const std::string RenderMessage::type = "render";

RenderMessage::RenderMessage(int deviceNbr, long long timestamp, std::vector<RenderObject>&& objects,
                             std::vector<RenderData>&& renderData)
    : Message(type),
      deviceNbr_(deviceNbr),
      timestamp_(timestamp),
      objects_(std::move(objects)),
      renderData_(std::move(renderData)) {}

RenderMessage::~RenderMessage() = default;

}  // namespace scw
