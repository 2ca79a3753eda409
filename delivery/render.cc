#include "delivery/render.h"

namespace morvak::delivery {

// Placeholder until the view is written.
Result<std::string> RenderMarkdown(std::string_view, std::int64_t, const Plan&) { return std::string(); }

}  // namespace morvak::delivery
