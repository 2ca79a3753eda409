// Fills the record codec's decoder table; called once at package start-up.
#pragma once

#include <map>
#include <memory>
#include <string_view>

#include "delivery/records/record.h"

namespace morvak::delivery {

using Decoder = Result<std::unique_ptr<Record>> (*)(json::Value);

void registerDecoders(std::map<std::string_view, Decoder>& table);

}  // namespace morvak::delivery
