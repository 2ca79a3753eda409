// The literal value expression with which the compiler binds the inputs it
// fills itself and the literal expectations of effect checks.
#pragma once

#include <string>
#include <string_view>

#include "delivery/declarations/stage.h"

namespace morvak::delivery {

// {kind "literal", type, value}, with empty stage and output.
inline ValueExpression literalValue(std::string_view type, std::string_view value) {
  return ValueExpression{"literal", std::string(type), std::string(value), "", ""};
}

}  // namespace morvak::delivery
