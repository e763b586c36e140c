#include "main/frame_limit.h"

#include <algorithm>
#include <string>

namespace {

class FrameLimitCategory final : public boost::system::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override { return "frame_limit"; }
  [[nodiscard]] std::string message(int /*code*/) const override {
    return "a frame is larger than 16 MiB";
  }
};

}  // namespace

const boost::system::error_category& frame_limit_category() {
  static const FrameLimitCategory category;
  return category;
}

void FrameSizeWatch::header_done() {
  if (payload_ > limit_) exceeded_ = true;
  if (masked_) {
    part_ = Part::MaskKey;
    bytes_left_ = 4;
  } else {
    part_ = payload_ > 0 ? Part::Payload : Part::Opcode;
  }
}

bool FrameSizeWatch::feed(const unsigned char* data, std::size_t size) {
  const unsigned char* const end = data + size;
  while (data < end && !exceeded_) {
    switch (part_) {
      case Part::Opcode:
        ++data;
        part_ = Part::Length;
        break;
      case Part::Length: {
        const unsigned char byte = *data++;
        masked_ = (byte & 0x80) != 0;
        const unsigned length = byte & 0x7F;
        payload_ = 0;
        if (length == 126 || length == 127) {
          part_ = Part::ExtendedLength;
          bytes_left_ = length == 126 ? 2 : 8;
        } else {
          payload_ = length;
          header_done();
        }
        break;
      }
      case Part::ExtendedLength:
        payload_ = (payload_ << 8) | *data++;
        if (--bytes_left_ == 0) header_done();
        break;
      case Part::MaskKey: {
        const auto taken = std::min<std::size_t>(bytes_left_, static_cast<std::size_t>(end - data));
        data += taken;
        bytes_left_ -= static_cast<unsigned>(taken);
        if (bytes_left_ == 0) part_ = payload_ > 0 ? Part::Payload : Part::Opcode;
        break;
      }
      case Part::Payload: {
        const auto taken =
            std::min<std::uint64_t>(payload_, static_cast<std::uint64_t>(end - data));
        data += taken;
        payload_ -= taken;
        if (payload_ == 0) part_ = Part::Opcode;
        break;
      }
    }
  }
  return !exceeded_;
}

void teardown(boost::beast::role_type role, FrameLimitedSocket& stream,
              boost::beast::error_code& ec) {
  using boost::beast::websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}
