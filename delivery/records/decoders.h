// The record codec's one hook upward: registerDecoders fills the codec's
// decoder table, once, at start-up. The codec (record.cc) calls it; the
// registry above every subsystem defines it (delivery/decoders.cc), as only
// it knows the structures of every kind.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "delivery/records/record.h"

namespace morvak::delivery {

using Decoder = Result<std::unique_ptr<Record>> (*)(json::Value);

void registerDecoders(std::map<std::string_view, Decoder>& table);

}  // namespace morvak::delivery
