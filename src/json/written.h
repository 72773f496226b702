// A JSON value its operation has already written as compact text, answered
// as it stands: a list of thousands of rows is written once, row by row,
// straight into its answer instead of being held as records first.
#pragma once

#include <string>

namespace tovemar::json {

struct Written {
  std::string text;
};

}  // namespace tovemar::json
