#include "paint_fallback/paint_fallback.h"

namespace paint_fallback {

// The marker matters only once the browser engine paints; nothing to read before that.
void init(const framework::AppHandle&, const std::string&, const std::string&) {}

}  // namespace paint_fallback
