// The id of a request line, as its sender wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovemar::host {

// The text of the top-level member "id" of a request line (the last one when
// the name repeats, as the reader keeps it), ready to be echoed: the bytes as
// given, with any line break between its tokens turned into a space so that
// the answer stays one line. None when the line is not an object, has no id,
// or its id is not a readable JSON value on its own. Only the structure of
// the rest of the line is followed, so a line refused for its depth or for a
// number out of range elsewhere still yields its id.
std::optional<std::string> request_id_text(std::string_view line);

// Whether a member name, as written with its quotes, reads as "id".
bool names_id(std::string_view quoted);

}  // namespace tovemar::host
